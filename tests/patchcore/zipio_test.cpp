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
  write_zip(dir / "p.zip", {{"maps/", "", false, false, true},
                            {"maps/a.dat", "A"},
                            {"b\\c.txt", std::string(100000, 'c')},
                            {"stored.bin", "S", false, true}});
  auto r = patchcore::extract_zip(dir / "p.zip", dir / "out");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"maps/a.dat", "b/c.txt", "stored.bin"}));
  EXPECT_EQ(read_file(dir / "out/maps/a.dat"), "A");
  EXPECT_EQ(read_file(dir / "out/b/c.txt"), std::string(100000, 'c'));
  EXPECT_EQ(read_file(dir / "out/stored.bin"), "S");
}

TEST(ExtractZip, Cp437NamesDecode) {
  TempDir dir;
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
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(ExtractZip, DamagedArchivesFail) {
  TempDir dir;
  std::string content(50000, 'z');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  write_zip(dir / "p.zip", {{"a.bin", content, false, true}});
  std::string bytes = read_file(dir / "p.zip");
  bytes[30 + 5 + 100] ^= 0x01;  // inside the stored data: CRC no longer matches
  kel::test::write_file(dir / "crc.zip", bytes);
  kel::test::write_file(dir / "junk.zip", "not a zip at all");

  auto crc = patchcore::extract_zip(dir / "crc.zip", dir / "out");
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().kind(), PatchError::Kind::Other);
  EXPECT_FALSE(fs::exists(dir / "out/a.bin"));
  EXPECT_FALSE(fs::exists(dir / "out/a.bin.part"));

  auto junk = patchcore::extract_zip(dir / "junk.zip", dir / "out2");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), PatchError::Kind::Other);
  EXPECT_TRUE(junk.error().detail().starts_with("zip invalido: ")) << junk.error().detail();

  auto missing = patchcore::extract_zip(dir / "absent.zip", dir / "out3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PatchError::Kind::Io);
}

}  // namespace
