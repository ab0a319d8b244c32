#include "launcher/game/seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kel::seed
