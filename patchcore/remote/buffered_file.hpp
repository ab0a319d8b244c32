#pragma once
// A small write buffer over an open file descriptor, for the downloads: chunks
// at least as large as the buffer go straight to the file.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"

namespace patchcore {

class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 8 * 1024;

  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

  [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) {
      auto flushed = flush();
      if (!flushed) return flushed;
    }
    if (bytes.size() >= kCapacity) return write_all(fd_, bytes);
    buffer_.append(bytes);
    return {};
  }

  [[nodiscard]] std::expected<void, IoError> flush() {
    if (buffer_.empty()) return {};
    auto written = write_all(fd_, buffer_);
    buffer_.clear();
    return written;
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace patchcore
