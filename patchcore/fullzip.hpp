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

  // Like extract, decoding from `body`: archive bytes that continue at offset
  // `at` up to `end` (a streamed span of the package). Skips to the entry,
  // decodes it and moves `at` past its data. False, with nothing written, when
  // the entry is not decodable from there (unknown, behind `at`, its data
  // running past `end`, a size or method extract refuses); extract then gives
  // the answer. *data_end, when given, receives the end of the entry's data
  // once its local header was read.
  [[nodiscard]] Result<bool> extract_next(ByteReader& body, std::uint64_t& at, std::uint64_t end,
                                          std::string_view entry, const std::filesystem::path& destination,
                                          const FileEntry& expected, const ByteProgress& progress,
                                          FileFlush flush = FileFlush::Each,
                                          std::uint64_t* data_end = nullptr) const;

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
