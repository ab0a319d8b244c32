#pragma once
// Reads a ZIP archive where it lies on the mirrors: the end records and the
// central directory are fetched with byte ranges, and single entries are
// extracted by fetching only their local header and data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "patchcore/error.hpp"
#include "patchcore/manifest.hpp"
#include "patchcore/objects.hpp"
#include "patchcore/remote/remote.hpp"

namespace patchcore {

// A forward-only reader over the bytes [start, end) of a remote file, fetched
// in blocks of at most 8 MiB. A fetch error becomes an I/O error carrying the
// PatchError (see unwrap_io).
class RangeStream final : public ByteReader {
 public:
  RangeStream(Remote& remote, std::string rel, std::uint64_t total, std::uint64_t start, std::uint64_t end)
      : remote_(remote), rel_(std::move(rel)), total_(total), next_(start), cursor_(start), end_(end) {}
  ~RangeStream() override { recycle_block(std::move(block_)); }
  RangeStream(const RangeStream&) = delete;
  RangeStream& operator=(const RangeStream&) = delete;

  // Moves the end; bytes already fetched are never returned beyond it.
  void set_end(std::uint64_t end) { end_ = end; }
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override;

 private:
  Remote& remote_;
  std::string rel_;
  std::uint64_t total_;
  std::uint64_t next_;    // first byte not fetched yet
  std::uint64_t cursor_;  // next byte to hand out
  std::uint64_t end_;
  std::string block_;             // the last fetched block ...
  std::uint64_t block_start_ = 0;  // ... and the offset of its first byte
};

// The PatchError an I/O error of a RangeStream carries, or Io.
[[nodiscard]] PatchError unwrap_io(const IoError& error);

// The index of a remote ZIP archive. Holds a reference to the remote, which
// must outlive it. Read-only after open; safe to use from several threads.
class RemoteZip {
 public:
  // One readable entry, with ZIP64 values applied.
  struct Entry {
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local file header
    std::uint64_t name_len = 0;
    std::uint16_t method = 0;
  };

  // Reads the end records and the central directory of the archive `name` of
  // `size` bytes. Structure errors are Other "{name}: zip invalido ({word})";
  // errors of the remote pass through. Encrypted entries are left out; names
  // use "/" for backslashes.
  [[nodiscard]] static Result<RemoteZip> open(Remote& remote, std::string name, std::uint64_t size);

  // The byte window [start, end) that holds the entry's local header and data
  // (with room for up to 1,024 bytes of local name and extra field), or nothing
  // for an unknown name.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> span(std::string_view entry) const;

  // Writes the entry's content to `destination` through write_verified, which
  // checks it against `expected` and flushes it as `flush` says. Unknown names
  // are NotFound "{archive}: {entry}"; a size that differs from `expected` or an
  // unsupported method is HashMismatch for the destination, without any download.
  [[nodiscard]] Result<void> extract(std::string_view entry, const std::filesystem::path& destination,
                                     const FileEntry& expected, const ByteProgress& progress,
                                     FileFlush flush = FileFlush::Each) const;

  // Like extract, decoding from `block` (archive bytes starting at
  // `block_offset`) when it holds the entry's whole local header and data.
  [[nodiscard]] Result<void> extract_from(std::string_view block, std::uint64_t block_offset, std::string_view entry,
                                          const std::filesystem::path& destination, const FileEntry& expected,
                                          const ByteProgress& progress, FileFlush flush = FileFlush::Each) const;

  const std::string& name() const { return name_; }
  Remote& remote() const { return *remote_; }
  std::uint64_t size() const { return size_; }
  const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

 private:
  RemoteZip(Remote& remote, std::string name, std::uint64_t size, std::unordered_map<std::string, Entry> entries)
      : name_(std::move(name)), remote_(&remote), entries_(std::move(entries)), size_(size) {}

  std::string name_;
  Remote* remote_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t size_;
};

}  // namespace patchcore
