/*
 * Covers the choice of permission bits for a program or a data file, and their application to a
 * file below a folder. The first test is pure arithmetic on modes; the second works on real files
 * and checks that links cannot carry the change outside the folder.
 */
#include "patchcore/file_mode.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/temp_dir.hpp"

namespace patchcore {
namespace {

namespace fs = std::filesystem;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

TEST(PermissionsFor, ExecuteFollowsReadAndDataRunsForNobody) {
  struct Case {
    mode_t current;
    FileMode mode;
    mode_t expected;
  };
  // A program gains execute wherever read is set: 0640 has read for owner and group, so it becomes
  // 0750. Data loses every execute bit: 0711 becomes 0600.
  constexpr Case kCases[] = {
      {0644, FileMode::Executable, 0755}, {0600, FileMode::Executable, 0700}, {0640, FileMode::Executable, 0750},
      {0755, FileMode::Executable, 0755}, {0755, FileMode::Data, 0644},       {0711, FileMode::Data, 0600},
      {0644, FileMode::Data, 0644},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.current << " as " << (c.mode == FileMode::Data ? "data" : "program"));
    EXPECT_EQ(permissions_for(c.current, c.mode), c.expected);
  }
}

mode_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(ApplyModeBelow, ChangesOnlyTheFolderOwnFile) {
  TempDir dir;
  write_file(dir / "game/bin/run", "program");
  write_file(dir / "outside/run", "elsewhere");
  fs::permissions(dir / "game/bin/run", fs::perms(0644));
  fs::permissions(dir / "outside/run", fs::perms(0644));
  ASSERT_TRUE(apply_mode_below(dir / "game", "bin/run", FileMode::Executable));
  EXPECT_EQ(permissions(dir / "game/bin/run"), 0755u);

  // A link where the file or one of its folders belongs, or another name of
  // the same file, is refused: the mode would land on a file elsewhere.
  fs::create_symlink(dir / "outside/run", dir / "game/linked");
  fs::create_directory_symlink(dir / "outside", dir / "game/folder");
  fs::create_hard_link(dir / "outside/run", dir / "game/hard");
  struct Case {
    const char* rel;
    int error;
  };
  // Each kind of link has its own errno: a link as the last name, a link as a folder on the way,
  // and a second hard link to the file.
  constexpr Case kCases[] = {{"linked", ELOOP}, {"folder/run", ENOTDIR}, {"hard", EMLINK}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rel);
    auto result = apply_mode_below(dir / "game", c.rel, FileMode::Executable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.error);
  }
  // All three refused names lead to this one file, so its old mode shows that none of the calls
  // got through.
  EXPECT_EQ(permissions(dir / "outside/run"), 0644u);
  EXPECT_EQ(read_file(dir / "outside/run"), "elsewhere");
}

}  // namespace
}  // namespace patchcore
