/*
 * Forks the kelpatch tool as a server on port 0, so its real address is known only from the first
 * line it prints, which the constructor reads through a pipe before it returns. That line is kept
 * whole and the URL is cut out of it. stop() signals and reaps the child, and the destructor calls
 * it only if nobody has yet.
 */
#include "tests/support/kelpatch_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace kel::test {

KelpatchServer::KelpatchServer(const std::filesystem::path& root, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {kelpatch_exe(), "serve", "--root", root.string(), "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv = c_strings(args);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line names the URL; give a slow sanitizer build ample time.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  first_line_ = line.substr(0, line.find('\n'));
  auto at = first_line_.find("://");
  if (at != std::string::npos) {
    auto start = first_line_.rfind(' ', at);
    url_ = first_line_.substr(start == std::string::npos ? 0 : start + 1);
  }
}

KelpatchServer::~KelpatchServer() {
  if (pid_ > 0) stop();
}

int KelpatchServer::stop() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Marks the child as reaped, so the destructor does not signal a process id that may be reused.
  pid_ = -1;
  return status;
}

}  // namespace kel::test
