/*
 * Computes SHA-256 digests of byte strings and of whole directory trees, so that tests can compare
 * trees by content.
 */
#include "tests/support/digest.hpp"

#include "patchcore/scan.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::test {

std::string sha256_hex(std::string_view bytes) {
  patchcore::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

std::map<std::string, std::string> file_digests(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // The iterator below throws on a missing directory, so absence is handled first.
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = sha256_hex(read_file(e.path()));
  }
  return out;
}

}  // namespace kel::test
