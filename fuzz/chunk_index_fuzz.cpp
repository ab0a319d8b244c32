// The readers of what a mirror sends for the chunk layer, which no signature
// covers: an accepted chunk index adds up to the size it was read for, stays
// within the bounds given for that size and encodes back to the same bytes;
// an expanded chunk object is exactly as long as asked and has the digest asked.
// The first byte picks the reader: even for an index, odd for a chunk object
// (then a 4-byte little-endian length, then the object).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "patchcore/chunks.hpp"

namespace {

namespace chunks = patchcore::chunks;

std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void check_index(std::string_view bytes) {
  // The size the index declares reaches its entries; one more must fail.
  const std::uint64_t declared = bytes.size() >= 16 ? le(bytes, 8, 8) : 0;
  for (std::uint64_t file_size : {declared, declared + 1}) {
    auto index = chunks::decode_index(bytes, file_size);
    if (!index) continue;
    std::uint64_t total = 0;
    for (const chunks::ChunkRef& c : index->chunks) {
      if (c.length == 0 || c.length > chunks::kMaxChunk || c.stored > chunks::max_stored_bytes(c.length)) std::abort();
      total += c.length;
    }
    if (total != file_size || index->file_size != file_size) std::abort();
    if (index->chunks.size() > chunks::max_chunk_count(file_size)) std::abort();
    if (bytes.size() > chunks::max_index_bytes(file_size)) std::abort();
    if (chunks::encode_index(*index) != bytes) std::abort();
  }
}

void check_object(std::string_view bytes) {
  if (bytes.size() < 4) return;
  const auto length = static_cast<std::size_t>(le(bytes, 0, 4) % (chunks::kMaxChunk + 1));
  const std::string_view stored = bytes.substr(4);
  std::string out(length, '\0');
  // Any digest would do; this one is right for an empty chunk only.
  const chunks::Digest name = chunks::digest_of(std::string_view());
  if (chunks::expand_chunk(stored, name, out, "fuzz") && (length != 0 || chunks::digest_of(out) != name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_index(input);
  } else {
    check_object(input);
  }
  return 0;
}
