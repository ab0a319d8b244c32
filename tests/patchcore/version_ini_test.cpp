/*
 * Pins how the [client] record of version.ini is read and written. Reading yields a version and a
 * cliver together or nothing, so a caller cannot receive half a record. Writing goes through
 * version.ini.tmp and a rename, and the write tests therefore check the temporary as well as the
 * final file.
 */
#include "patchcore/version_ini.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

using kel::test::TempDir;
using kel::test::write_file;

TEST(ReadVersionIni, ReadsTolerantForms) {
  struct Case {
    const char* name;
    std::string text;
    Version version;
    std::uint32_t cliver;
  };
  // Names match in any letter case, with blanks around them dropped, and keys count only inside
  // [client]. The first value of a key wins: in the fourth case 1.0.0 and 3 are already taken, so
  // "junk" and -1 are not even validated. 2147483647 is the largest cliver accepted.
  const Case cases[] = {
      {"plain", "[client]\nversion=1.4.2\ncliver=42\n", {1, 4, 2}, 42},
      {"bom, caps, spaces, crlf", "\xEF\xBB\xBF[CLIENT]\r\nVERSION = 2.0.1\r\ncliver=7\r\n", {2, 0, 1}, 7},
      {"comments and other keys", "# c\n; c\n[client]\nfoo=bar\nno equals here\nversion=1.0.0\ncliver=1", {1, 0, 0}, 1},
      {"later keys ignored unvalidated", "[client]\nversion=1.0.0\ncliver=3\nversion=junk\ncliver=-1\n", {1, 0, 0}, 3},
      {"keys elsewhere ignored", "version=9.9.9\n[other]\ncliver=5\n[ client ]\nversion=3.2.1\ncliver=2147483647\n", {3, 2, 1}, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_version_ini(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, c.version);
    EXPECT_EQ(parsed->second, c.cliver);
  }
}

TEST(ReadVersionIni, IncompleteOrInvalidRecordsReadAsAbsent) {
  // A cliver is plain digits from 1 to 2147483647; eleven digits are refused even when the value
  // is 1. A bad first version is not rescued by a good later one ("1.0", then "1.0.0"), and a
  // header without its closing bracket opens no section.
  const std::string cases[] = {
      "[client]\nversion=1.0.0\ncliver=0\n",
      "[client]\nversion=1.0.0\ncliver=-1\n",
      "[client]\nversion=1.0.0\ncliver=+7\n",
      "[client]\nversion=1.0.0\ncliver=2147483648\n",
      "[client]\nversion=1.0.0\ncliver=00000000001\n",
      "[client]\nversion=1.0\nversion=1.0.0\ncliver=1\n",
      "[client]\nversion=1.0.0\n",
      "[client]\ncliver=3\n",
      "version=1.0.0\ncliver=3\n",
      "[other]\nversion=1.0.0\ncliver=3\n",
      "[client\nversion=1.0.0\ncliver=3\n",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version_ini(text).has_value());
  }
}

TEST(ReadVersionIni, MissingFileIsAbsent) {
  TempDir dir;
  EXPECT_FALSE(read_version_ini(dir.path()).has_value());
}

TEST(WriteVersionIni, WritesCrLfRecordOverReadOnlyFile) {
  TempDir dir;
  write_file(dir / "version.ini", "[client]\nversion=0.0.1\ncliver=1\n");
  // Replacing a file by rename needs write permission on the directory, not on the file, so mode
  // 0444 must not stop the update.
  ASSERT_EQ(::chmod((dir / "version.ini").c_str(), 0444), 0);
  ASSERT_TRUE(write_version_ini(dir.path(), Version{1, 4, 2}, 42).has_value());
  // The old record used bare LF; the new one replaces it whole with CRLF line ends.
  EXPECT_EQ(kel::test::read_file(dir / "version.ini"), "[client]\r\nversion=1.4.2\r\ncliver=42\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "version.ini.tmp"));
  auto back = read_version_ini(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, (Version{1, 4, 2}));
  EXPECT_EQ(back->second, 42u);
}

TEST(WriteVersionIni, FailureKeepsPreviousRecord) {
  TempDir dir;
  write_file(dir / "version.ini", "[client]\nversion=0.0.1\ncliver=1\n");
  // A directory in the temporary's place makes the write fail before the rename.
  std::filesystem::create_directory(dir / "version.ini.tmp");
  auto r = write_version_ini(dir.path(), Version{1, 0, 0}, 2);
  ASSERT_FALSE(r.has_value());
  // Still cliver 1 from the set-up, not the 2 of the failed write.
  EXPECT_EQ(read_version_ini(dir.path())->second, 1u);
}

}  // namespace
}  // namespace patchcore
