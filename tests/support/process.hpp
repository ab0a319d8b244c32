#pragma once
// Runs a program to completion for end-to-end tests and collects what it printed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kel::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or not started
  int signal = 0;      // the terminating signal, if any
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path cwd;                 // empty: inherit
  std::map<std::string, std::string> env;    // added to (or replacing in) the inherited environment
  std::string stdin_text;                    // written to the child's standard input, then closed
  std::chrono::seconds timeout{600};         // killed with SIGKILL after this long: a hang
};

// The inherited environment as "KEY=value" entries, with `extra` added or replacing.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra);
// Pointers into `strings` followed by a null, for the exec family; `strings` must outlive them.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// Starts argv[0] (searched in PATH when it has no "/") and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv[0] (a path) with standard output and error discarded and returns
// at once: the child's pid, or -1 when it could not be started. The caller
// waits for it (and may kill it first).
int spawn_quiet(const std::vector<std::string>& argv);

// How a program started by kill_when ended.
struct KillOutcome {
  bool started = false;
  bool killed = false;  // the condition held first and the child got SIGKILL
  int status = 0;       // its wait status
};

// Starts argv[0] (a path) as spawn_quiet does and waits, polling every 50 ms,
// until `condition` holds (then kills it with SIGKILL) or the child ends by
// itself, for at most `timeout` (then it is killed as a hang). Returns once
// the child is reaped.
KillOutcome kill_when(const std::vector<std::string>& argv, const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout);

// The kelpatch executable of this build.
std::string kelpatch_exe();
// Runs this build's kelpatch with `args` (the command first) and waits for it.
ProcessResult kelpatch(std::vector<std::string> args, const ProcessOptions& options = {});

}  // namespace kel::test
