/*
 * Assembles a ZIP archive in one string by appending little-endian integers and raw bytes.
 * make_zip walks the entries once, writing their local headers and data to the output while
 * collecting the matching central directory records in a second string. It then appends that
 * directory, the optional ZIP64 records and the end record. Offsets come from the length of the
 * output so far, which is why a prefix is counted in them.
 */
#include "tests/support/zip_writer.hpp"

#include <zlib.h>

#include <stdexcept>

namespace kel::test {
namespace {

// Low byte first; bits above 16 are dropped, so 0x12345 is written as 45 23.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// All of `data` compressed at level 6, framed as zlib's `window_bits` say
// (negative: raw deflate; 16 + MAX_WBITS: gzip).
std::string deflate_all(std::string_view data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflate gets a single call with Z_FINISH, so the buffer must hold the whole result at once;
  // deflateBound gives the worst case and the 64 bytes are slack. Anything but Z_STREAM_END is
  // treated as failure.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string deflate_raw(const std::string& data) { return deflate_all(data, -MAX_WBITS); }

std::string gzip(std::string_view bytes) { return deflate_all(bytes, 16 + MAX_WBITS); }

std::string make_zip(const ZipSpec& spec) {
  std::string out = spec.prefix;
  std::string central;
  for (const auto& e : spec.entries) {
    const std::string stored = e.method == 8 ? deflate_raw(e.data) : e.data;
    // ZIP defines the checksum over the uncompressed content, so it is taken from e.data even when
    // the deflated bytes are stored.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                      static_cast<uInt>(e.data.size())));
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte.
    const std::uint64_t offset = out.size();
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);  // time, date
    put32(out, crc);
    // The local header carries the real sizes even when zip64 or claimed_size changes what the
    // central record says.
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
    out += e.name;
    out += e.local_extra;
    out += stored;

    std::string extra;
    if (e.zip64) {
      // This block takes 4 + 5 = 9 bytes, so a reader has to step over it by its length to find
      // the ZIP64 block.
      put16(extra, 0x5455);  // an unrelated block first
      put16(extra, 5);
      extra += std::string(5, '\x01');
      if (!e.zip64_block_missing) {
        put16(extra, 0x0001);
        // 24 bytes are three 64-bit values, in the order the format fixes: uncompressed size,
        // compressed size, offset.
        put16(extra, 24);
        put64(extra, e.data.size());
        put64(extra, stored.size());
        put64(extra, offset);
      }
    }
    const std::uint32_t far = 0xFFFFFFFF;
    put32(central, 0x02014B50);
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);  // made by: Unix when a mode is stored
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put32(central, 0);
    put32(central, crc);
    put32(central, e.zip64 ? far : static_cast<std::uint32_t>(stored.size()));
    // With zip64 set the marker wins and claimed_size has no effect.
    put32(central, e.zip64 ? far : static_cast<std::uint32_t>(e.claimed_size.value_or(e.data.size())));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The mode sits in the upper half: 0100644 (0x81A4) becomes 0x81A40000.
    put32(central, e.unix_mode << 16);  // external attributes
    put32(central, e.zip64 ? far : static_cast<std::uint32_t>(offset));
    central += e.name;
    central += extra;
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  if (spec.zip64_end) {
    // Remembered for the locator below, which has to point back at this record.
    const std::uint64_t record_at = out.size();
    put32(out, 0x06064B50);
    // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, spec.entries.size());
    put64(out, spec.entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064B50);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);
  }
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  // 0xFFFF tells a reader to take the count from the ZIP64 record instead.
  const std::uint32_t count = spec.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(spec.entries.size());
  put16(out, count);
  put16(out, count);
  put32(out, spec.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, spec.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  put16(out, static_cast<std::uint32_t>(spec.comment.size()));
  out += spec.comment;
  return out;
}

}  // namespace kel::test
