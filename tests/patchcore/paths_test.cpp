/*
 * Pins down which relative paths safe_rel_path accepts and what it returns for them. An accepted
 * path comes back as text with forward slashes and as a relative filesystem path, with its letter
 * case kept. A refused one comes back as an UnsafePath error that carries the input unchanged.
 */
#include "patchcore/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace patchcore {
namespace {

TEST(SafeRelPath, NormalisesSeparatorsAndKeepsCase) {
  struct Case {
    std::string input;
    std::string text;
  };
  // com10, comx and console only resemble reserved device names, and "..a" only resembles a parent
  // step, so they must pass.
  const Case cases[] = {
      {"a\\b/c.txt", "a/b/c.txt"},
      {"..a", "..a"},
      {"a..b", "a..b"},
      {"com10", "com10"},
      {"comx", "comx"},
      {"console", "console"},
      {"Data/Sub/File.BIN", "Data/Sub/File.BIN"},
      {"\xC3\xA9/\xC3\xBC.txt", "\xC3\xA9/\xC3\xBC.txt"},  // é/ü.txt
      {"a b/c d", "a b/c d"},
      {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = safe_rel_path(c.input);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->text, c.text);
    EXPECT_TRUE(p->path.is_relative());
    EXPECT_EQ(p->path.generic_string(), c.text);
  }
}

TEST(SafeRelPath, RejectsWithTheInputAsReceived) {
  // The strings are std::string so that the entry with an embedded NUL keeps all three bytes; as a
  // plain C string it would end after "a".
  const std::string inputs[] = {
      "",
      "/a",
      "a/",
      "a//b",
      "./a",
      "a/../b",
      "..",
      "C:x",
      "a:b",
      std::string("a\0b", 3),
      "a./b",
      "a /b",
      "dir/x?y",
      "x*y",
      "x<y",
      "x>y",
      "x|y",
      "x\"y",
      "a\tb",
      "a\x7f",
      "a\xC2\x85z",  // U+0085, a C1 control character
      "aux.txt",
      "Con",
      "nul .log",
      "com1.dat",
      "LPT\xC2\xB9.dat",  // LPT¹
      "CONIN$",
      "conout$.x",
      "\\a",
      "a\\\\b",
      "bad\xFFutf8",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto p = safe_rel_path(input);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), PatchError::Kind::UnsafePath);
    EXPECT_EQ(p.error().detail(), input);
  }
}

}  // namespace
}  // namespace patchcore
