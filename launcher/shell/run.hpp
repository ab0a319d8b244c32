#pragma once
// The launcher's window and main loop: directories, log, window, web view,
// services or demo, and the dispatch of every event until an exit is decided.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/shell/host.hpp"
#include "launcher/shell/ipc.hpp"
#include "launcher/shell/startup.hpp"

namespace kel {

inline constexpr std::string_view kLauncherTitle = "Kel Launcher";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 660;
inline constexpr std::string_view kStartUrl = "kel://app/index.html";

// Update-area texts by phase that the page shows before the first "state"
// event arrives and plays in its browser demo; whoever owns them passes them in.
using PhaseTexts = std::vector<std::pair<Phase, std::string_view>>;

// Runs the launcher until it decides to exit and returns the exit code (0-255).
// `lock` is the single-instance lock, held for the whole run unless a relaunch
// hands it on; `make_services` builds what stands behind the window, and the
// page is given `phase_texts`. Main thread.
int run(Options options, InstanceLock& lock, ServicesFactory make_services, PhaseTexts phase_texts);

// The script that runs in the page's main frame before its own scripts: the
// launcher globals ("window.kelPhaseTexts" maps each phase's name to its text)
// and the "window.ipc.postMessage" bridge.
std::string init_script(const PhaseTexts& phase_texts);

// Whether the web view may show `url`: only the launcher's own pages.
bool allow_navigation(std::string_view url);

}  // namespace kel
