/*
 * Renders an identity to its record, then reads it back from plain text and from inside a larger
 * file. The parser's errors are compared word for word, so rewording one means changing the table
 * here. The file reader has three outcomes: an identity, no identity in a readable file, or an
 * error.
 */
#include "patchcore/launcher_identity.hpp"

#include <gtest/gtest.h>

#include "tests/support/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

using kel::test::TempDir;
using kel::test::TestSigner;

// Callers keep the returned value and compare against that one, since the two keys come from
// signers made inside this call.
LauncherIdentity sample() {
  TestSigner release, code;
  return {{1, 2, 3}, "g0123456789-dev", release.verifying_key(), code.verifying_key(), "https://patch.example.org/",
          ""};
}

TEST(LauncherIdentity, ParsesWhatTheBuildWritesAndNamesWhatIsWrong) {
  const LauncherIdentity identity = sample();
  const std::string record = render_launcher_identity(identity);
  // The closing NUL belongs to the record; the row with bytes after the end relies on it to stop
  // the parser before a second `version=` line.
  ASSERT_EQ(record.back(), '\0');
  // Erases the given text and the one character after it, which takes the line break along when a
  // whole line is passed.
  auto without = [&](const std::string& line) {
    std::string text = record;
    text.erase(text.find(line), line.size() + 1);
    return text;
  };
  // If `from` is not in the record, find returns npos and replace throws, so a renamed field
  // cannot leave a row testing an unchanged record.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = record;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses to `identity`
  };
  // Unknown lines are skipped, but a line without `=` is refused. The `release_key` row puts two
  // more digits in front of the key, which spoils its length.
  const Case kCases[] = {
      {"as written", record, ""},
      {"bytes after the end", record + "garbage\nversion=9.9.9\n", ""},
      {"unknown line", replaced("build=", "future=1\nbuild="), ""},
      {"truncated before its end", record.substr(0, record.size() - 10), "identidade do launcher sem fim"},
      {"not a record", "KEL-LAUNCHER\n", "identidade do launcher ausente"},
      {"missing status_url", without("status_url="), "identidade do launcher: falta status_url"},
      {"bad version", replaced("version=1.2.3", "version=1.2"), "identidade do launcher: version invalida"},
      {"short key", replaced("release_key=", "release_key=00"), "identidade do launcher: release_key invalida"},
      {"line without =", replaced("build=", "build\nbuild="), "identidade do launcher: linha invalida: build"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_launcher_identity(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, identity);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(LauncherIdentity, IsFoundAnywhereInAnExecutable) {
  TempDir dir;
  const LauncherIdentity identity = sample();
  const std::string record = render_launcher_identity(identity);
  // The marker alone (as in a program that searches for it) is not a record;
  // a record across the reader's 4 MiB block boundary is found whole.
  const std::size_t kBlock = 4 * 1024 * 1024;
  std::string exe = std::string(kLauncherIdentityMarker) + std::string(1, '\0');
  // The filler ends 20 bytes before the block boundary, so the record starts at 4194304 - 20 =
  // 4194284 and its first 20 bytes fall in one block, the rest in the next.
  exe += std::string(kBlock - exe.size() - 20, 'x') + record + std::string(100, 'y');
  kel::test::write_file(dir / "launcher", exe);
  auto found = read_launcher_identity(dir / "launcher");
  ASSERT_TRUE(found.has_value()) << found.error();
  // The outer value says the file could be read, the inner one that a record was found in it.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, identity);

  kel::test::write_file(dir / "other", std::string(1000, 'z'));
  auto none = read_launcher_identity(dir / "other");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(read_launcher_identity(dir / "missing").has_value());
}

}  // namespace
}  // namespace patchcore
