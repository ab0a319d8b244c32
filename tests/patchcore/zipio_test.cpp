/*
 * Builds small archives in a temporary directory, extracts them with extract_zip and checks the
 * returned names, the files on disk and the kind of error. Successful runs return the extracted
 * files in archive order under normalised names. Refusals fall into two groups: unsafe names,
 * found before anything is written, and damaged archives, which must leave no output file behind.
 */
#include "patchcore/zipio.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_zip;
using kel::test::ZipItem;
using patchcore::PatchError;

TEST(ExtractZip, ExtractsFilesSkipsDirectoriesInArchiveOrder) {
  TempDir dir;
  // The flags after the content mark, in order, a symbolic link, an entry stored without
  // compression and a directory. The entries cover both compression methods and a name with a
  // backslash.
  write_zip(dir / "p.zip", {{"maps/", "", false, false, true},
                            {"maps/a.dat", "A"},
                            {"b\\c.txt", std::string(100000, 'c')},
                            {"stored.bin", "S", false, true}});
  auto r = patchcore::extract_zip(dir / "p.zip", dir / "out");
  ASSERT_TRUE(r) << r.error().message();
  // "maps/" is missing because only files are listed, and "b\c.txt" comes back with a forward
  // slash.
  EXPECT_EQ(*r, (std::vector<std::string>{"maps/a.dat", "b/c.txt", "stored.bin"}));
  EXPECT_EQ(read_file(dir / "out/maps/a.dat"), "A");
  EXPECT_EQ(read_file(dir / "out/b/c.txt"), std::string(100000, 'c'));
  EXPECT_EQ(read_file(dir / "out/stored.bin"), "S");
}

TEST(ExtractZip, Cp437NamesDecode) {
  TempDir dir;
  // In code page 437 the bytes 0x87 and 0x82 are "ç" and "é"; the result must hold them as UTF-8,
  // two bytes each.
  write_zip(dir / "p.zip", {{"a\x87\x82.txt", "x"}});
  auto r = patchcore::extract_zip(dir / "p.zip", dir / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"a\xc3\xa7\xc3\xa9.txt"}));  // "açé.txt"
  EXPECT_TRUE(fs::exists(dir / "out/a\xc3\xa7\xc3\xa9.txt"));
}

TEST(ExtractZip, RefusesBadNamesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    std::string detail;
  };
  // The offending entry comes second, after a harmless one, so extraction that checked names one
  // at a time would already have written a file. The two spellings of data/x.bin collide where
  // file names ignore case, and the later one is reported.
  const Case cases[] = {
      {"case duplicate", {{"Data/x.bin", "1"}, {"data/X.BIN", "2"}}, "data/X.BIN"},
      {"parent escape", {{"ok.bin", "1"}, {"../evil", "2"}}, "../evil"},
      {"drive letter", {{"ok.bin", "1"}, {"C:/x", "2"}}, "C:/x"},
      {"symbolic link", {{"ok.bin", "1"}, {"link", "/etc/passwd", true}}, "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_zip(dir / "p.zip", c.items);
    auto r = patchcore::extract_zip(dir / "p.zip", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::UnsafePath);
    EXPECT_EQ(r.error().detail(), c.detail);
    // Not even the output directory may exist, which shows that the names were checked first.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(ExtractZip, DamagedArchivesFail) {
  TempDir dir;
  std::string content(50000, 'z');
  // Gives 0, 138, 25 and so on, going through 251 distinct values before repeating. Deflate can
  // shrink the repeats but must spell out the first round, so the compressed stream is long enough
  // for the damage done below.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  write_zip(dir / "stored.zip", {{"a.bin", content, false, true}});
  write_zip(dir / "deflated.zip", {{"a.bin", content}});
  std::string stored = read_file(dir / "stored.zip");
  // The local header takes 30 bytes and the name "a.bin" 5, so the data starts at offset 35 and
  // this flips one bit of content byte 100.
  stored[30 + 5 + 100] ^= 0x01;  // inside the stored data: CRC no longer matches
  kel::test::write_file(dir / "crc.zip", stored);
  std::string deflated = read_file(dir / "deflated.zip");
  // Overwrites bytes 40 to 59 of the compressed data and leaves the headers intact, so the archive
  // still opens and fails only while inflating.
  for (std::size_t i = 30 + 5 + 40; i < 30 + 5 + 60; ++i) deflated[i] = '\xff';  // the compressed stream broken
  kel::test::write_file(dir / "inflate.zip", deflated);
  kel::test::write_file(dir / "junk.zip", "not a zip at all");

  // A damaged entry's content is a read error of the package (Io); a damaged
  // structure is an invalid archive (Other).
  struct Case {
    const char* zip;
    PatchError::Kind kind;
  };
  const Case kCases[] = {
      {"crc.zip", PatchError::Kind::Io},
      {"inflate.zip", PatchError::Kind::Io},
      {"junk.zip", PatchError::Kind::Other},
      {"absent.zip", PatchError::Kind::Io},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zip);
    // Each archive gets its own directory, so leftovers of one case cannot affect the checks of
    // another.
    const auto out = dir / (std::string("out-") + c.zip);
    auto r = patchcore::extract_zip(dir / c.zip, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // absent.zip is also Io, but it fails because there is no file to open, so the checks for
    // invalid data do not apply to it.
    if (c.kind == PatchError::Kind::Io && std::string(c.zip) != "absent.zip") {
      EXPECT_EQ(r.error().io_error()->kind(), patchcore::IoKind::InvalidData);
      EXPECT_TRUE(r.error().detail().starts_with("zip invalido: ")) << r.error().detail();
    }
    if (c.kind == PatchError::Kind::Other) {
      EXPECT_TRUE(r.error().detail().starts_with("zip invalido: ")) << r.error().detail();
    }
    // Neither the final name nor the temporary may remain, or a later step could take a partly
    // extracted file for a whole one.
    EXPECT_FALSE(fs::exists(out / "a.bin"));
    EXPECT_FALSE(fs::exists(out / "a.bin.part"));
  }
}

}  // namespace
