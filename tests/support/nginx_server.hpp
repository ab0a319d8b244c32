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
  // Like start, serving HTTPS with HTTP/2 offered (ALPN) under the given
  // certificate and key.
  static std::unique_ptr<NginxServer> start_tls(const std::filesystem::path& root, const std::filesystem::path& cert,
                                                const std::filesystem::path& key);
  // Stops nginx and waits for it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}/" ("https://" with TLS)
  std::string base_url() const;
  // Requests logged so far, one line each: "{protocol} {connection number} {uri}".
  std::string connection_log() const;
  // Requests logged so far, one line each: "{method} {uri} {status} {range}".
  std::string access_log() const;
  // How many logged requests have `uri` (e.g. "/latest.json").
  int count(const std::string& uri) const;

 private:
  NginxServer() = default;
  static std::unique_ptr<NginxServer> launch(const std::filesystem::path& root, const std::string& listen_options,
                                             const std::string& extra, bool tls);

  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
  bool tls_ = false;
};

// The nginx executable, or empty when it is not installed.
std::filesystem::path nginx_exe();

}  // namespace kel::test
