#pragma once
// The window system's main loop: start-up, posting work onto the main thread
// from any thread, running and ending the loop, and the web engine's version.

#include <functional>
#include <optional>
#include <string>

namespace kel::platform {

// Connects to the display once per process. False when no display can be
// opened; later calls return the first answer. Main thread.
bool init_toolkit();

// Queues `fn` to run on the main thread inside the main loop, in posting order.
// Always queues, never runs on the calling thread. Any thread; work posted
// after the loop has ended never runs.
void post_to_main(std::function<void()> fn);

// Runs the main loop until quit_main_loop. Main thread.
void run_main_loop();
void quit_main_loop();

// Diagnostic for benchmarks: a 10 ms main-loop timer that appends, every 200 ms,
// "<unix ms> <longest gap between ticks in ms> <ticks> <on-CPU ms> <run-queue ms>"
// for the window just ended to `path`, so a handler that holds the main loop up
// shows as a long gap; the last two split that gap into the main thread's own
// CPU time and its wait for a CPU (the rest of the gap it was blocked). Main
// thread; false when the file cannot be opened.
bool start_stall_probe(const std::string& path);

// The system web engine's version ("2.50.6"), or nothing when it is unusable.
std::optional<std::string> web_engine_version();

}  // namespace kel::platform
