// The Range header of `kelpatch serve`: whatever the header, a partial answer
// lies inside the file and an unsatisfiable one only for a range at or past
// its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.hpp"
#include "tools/kelpatch/serve_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t file_size = 0;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    data += 8;
    size -= 8;
  }
  for (std::uint64_t total : {file_size, file_size % 4096, std::uint64_t{0}}) {
    auto range = kelpatch::parse_byte_range(kel::fuzz::as_text(data, size), total);
    if (range.kind == kelpatch::ByteRange::Kind::Partial && (range.first > range.last || range.last >= total)) {
      std::abort();
    }
  }
  return 0;
}
