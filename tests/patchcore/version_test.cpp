/*
 * Checks that Version::parse takes exactly three unsigned 32-bit decimal numbers, that to_string
 * gives their canonical form, and that a refusal carries the input as given.
 */
#include "patchcore/version.hpp"

#include "patchcore/text.hpp"

#include <gtest/gtest.h>

namespace patchcore {
namespace {

TEST(VersionParse, AcceptsThreeDecimalNumbers) {
  struct Case {
    const char* input;
    Version expected;
    const char* text;
  };
  // Leading zeros are accepted but not kept: "001.02.3" prints as "1.2.3". 4294967295 is the
  // largest value a part can hold.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}, "1.2.3"},
      {"001.02.3", {1, 2, 3}, "1.2.3"},
      {"0.0.0", {0, 0, 0}, "0.0.0"},
      {"4294967295.0.1", {4294967295u, 0, 1}, "4294967295.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = Version::parse(c.input);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.expected);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(VersionParse, RejectsWithTheWholeInput) {
  // 4294967296 is one past the 32-bit limit. Signs, blanks, a trailing newline and hex digits are
  // refused rather than skipped.
  const char* inputs[] = {"1.2",       "1.2.3.",   "1.2.3.4", "1..3", "1.2.-3", "1.2.+3", "a.b.c",
                          " 1.2.3",    "1.2.3 ",   "4294967296.0.0", "", ".", "..", "1.2.3\n", "1.2.0x3"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto v = Version::parse(input);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind(), PatchError::Kind::BadVersion);
    EXPECT_EQ(v.error().detail(), input);
    // Shown with its control characters escaped ("1.2.3\x0a").
    EXPECT_EQ(v.error().message(), "versao invalida: " + patchcore::escape_controls(input));
  }
}

}  // namespace
}  // namespace patchcore
