#pragma once
// A running `kelpatch serve` on 127.0.0.1 with a free port, stopped with
// SIGTERM when the holder goes away.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kel::test {

class KelpatchServer {
 public:
  // Serves `root`; `extra` goes after the standard arguments (e.g. "--tls-cert").
  // Waits for the first line, which names the URL.
  explicit KelpatchServer(const std::filesystem::path& root, const std::vector<std::string>& extra = {});
  ~KelpatchServer();
  KelpatchServer(const KelpatchServer&) = delete;
  KelpatchServer& operator=(const KelpatchServer&) = delete;

  // Sends SIGTERM and returns the exit status (as from waitpid).
  int stop();

  // "http://127.0.0.1:{port}/" or "https://...", empty when it did not start.
  const std::string& url() const { return url_; }
  const std::string& first_line() const { return first_line_; }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
  std::string url_;
};

}  // namespace kel::test
