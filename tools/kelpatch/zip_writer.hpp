#pragma once
// Writes the patch and full packages: ZIP archives whose entries the launcher
// can read one by one over byte ranges (local header directly followed by the
// data, sizes in the central directory, ZIP64 when an entry or the archive
// needs it).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "patchcore/manifest.hpp"

namespace kelpatch {

// Where a gzip file keeps its single member's DEFLATE data.
struct GzipMember {
  std::uint64_t data_offset = 0;  // first byte of the DEFLATE stream
  std::uint64_t data_size = 0;    // its length, up to the 8-byte trailer
  std::uint32_t crc32 = 0;        // of the uncompressed content
  std::uint32_t size_mod_2_32 = 0;
};

// Reads the header and trailer of a gzip file of one member.
[[nodiscard]] std::expected<GzipMember, std::string> gzip_member(const std::filesystem::path& path);

struct ZipInput {
  std::string name;              // entry name: the relative path with "/" separators
  std::filesystem::path source;  // file whose content becomes the entry (stored)
  std::uint64_t size = 0;        // of the content
  std::int64_t mtime = 0;        // seconds since 1970
  // When given, the entry is DEFLATE-compressed and its data is copied as is
  // from this gzip object of the same content: no second compression.
  std::optional<std::filesystem::path> deflated_object;
  // For a gzip object that is still being written while the archive is built:
  // the entry is DEFLATE-compressed like above, and this is called (on the
  // thread writing the archive) when the entry's turn comes; it returns once
  // the object is complete, with the path to read it from, or the error that
  // stopped it. Entries before it are written meanwhile.
  std::function<std::expected<std::filesystem::path, std::string>()> await_object;
  // Kept in the entry's Unix attributes (0755 for a program, else 0644).
  patchcore::FileMode mode = patchcore::FileMode::Data;
};

// Writes a ZIP of `inputs`, in their order, to `destination` (replaced when the
// archive is complete). No inputs give a valid empty archive. `progress`
// receives the fraction done (0 to 1) from the calling thread. Errors are texts
// for the operator.
[[nodiscard]] std::expected<void, std::string> write_zip(const std::filesystem::path& destination,
                                                       const std::vector<ZipInput>& inputs,
                                                       const std::function<void(double)>& progress);

}  // namespace kelpatch
