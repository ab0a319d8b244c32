#pragma once
// A certificate authority made at test time, with a server certificate for
// 127.0.0.1 and localhost signed by it. Programs trust it only when a test
// points SSL_CERT_FILE at ca_file(); nothing is installed system-wide.

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace kel::test {

class TestCertificateAuthority {
 public:
  // Makes the keys and certificates (EC P-256, valid for a day) in a temporary folder.
  TestCertificateAuthority();

  // The authority's certificate (PEM): the value for SSL_CERT_FILE.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The server's certificate and private key (PEM), for --tls-cert / --tls-key.
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

}  // namespace kel::test
