#include "tests/support/digest.hpp"

#include "patchcore/scan.hpp"

namespace kel::test {

std::string sha256_hex(std::string_view bytes) {
  patchcore::Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

}  // namespace kel::test
