/*
 * Starts child programs with posix_spawn and waits for them in two ways. run_process serves the
 * child's three standard streams from one poll loop, then reaps the child and reports its output
 * and how it ended. kill_when builds on spawn_quiet, which discards the output, and watches a
 * condition and the child's exit side by side. kelpatch is run_process with this build's tool put
 * in front of the arguments.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/eventually.hpp"

extern char** environ;

namespace kel::test {

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Split at the first "=", so "A=b=c" gives the key A and the value "b=c". An entry without "="
    // is dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings' own buffers, so changing or growing the vector afterwards
// can leave them dangling.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}


int spawn_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

KillOutcome kill_when(const std::vector<std::string>& argv, const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout) {
  KillOutcome outcome;
  const pid_t pid = spawn_quiet(argv);
  if (pid <= 0) return outcome;
  outcome.started = true;
  bool ended = false;
  const bool held = eventually([&] {
    // The exit check comes first, so condition is not called again once the child has ended.
    ended = ::waitpid(pid, &outcome.status, WNOHANG) == pid;
    return ended || condition();
  }, timeout);
  // After a successful waitpid the child is reaped and its pid may be reused, so only a child
  // still unreaped is signalled. On a timeout SIGKILL is sent as well, but killed stays false
  // because the condition never held.
  if (!ended) {
    outcome.killed = held;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &outcome.status, 0);
  }
  return outcome;
}

ProcessResult run_process(const std::vector<std::string>& argv_in, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original descriptors out of the child; the copies dup2 makes on 0, 1 and 2
  // stay open across exec. A child that inherited the write end of its own input would never see
  // it end.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env = environment_with(options.env);
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
  // The parent closes the child's ends next: as long as it held the write ends itself, the reads
  // below would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself instead of setting errno. exit_code keeps its
    // -1.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  std::string_view to_write = options.stdin_text;
  if (to_write.empty()) {
    ::close(in_pipe[1]);
    // poll ignores entries with a negative descriptor, so -1 marks a closed pipe here and in fds
    // below.
    in_pipe[1] = -1;
  } else {
    // A blocking write of a long input could stall while the child itself waits for its output to
    // be read.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  // The loop runs until both outputs reach end of file, not until the child exits.
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {in_pipe[1], POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Waits at most 1 s at a time: with 600000 ms left it passes 1000, with 250 left it passes
    // 250.
    if (::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A hangup is also answered with a read, since the pipe may still hold data; only a read of
      // 0 marks its end.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    }
    if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_pipe[1], to_write.data(), to_write.size());
      if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 || to_write.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  if (in_pipe[1] >= 0) ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // A child killed at the deadline reports SIGKILL here, with exit_code still -1 and the output
  // read so far kept.
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string kelpatch_exe() {
#ifdef KEL_KELPATCH_EXE
  return KEL_KELPATCH_EXE;
#else
  // Without a "/" the name is looked up in PATH by posix_spawnp.
  return "kelpatch";
#endif
}

ProcessResult kelpatch(std::vector<std::string> args, const ProcessOptions& options) {
  args.insert(args.begin(), kelpatch_exe());
  return run_process(args, options);
}

}  // namespace kel::test
