#pragma once
// A private X display for window tests: an Xvfb server on a free display
// number (chosen by Xvfb itself), optionally with a window manager, plus a
// background child process and the small X queries the tests need.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"

namespace kel::test {

// A program running in the background; killed and reaped when dropped.
class BackgroundProcess {
 public:
  // Starts argv with extra environment; standard output and error go to the
  // files `log_base` + ".out" / ".err" (or /dev/null when empty).
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::filesystem::path& log_base = {});
  // Takes over a child started elsewhere.
  struct Adopt {
    int pid;
  };
  explicit BackgroundProcess(Adopt child) : pid_(child.pid) {}
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  // The exit code once it ended within `timeout` (-1 for a signal); nothing otherwise.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  int pid_ = -1;
  std::optional<int> exit_code_;
};

class XDisplay {
 public:
  enum class WindowManager { None, Openbox };

  // Starts Xvfb with one screen of width x height; throws when it cannot.
  XDisplay(int width, int height, WindowManager wm = WindowManager::None);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }

  // Runs an X client (xdotool, xprop, import...) on this display; its exit
  // code and standard output.
  struct Output {
    int exit_code;
    std::string out;
  };
  Output run(const std::vector<std::string>& argv) const;

  // The id of the visible top-level window titled exactly `title`.
  std::optional<std::string> find_window(const std::string& title) const;
  // "x,y" position and "WxH" size of a window.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Geometry> geometry(const std::string& window) const;
  // Whether the window is iconified (WM_STATE Iconic).
  bool iconic(const std::string& window) const;
  // Saves a screenshot of the whole screen.
  bool screenshot(const std::filesystem::path& png) const;

 private:
  std::optional<BackgroundProcess> server_;
  std::optional<BackgroundProcess> wm_;
  std::string name_;
};

// Where tests leave screenshots and logs for a person to look at (git-ignored).
std::filesystem::path artifacts_dir();

}  // namespace kel::test
