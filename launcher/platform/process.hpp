#pragma once
// Child processes for the launcher: start a program with its own arguments
// (never through a shell), wait for it, or let it run on. Any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patchcore/error.hpp"

namespace kel::platform {

using patchcore::IoError;

// Where the child's standard input, output and error go.
enum class Stdio {
  Null,     // the null device
  Inherit,  // the launcher's own streams
};

struct SpawnSpec {
  std::filesystem::path program;  // started as given, never searched in PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::filesystem::path cwd;      // empty: the launcher's own working directory
  Stdio stdio = Stdio::Inherit;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;

  bool exited_with(int value) const { return code && *code == value; }
};

// A started child process. The launcher never kills what it starts: dropping a
// Child that was not waited for lets the process run on, and a background
// thread reaps it when it ends so it never lingers as a zombie.
class Child {
 public:
  // Starts spec.program with the launcher's environment. Fails with the
  // operating system's error when the program cannot be started (missing,
  // not executable, bad working directory).
  [[nodiscard]] static std::expected<Child, IoError> spawn(const SpawnSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Blocks until the child ends. A second call, or a call after detach(),
  // fails with an invalid-input error.
  [[nodiscard]] std::expected<ExitStatus, IoError> wait();

  // Lets the child run on without waiting; it is reaped in the background.
  void detach();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Runs a program to its end and reports how it ended: Child::spawn followed
// by Child::wait.
std::expected<ExitStatus, IoError> run_to_end(const SpawnSpec& spec);

// Whether a process of the program `name` runs on this machine. Here that is
// patchcore::program_running over /proc (its program file, first argument or
// command name equals `name`; zombies do not count); a back end without /proc
// asks the system's process list. Fails when the process list cannot be read.
// Any thread.
[[nodiscard]] std::expected<bool, IoError> program_running(std::string_view name);

// The signature of program_running: the seam through which the launcher's
// game check is given another answer in tests.
using ProgramCheck = std::function<std::expected<bool, IoError>(std::string_view name)>;

// The arguments the launcher was started with, without the program name;
// empty when they cannot be read.
std::vector<std::string> current_args();

// The processes named `name` whose executable lies inside `bundle`; a process
// whose executable we may not read is counted too, as it may be one, while one
// that has ended (no executable left) is not. Fails when the process list
// cannot be read.
[[nodiscard]] std::expected<std::vector<pid_t>, std::string> bundle_processes(const std::filesystem::path& bundle,
                                                                              std::string_view name);

// The running executable's path, or the system's error when it cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, patchcore::IoError> executable_path();

// Replaces the running process with `program`, started with `args` after its
// own path. Returns only on failure, with the system's error.
patchcore::IoError exec_replace(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kel::platform
