#include "launcher/game/seed.hpp"

#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace kel::seed {
namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

class SeedMissing : public ::testing::Test {
 protected:
  fs::path source() const { return dir_ / "VYN.app/Contents/Resources/game"; }
  fs::path profile() const { return dir_ / "profile"; }
  TempDir dir_;
};

TEST_F(SeedMissing, CopiesOnlyWhatIsMissingAndSkipsLinks) {
  write_file(source() / "version.ini", "[Version]\n");
  write_file(source() / "Config.bin", "pristine");
  write_file(source() / "data/maps/a.map", "map a");
  write_file(source() / "README", "no extension");
  fs::create_directories(source() / "empty");
  fs::create_symlink("/etc/passwd", source() / "link");
  fs::create_directory_symlink(dir_.path(), source() / "loop");
  write_file(profile() / "Config.bin", "edited by the player");

  auto copied = seed_missing(source(), profile());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, 3u);
  EXPECT_EQ(read_file(profile() / "Config.bin"), "edited by the player");
  EXPECT_EQ(read_file(profile() / "version.ini"), "[Version]\n");
  EXPECT_EQ(read_file(profile() / "data/maps/a.map"), "map a");
  EXPECT_EQ(read_file(profile() / "README"), "no extension");
  EXPECT_TRUE(fs::is_directory(profile() / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile() / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile() / "loop")));
  for (const auto& entry : fs::recursive_directory_iterator(profile())) {
    EXPECT_EQ(entry.path().string().find("seed.tmp"), std::string::npos) << entry.path();
  }

  // Everything is there now: a second run copies nothing.
  auto again = seed_missing(source(), profile());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(SeedMissing, MissingSourceIsNothingToDo) {
  auto copied = seed_missing(source(), profile());
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 0u);
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(SeedMissing, StagesUnderTheSeedTmpNameAndStopsAtTheFirstError) {
  write_file(source() / "Config.bin", "pristine");
  write_file(source() / "README", "no extension");
  // Folders in the way of the temporary names make both copies fail there,
  // which shows the names used.
  fs::create_directories(profile() / "Config.seed.tmp" / "x");
  fs::create_directories(profile() / "README.seed.tmp" / "x");
  auto copied = seed_missing(source(), profile());
  ASSERT_FALSE(copied);
  EXPECT_FALSE(fs::exists(profile() / "Config.bin"));
  EXPECT_FALSE(fs::exists(profile() / "README"));
}

// The engine trusts "version.ini": while any file of the seed is missing, so
// is the record, and the next start seeds again.
TEST_F(SeedMissing, TheRecordArrivesOnlyAfterEveryOtherFile) {
  const std::string record = "[client]\r\nversion=1.0.0\r\ncliver=1\r\n";
  write_file(source() / "version.ini", record);
  write_file(source() / "a.bin", "a");
  // Folders are copied after the files above them, so the record at the top
  // would come first without its rule.
  write_file(source() / "data/z.bin", "z");
  write_file(source() / "data/blocked.bin", "b");
  fs::create_directories(profile() / "data/blocked.seed.tmp" / "x");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto report = [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); };
  ASSERT_FALSE(seed_missing(source(), profile(), report));
  EXPECT_FALSE(fs::exists(profile() / "version.ini"));
  EXPECT_EQ(read_file(profile() / "a.bin"), "a");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t(0), std::uint64_t(3 + record.size())));

  fs::remove_all(profile() / "data/blocked.seed.tmp");
  reports.clear();
  auto copied = seed_missing(source(), profile(), report);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(read_file(profile() / "version.ini"), record);
  EXPECT_EQ(read_file(profile() / "data/blocked.bin"), "b");
  EXPECT_EQ(read_file(profile() / "data/z.bin"), "z");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, reports.back().second);
}

// A disk that fills up mid-copy: the error says so, and the half-written
// temporary goes (the ignore rules would keep it forever).
TEST_F(SeedMissing, AFullDiskSaysSoAndLeavesNoTemporary) {
  fs::create_directories(profile());
  auto disk = kel::test::SmallDisk::mount(profile(), 256 * 1024);
  if (!disk) GTEST_SKIP() << "mounting a small file system needs root";
  write_file(source() / "version.ini", "[client]\r\n");
  write_file(source() / "big.pak", std::string(1024 * 1024, 'p'));

  auto copied = seed_missing(source(), profile());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind(), patchcore::IoKind::StorageFull);
  EXPECT_EQ(copied.error().message(), IoError::from_errno(ENOSPC).message());
  EXPECT_FALSE(fs::exists(profile() / "big.seed.tmp"));
  EXPECT_FALSE(fs::exists(profile() / "big.pak"));
  EXPECT_FALSE(fs::exists(profile() / "version.ini"));
}

}  // namespace
}  // namespace kel::seed
