#pragma once
// The launcher's window and main loop: directories, log, window, web view,
// services or demo, and the dispatch of every event until an exit is decided.

#include <string>
#include <string_view>

#include "launcher/shell/host.hpp"
#include "launcher/shell/startup.hpp"

namespace kel {

inline constexpr std::string_view kLauncherTitle = "Kel Launcher";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 660;
inline constexpr std::string_view kStartUrl = "kel://app/index.html";

// Runs the launcher until it decides to exit and returns the exit code (0-255).
// `lock` is the single-instance lock, held for the whole run unless a relaunch
// hands it on; `make_services` builds what stands behind the window. Main thread.
int run(Options options, InstanceLock& lock, ServicesFactory make_services);

// The script that runs in the page's main frame before its own scripts: the
// launcher globals and the "window.ipc.postMessage" bridge.
std::string init_script();

// Whether the web view may show `url`: only the launcher's own pages.
bool allow_navigation(std::string_view url);

}  // namespace kel
