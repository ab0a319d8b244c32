#pragma once
// Builds ZIP archives byte by byte for tests, including the odd ones real tools
// rarely write: ZIP64 records on small files, extra blocks before the ZIP64
// block, fake end signatures in comments, encrypted flags, unknown methods.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/digest.hpp"

namespace kel::test {

struct ZipEntrySpec {
  std::string name = {};
  std::string data = {};     // uncompressed content
  std::uint16_t method = 8;  // 0 stored, 8 deflated; any other value stores the data as is
  std::uint16_t flags = 0;
  // Write 0xFFFFFFFF in the central sizes and offset with a ZIP64 extra block,
  // preceded by an unrelated extra block.
  bool zip64 = false;
  bool zip64_block_missing = false;  // ... but leave the ZIP64 block out
  std::string local_extra = {};      // extra field of the local header only
  std::uint32_t unix_mode = 0;       // stored Unix mode (type and permissions); 0: none
  // Uncompressed size written in the central directory instead of the real one,
  // for archives that claim more than they hold.
  std::optional<std::uint32_t> claimed_size = {};
};

struct ZipSpec {
  std::vector<ZipEntrySpec> entries = {};
  std::string comment = {};
  bool zip64_end = false;     // ZIP64 end record and locator, 0xFFFF/0xFFFFFFFF in the end record
  std::string prefix = {};    // bytes before the first entry (offsets account for them)
};

// The archive bytes.
std::string make_zip(const ZipSpec& spec);
// Raw DEFLATE of `data` (no zlib header).
std::string deflate_raw(const std::string& data);
// One gzip member holding `bytes`.
std::string gzip(std::string_view bytes);

}  // namespace kel::test
