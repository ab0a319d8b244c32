/*
 * Runs a private Xvfb, optionally with openbox, and inspects its windows through command-line
 * tools. Long-lived programs are started by spawn and owned by a BackgroundProcess, which reaps
 * them or kills them on destruction. The display number that Xvfb reports through a pipe becomes
 * DISPLAY for the window manager and for each tool started by run, so the queries work only after
 * the constructor has read it.
 */
#include "tests/support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace kel::test {

namespace fs = std::filesystem;

namespace {

// Starts `argv` with stdin from /dev/null and returns its pid, which the caller must reap. A
// log_base of "x" sends output to x.out and x.err, truncating both; an empty one discards it.
int spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log_base,
          int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = log_base.empty() ? "/dev/null" : log_base.string() + ".out";
  std::string err = log_base.empty() ? "/dev/null" : log_base.string() + ".err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The duplicate at 3 does not inherit close-on-exec, so the child keeps this descriptor across
  // exec.
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so killing it also ends what it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> envs = environment_with(env);
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv_c[0], &actions, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const fs::path& log_base)
    : pid_(spawn(argv, env, log_base)) {}

BackgroundProcess::~BackgroundProcess() {
  // A recorded exit code means the child was already reaped and its pid may belong to another
  // process, so no signal is sent then. The negative pid addresses the whole group.
  if (pid_ > 0 && !exit_code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Polls without blocking until the child ends or the timeout passes, which yields nullopt. The
// code is kept because a child can be reaped only once; later calls return the stored value.
std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  eventually(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // Death by a signal has no exit status and is reported as -1.
        if (r == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_.has_value();
      },
      timeout);
  return exit_code_;
}

bool BackgroundProcess::running() { return !wait_for_exit(std::chrono::milliseconds(0)); }

XDisplay::XDisplay(int width, int height, WindowManager wm) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs. The parent also closes its write end
  // after the spawn, otherwise an Xvfb that dies early would never produce end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  int server_pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {}, {},
                         fds[1]);
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients (a loaded machine
  // may take long to get there; only a hang takes minutes).
  std::string number;
  pollfd p = {fds[0], POLLIN, 0};
  while (::poll(&p, 1, 120'000) > 0) {
    char c;
    // Reads byte by byte up to the newline: "99\n" gives "99", hence display ":99". End of file or
    // an error also ends the loop.
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // Adopted before the checks below, so that a throw from them still ends Xvfb when the members
  // are destroyed.
  server_.emplace(BackgroundProcess::Adopt{server_pid});
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
  if (wm == WindowManager::Openbox) {
    wm_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, std::map<std::string, std::string>{{"DISPLAY", name_}});
    // A window manager following the EWMH convention sets this root property once it runs, and
    // xprop then prints a window id for it.
    bool ready = eventually([&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos; },
                            std::chrono::seconds(120));
    if (!ready) throw std::runtime_error("openbox did not start");
  }
}

XDisplay::~XDisplay() = default;

XDisplay::Output XDisplay::run(const std::vector<std::string>& argv) const {
  ProcessOptions options;
  options.env = {{"DISPLAY", name_}};
  options.timeout = std::chrono::seconds(120);
  ProcessResult r = run_process(argv, options);
  return {r.exit_code, r.out};
}

std::optional<std::string> XDisplay::find_window(const std::string& title) const {
  // The title is used as a regular expression, anchored to match the whole name, so special
  // characters in it need escaping. With several matches the first id printed is returned.
  Output found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (found.exit_code != 0) return std::nullopt;
  std::string id = found.out.substr(0, found.out.find('\n'));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<XDisplay::Geometry> XDisplay::geometry(const std::string& window) const {
  Output out = run({"xdotool", "getwindowgeometry", window});
  std::smatch m;
  // Positions may be negative, and [\s\S]* crosses the line break between the two parts:
  // "Position: -5,20" followed by "Geometry: 800x600" gives {-5, 20, 800, 600}.
  static const std::regex kPattern(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))");
  if (out.exit_code != 0 || !std::regex_search(out.out, m, kPattern)) return std::nullopt;
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

bool XDisplay::iconic(const std::string& window) const {
  // A window that xprop cannot query prints no such state and so counts as not iconic.
  return run({"xprop", "-id", window, "WM_STATE"}).out.find("Iconic") != std::string::npos;
}

bool XDisplay::screenshot(const fs::path& png) const {
  fs::create_directories(png.parent_path());
  return run({"import", "-window", "root", png.string()}).exit_code == 0;
}

fs::path artifacts_dir() { return fs::path(KEL_BINARY_DIR) / "test-artifacts"; }

}  // namespace kel::test
