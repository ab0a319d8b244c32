/*
 * Starts programs with posix_spawn, collects their exit status with waitpid, and looks up
 * processes through /proc. A Child owns the duty to reap one process: its pid_ becomes -1 as soon
 * as wait, detach or a move takes the pid, so no two owners wait for the same process. Dropping a
 * Child goes through detach, which hands the waiting to a background thread. exec_replace stands
 * apart: it starts no child but turns the launcher itself into another program.
 */
#include "launcher/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "patchcore/fsutil.hpp"
#include "patchcore/processes.hpp"
#include "patchcore/text.hpp"
#include "patchcore/thread.hpp"

extern char** environ;

namespace kel::platform {

namespace fs = std::filesystem;

namespace {

using patchcore::IoKind;

// posix_spawn's attribute and file-action objects, destroyed at scope end.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnObjects() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same two objects a second time.
  SpawnObjects(const SpawnObjects&) = delete;
  SpawnObjects& operator=(const SpawnObjects&) = delete;
};

std::expected<ExitStatus, IoError> wait_pid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handler can interrupt waitpid while the child still runs, so EINTR means try again.
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // A child that calls exit(3) gives code 3 and signal 0; one ended by SIGKILL gives no code and
  // signal 9.
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  return ExitStatus{std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

std::expected<Child, IoError> Child::spawn(const SpawnSpec& spec) {
  SpawnObjects objects;
  // These calls return the error number instead of setting errno. The first failure stays in rc
  // and skips the remaining steps.
  int rc = 0;
  if (spec.stdio == Stdio::Null) {
    rc = posix_spawn_file_actions_addopen(&objects.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&objects.actions, 1, "/dev/null", O_WRONLY, 0);
    // Actions run in the order added: output must already point to the null device when error is
    // duplicated from it.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&objects.actions, 1, 2);
  }
  // The change happens in the child before the program starts, so the launcher's own directory
  // stays put and a relative program path is resolved from cwd.
  if (rc == 0 && !spec.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&objects.actions, spec.cwd.c_str());
  // The child starts with default signal handling, whatever the launcher ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&objects.attr, &defaults);
  // A blocked signal mask is inherited across the start of a program; the empty mask keeps the
  // calling thread's from reaching the child.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&objects.attr, &none);
  // Without these flags posix_spawn ignores the two signal sets stored above.
  if (rc == 0) rc = posix_spawnattr_setflags(&objects.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  std::vector<std::string> strings;
  strings.reserve(spec.args.size() + 1);
  strings.push_back(spec.program.string());
  strings.insert(strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  // argv points into strings, so strings must be complete here: adding to it later could move the
  // texts.
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, argv[0], &objects.actions, &objects.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Hands the child held so far to the background reaper before its pid is overwritten.
    detach();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() { detach(); }

std::expected<ExitStatus, IoError> Child::wait() {
  if (pid_ <= 0) return std::unexpected(IoError(IoKind::InvalidInput, "processo ja liberado", EINVAL));
  // Gives up the pid before blocking, so the destructor finds nothing to detach, even when waiting
  // fails.
  pid_t pid = std::exchange(pid_, -1);
  return wait_pid(pid);
}

void Child::detach() {
  // Taking the pid out makes a second call do nothing. The thread gets a copy of the number and
  // does not depend on this object's lifetime.
  pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  // Without a thread the ended child stays a zombie until the launcher exits;
  // the child itself is unaffected.
  (void)patchcore::try_spawn_detached([pid] { (void)wait_pid(pid); });
}

std::expected<ExitStatus, IoError> run_to_end(const SpawnSpec& spec) {
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::vector<std::string> current_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Arguments are separated by NUL bytes, and empty ones are kept: "prog", NUL, NUL, "x", NUL
    // gives "prog", "" and "x", of which the first is dropped below.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::expected<bool, IoError> program_running(std::string_view name) { return patchcore::program_running(name); }

std::expected<std::vector<pid_t>, std::string> bundle_processes(const fs::path& bundle, std::string_view name) {
  std::error_code ec;
  // The exe links under /proc hold resolved paths and the comparison below is purely textual, so
  // symlinks in the bundle path are resolved first.
  fs::path root = fs::weakly_canonical(bundle, ec);
  if (ec) root = bundle;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::unexpected(IoError::from_errno(errno).message());
  std::vector<pid_t> found;
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps the entries whose whole name is a positive number; "self" and the like are skipped.
    if (pid <= 0 || *end != '\0') continue;
    fs::path dir = fs::path("/proc") / entry->d_name;
    auto comm = patchcore::read_file(dir / "comm", 256);
    // trim drops the newline that ends comm. Linux keeps at most 15 bytes there, so name has to
    // fit in that.
    if (!comm || patchcore::trim(*comm) != name) continue;  // gone, or another program
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (ec) {
      // A process that has ended (a zombie not yet reaped) has no executable
      // left and runs nothing; one we may not inspect could be ours, so it counts.
      if (ec != std::errc::no_such_file_or_directory) found.push_back(static_cast<pid_t>(pid));
      continue;
    }
    std::string text = exe.string();
    // Linux adds this ten-character suffix once the program's file is unlinked; without it the
    // path compares as it was when the program started.
    if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
    auto rel = fs::path(text).lexically_relative(root);
    // Compares whole path components: with root /opt/App, /opt/App/bin/x gives bin/x and counts,
    // while /opt/App2/x gives ../App2/x and does not.
    if (!rel.empty() && *rel.begin() != "..") found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

std::expected<fs::path, IoError> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return exe;
}

IoError exec_replace(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // A successful execv discards the process's memory, including output still waiting in these
  // buffers.
  std::cout.flush();
  std::cerr.flush();
  ::execv(program.c_str(), argv.data());
  return IoError::from_errno(errno);
}

}  // namespace kel::platform
