#pragma once
// The "Range" request header of `kelpatch serve`: one byte range per request.

#include <cstdint>
#include <string_view>

namespace kelpatch {

struct ByteRange {
  enum class Kind {
    Whole,          // no usable range: send the whole file with 200
    Partial,        // send [first, last] with 206
    Unsatisfiable,  // 416
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Interprets `header` for a file of `size` bytes. Absent, malformed or
// multi-range headers mean the whole file (a server may always ignore Range);
// a range that starts at or beyond the end, or an empty suffix, is
// unsatisfiable; an end beyond the file is cut to the last byte.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace kelpatch
