#pragma once
// The real KelLauncher under a private X server, for end-to-end tests: a fresh
// profile and client folder, the headless environment it needs, its log, the
// events it delivered to the page and clicks on the page.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::test {

// Only a hung launcher reaches this. A sanitizer build with a dozen other
// tests beside it (several of them WebKit windows too) has needed over 90 s
// between exec and the page's first event.
inline constexpr std::chrono::seconds kLauncherStartTimeout{300};
// For the window, the page or the log to show what a click, a key or a signal
// already caused: also only a hang reaches it.
inline constexpr std::chrono::seconds kLauncherReactTimeout{120};

// Page controls, in window coordinates (the window is 1100 x 660).
struct PagePoint {
  int x = 0;
  int y = 0;
};
inline constexpr PagePoint kMinimizeButton{1100 - 12 - 28 - 6 - 14, 12 + 12};
inline constexpr PagePoint kCloseButton{1100 - 12 - 14, 12 + 12};
inline constexpr PagePoint kVerifyButton{753, 597};
inline constexpr PagePoint kPlayButton{955, 597};
// "Pausar" while downloading, "Continuar" while paused: left of "Verificar e reparar".
inline constexpr PagePoint kPauseButton{625, 598};
// The options: the gear at the top right, the download limit field and "Salvar".
inline constexpr PagePoint kSettingsButton{1100 - 12 - 28 - 6 - 28 - 6 - 14, 12 + 12};
inline constexpr PagePoint kLimitField{840, 524};
inline constexpr PagePoint kOptionsSaveButton{880, 580};

// "http://127.0.0.1:{port}/" where nothing listens: connections are refused.
std::string dead_base_url();

class LauncherFixture : public ::testing::Test {
 protected:
  std::filesystem::path profile() const { return dir_ / "profile"; }
  std::filesystem::path client() const { return dir_ / "client"; }

  // The command line of a normal run against the patch server at `base_url`
  // (no self-update, this test's client folder), followed by `more`.
  std::vector<std::string> args(const std::string& base_url, std::vector<std::string> more = {}) const;

  // Starts KelLauncher with `args` on `display`; its output goes to `name`.out/.err.
  std::unique_ptr<BackgroundProcess> start(const XDisplay& display, std::vector<std::string> args,
                                           const std::string& name,
                                           const std::map<std::string, std::string>& extra_env = {});
  // The launcher built with the apply gate: each file replacement of an update
  // waits until `gate` exists, and creates `gate` + ".waiting" while it waits.
  std::unique_ptr<BackgroundProcess> start_gated(const XDisplay& display, std::vector<std::string> args,
                                                 const std::string& name, const std::filesystem::path& gate);
  // The same as start, from `exe`: a copy of KelLauncher placed where a test needs it to run from.
  std::unique_ptr<BackgroundProcess> start_from(const std::filesystem::path& exe, const XDisplay& display,
                                                std::vector<std::string> args, const std::string& name,
                                                const std::map<std::string, std::string>& extra_env = {});

  std::string log() const { return read_file(profile() / "launcher.log"); }
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = kLauncherStartTimeout) const;
  std::string stderr_of(const std::string& name) const { return read_file(dir_ / (name + ".err")); }

  // The id of the launcher window, "" when none appeared in time.
  std::string wait_for_window(const XDisplay& display) const;
  void click(const XDisplay& display, const std::string& window, PagePoint at) const;
  // Clicks `at` again every few seconds until `done` holds: a click does
  // nothing while the page is still laying out, or before it applied the event
  // that enables the control. False when `done` never held.
  bool click_until(const XDisplay& display, const std::string& window, PagePoint at,
                   const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = kLauncherStartTimeout) const;

  // Every event the launcher handed to the page so far, in delivery order.
  std::vector<patchcore::json::Value> page_events() const;
  // Only those of one "type".
  std::vector<patchcore::json::Value> page_events(const std::string& type) const;
  // Waits for an event of `type` for which `match` holds.
  bool wait_for_event(const std::string& type, const std::function<bool(const patchcore::json::Value&)>& match,
                      std::chrono::milliseconds timeout = kLauncherStartTimeout) const;

  // One request of the page to the launcher's page server, as traced.
  struct PageRequest {
    std::string uri;  // "kel://app/..."
    int status = 0;
    std::size_t size = 0;
  };
  // Every request the page server answered so far, in order.
  std::vector<PageRequest> page_requests() const;

  TempDir dir_;
};

}  // namespace kel::test
