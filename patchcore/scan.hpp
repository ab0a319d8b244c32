#pragma once
// Content digests of files: what every installed or downloaded file is checked by.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"

namespace patchcore {

// Size of every read buffer used when hashing or copying file content.
inline constexpr std::size_t kReadBufferBytes = 256 * 1024;

// A running SHA-256. Not copyable; one per stream being hashed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal characters; call once.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A file's content digest and length.
struct FileHash {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// Streams the file through SHA-256 with a 256 KiB buffer; safe to call from many
// threads at once. An open or read error is returned as the I/O error.
[[nodiscard]] std::expected<FileHash, IoError> hash_file(const std::filesystem::path& path);

}  // namespace patchcore
