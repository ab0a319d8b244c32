#pragma once
// The verified writer: every single file the engine obtains is written under a
// temporary name, checked against its manifest entry and only then renamed into
// place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "patchcore/error.hpp"
#include "patchcore/fsutil.hpp"
#include "patchcore/manifest.hpp"

namespace patchcore {

// A forward-only source of bytes. read() fills a prefix of `buffer` and returns
// its length; 0 means the end of the data. Errors are I/O errors, which may carry
// a PatchError (see IoError::carrying).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(std::span<char> buffer) = 0;
};

// Reads an open file descriptor (owned) from its current position.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // Opens `path` for reading.
  [[nodiscard]] static std::expected<FdReader, IoError> open(const std::filesystem::path& path);
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  UniqueFd fd_;
};

// Reads a block of memory that outlives the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  std::string_view bytes_;
};

// Decompresses DEFLATE data read from another reader: raw (ZIP entries) or one
// gzip member, whose CRC-32 and length trailer zlib checks. Corrupt data is
// InvalidData, data cut short UnexpectedEof.
class InflatingReader final : public ByteReader {
 public:
  enum class Wrapping { Raw, Gzip };

  InflatingReader(ByteReader& inner, Wrapping wrapping);
  ~InflatingReader() override;
  InflatingReader(const InflatingReader&) = delete;
  InflatingReader& operator=(const InflatingReader&) = delete;
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  struct Stream;
  ByteReader& inner_;
  const char* name_;  // "deflate" or "gzip", for error texts
  std::unique_ptr<Stream> stream_;
};

// Receives the number of bytes newly written (a delta).
using ByteProgress = std::function<void(std::uint64_t)>;

// The most bytes a gzip object of a file of `size` bytes can take: DEFLATE's
// stored blocks add 5 bytes per 64 KiB, and header and trailer fit in the fixed
// allowance. Saturates at the largest value.
std::uint64_t max_object_bytes(std::uint64_t size);

// Copies at most entry.size + 1 bytes from `reader` to tmp_path(destination),
// then renames it onto `destination` when size and SHA-256 equal `entry`,
// with the permissions a new file gets, made those of entry.mode. A
// mismatch is HashMismatch naming the destination; on every failure the
// temporary is removed and the destination is unchanged. The content is flushed
// before the rename unless `flush` defers it. Thread-safe for distinct
// destinations.
[[nodiscard]] Result<void> write_verified(ByteReader& reader, const std::filesystem::path& destination,
                                          const FileEntry& entry, const ByteProgress& progress,
                                          FileFlush flush = FileFlush::Each);

// Like write_verified for a gzip object (one member, CRC-32 and length trailer
// checked; a broken stream is Io). Reports no progress.
[[nodiscard]] Result<void> read_object_from(ByteReader& reader, const std::filesystem::path& destination,
                                            const FileEntry& entry, FileFlush flush = FileFlush::Each);

}  // namespace patchcore
