#pragma once
// Content digests for building expectations in tests.

#include <string>
#include <string_view>

namespace kel::test {

// Lower-case hex SHA-256 of `bytes`, as manifests write it.
std::string sha256_hex(std::string_view bytes);

}  // namespace kel::test
