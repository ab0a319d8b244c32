#pragma once
// Content digests of files: what every installed or downloaded file is checked by.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"

namespace patchcore {

// Size of every read buffer used when hashing or copying file content.
inline constexpr std::size_t kReadBufferBytes = 256 * 1024;

// A read buffer of kReadBufferBytes owned by the calling thread and kept between
// uses, so that copying or hashing thousands of files does not allocate, fault in
// and give back a fresh buffer for each. A nested lease on the same thread gets a
// buffer of its own. Not movable; use within one scope on one thread.
class ScratchBuffer {
 public:
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  std::span<char> span() { return {data_, kReadBufferBytes}; }

 private:
  std::unique_ptr<char[]> own_;  // only for a nested lease
  char* data_ = nullptr;
  bool leased_thread_buffer_ = false;
};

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
