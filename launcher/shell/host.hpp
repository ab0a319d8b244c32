#pragma once
// What the main loop offers the services behind the window, and what it asks
// of them: the live services of a normal run (update flow, news, patch notes,
// server status) or the demo. The loop handles the window's own commands
// ("drag", "minimize", "close", "open_url") and page loading itself and hands
// everything else to one Services object, so it never asks which mode it runs in.

#include <filesystem>
#include <functional>
#include <memory>

#include "launcher/shell/event_loop.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/log.hpp"
#include "launcher/shell/startup.hpp"

namespace kel {

// What a service may do with the window and the loop. Implemented by the main
// loop; main thread only.
class Host {
 public:
  virtual ~Host() = default;

  // Sends `event` to the page now, or once it has loaded (see Outbox).
  virtual void deliver(const Event& event) = 0;
  // Hides the window without miniaturizing it (a deferred close).
  virtual void hide_window() = 0;
  // Miniaturizes the window unless it already is.
  virtual void minimize_window() = 0;
  // Ends the loop with `code` once the current event is handled; the first
  // code decided wins.
  virtual void exit_with(int code) = 0;
  // Whether an exit or a relaunch has already been decided.
  virtual bool exiting() const = 0;
};

// The services of one run. Created once before the window is shown, used only
// by the main thread, dropped after the loop ended; the threads they started
// are never joined and end with the process.
class Services {
 public:
  virtual ~Services() = default;

  // A page command the window does not handle itself: options commands, then
  // "play", "verify", "retry", "pause", "resume", "open_post", "open_note".
  // Anything else is dropped.
  virtual void on_command(const Command& command, Host& host) = 0;
  // The window's close request, the page's "close" or the demo exit timer.
  virtual void request_close(Host& host) = 0;
  // An update job ended in `phase`.
  virtual void on_job_finished(Phase phase, Host& host) = 0;
  // The close-deferral timer fired.
  virtual void on_close_check(Host& host) = 0;
  // The loop has ended and the window is gone; the last chance to put files
  // back before the process exits.
  virtual void after_loop() = 0;
};

// What both kinds of services start from.
struct ServiceSetup {
  std::filesystem::path game_dir;     // kept up to date; the demo's client directory
  std::filesystem::path profile_dir;  // lock, log, web data, server files
  Options cli;                        // the command line
  EventSink sink;
  EventLoopProxyPtr proxy;
  LogPtr log;
  // The single-instance lock, owned by the caller of run(); a relaunch
  // releases it for the new launcher and takes it again on failure.
  InstanceLock* instance_lock = nullptr;
};

// Builds the services of one run from its set-up; called once by the main
// loop before the window is shown. Main thread.
using ServicesFactory = std::function<std::unique_ptr<Services>(ServiceSetup)>;

}  // namespace kel
