#pragma once
// A real nginx serving a directory on 127.0.0.1, started with a generated
// configuration in its own temporary directory, for tests and benchmarks that
// need a real mirror (ranges, keep-alive, sendfile).

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace kel::test {

class NginxServer {
 public:
  // Starts nginx serving `root` on a free loopback port; `extra` is placed in
  // the server block. Nothing when nginx is not installed or does not start
  // (tests then skip).
  static std::unique_ptr<NginxServer> start(const std::filesystem::path& root, const std::string& extra = {});
  // Stops nginx and waits for it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}/"
  std::string base_url() const;
  // Requests logged so far, one line each: "{method} {uri} {status} {range}".
  std::string access_log() const;
  // How many logged requests have `uri` (e.g. "/latest.json").
  int count(const std::string& uri) const;

 private:
  NginxServer() = default;

  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
};

// The nginx executable, or empty when it is not installed.
std::filesystem::path nginx_exe();

}  // namespace kel::test
