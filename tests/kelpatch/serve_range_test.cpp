#include "tools/kelpatch/serve_range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace kelpatch {
namespace {

using Kind = ByteRange::Kind;

struct Case {
  std::string_view header;
  std::uint64_t size;
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

void expect_range(const Case& c) {
  SCOPED_TRACE(testing::Message() << '"' << c.header << "\" of " << c.size << " bytes");
  ByteRange range = parse_byte_range(c.header, c.size);
  EXPECT_EQ(range.kind, c.kind);
  if (c.kind == Kind::Partial) {
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
  }
}

TEST(ParseByteRange, AnswersWhatEachRangeAsksFor) {
  constexpr Case kCases[] = {
      {"bytes=0-99", 100, Kind::Partial, 0, 99},
      {"bytes=10-20", 100, Kind::Partial, 10, 20},
      {"bytes=99-99", 100, Kind::Partial, 99, 99},
      {"bytes=10-", 100, Kind::Partial, 10, 99},
      {"bytes=90-500", 100, Kind::Partial, 90, 99},  // cut to the last byte
      {"bytes=-10", 100, Kind::Partial, 90, 99},     // the last ten bytes
      {"bytes=-500", 100, Kind::Partial, 0, 99},
      {"Bytes=1-2", 100, Kind::Partial, 1, 2},
      {"  bytes= 1 - 2  ", 100, Kind::Partial, 1, 2},
      {"bytes=0-99999999999999999999999", 100, Kind::Partial, 0, 99},  // saturates
      {"bytes=100-", 100, Kind::Unsatisfiable},
      {"bytes=100-200", 100, Kind::Unsatisfiable},
      {"bytes=99999999999999999999999-", 100, Kind::Unsatisfiable},
      {"bytes=-0", 100, Kind::Unsatisfiable},
      {"bytes=0-", 0, Kind::Unsatisfiable},
      {"bytes=-5", 0, Kind::Unsatisfiable},
  };
  for (const Case& c : kCases) expect_range(c);
}

// Anything but one well-formed range is ignored: a server may always send the
// whole file, and must never guess at what a malformed header meant.
TEST(ParseByteRange, IgnoresMalformedHeadersWithTheWholeFile) {
  constexpr std::string_view kHeaders[] = {
      "", "items=0-1", "bytes 0-1",
      "bytes=0-1,5-6",  // several ranges
      "bytes=20-10",    // end before start
      "bytes=+1-2", "bytes=0x1-2",
      // Truncated.
      "byt", "bytes", "bytes=", "bytes=10", "bytes=-",
      // Trailing garbage.
      "bytes=0-10x", "bytes=0-10;q=1", "bytes=0-10,", "bytes=-10 5", "bytes=0-10-20",
  };
  for (std::string_view header : kHeaders) expect_range({header, 100, Kind::Whole});
}

}  // namespace
}  // namespace kelpatch
