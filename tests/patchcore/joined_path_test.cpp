// Paths joined at compile time from the names they are made of.

#include "patchcore/joined_path.hpp"

#include <gtest/gtest.h>

#include "patchcore/game_layout.hpp"

namespace patchcore {
namespace {

constexpr std::string_view kA = "a";
constexpr std::string_view kLonger = "b c.d";

TEST(JoinedPath, JoinsNamesWithOneSlash) {
  static_assert(kJoinedPath<kA> == "a");
  static_assert(kJoinedPath<kA, kLonger, kA> == "a/b c.d/a");
  // A joined path joins on again.
  static_assert(kJoinedPath<kJoinedPath<kA, kLonger>, kA> == "a/b c.d/a");
  EXPECT_EQ(kGameExeInBundle, "Contents/MacOS/VYN");
  EXPECT_EQ(kGameExeInFolder, "VYN.app/Contents/MacOS/VYN");
}

}  // namespace
}  // namespace patchcore
