#pragma once
// Content digests for building expectations in tests.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kel::test {

// Lower-case hex SHA-256 of `bytes`, as manifests write it.
std::string sha256_hex(std::string_view bytes);

// Every regular file below `root`, dot files included (relative path -> digest
// of its content); empty when `root` does not exist. Tells a tree was left as it was.
std::map<std::string, std::string> file_digests(const std::filesystem::path& root);

}  // namespace kel::test
