/*
 * Checks the lock file that keeps two holders from working on one installation, and the variant
 * used for starting the game. lock() gives an object that holds the lock until it is destroyed, so
 * the tests use blocks and temporaries to control how long it is held. launch_lock() passes a busy
 * lock on as an error but accepts a folder that refuses the file.
 */
#include "launcher/macos_install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace kel::macos_install {
namespace {

namespace fs = std::filesystem;

TEST(InstallLock, SecondHolderIsRefusedUntilTheFirstDrops) {
  test::TempDir dir;
  {
    auto first = lock(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->target(), dir.path());
    // flock locks belong to the open file, so a second open in this process
    // contends exactly like another process would.
    auto second = lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), kLockBusyText);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / ".vyn-install.lock"));  // the file stays
  EXPECT_TRUE(lock(dir.path()));
}

TEST(InstallLock, GameBundleAsInstallDirLocksInItsParent) {
  test::TempDir dir;
  fs::create_directories(dir / "VYN.app");
  auto held = lock(dir / "VYN.app");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(fs::exists(dir / ".vyn-install.lock"));
  EXPECT_FALSE(fs::exists(dir / "VYN.app" / ".vyn-install.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".vyn-install.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstallLock, RefusesSymbolicLinkAndMissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere", "x");
  // The link points to an existing file, so the refusal is about the link itself and not about a
  // missing target.
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  EXPECT_FALSE(lock_named(dir.path(), "link.lock", dir.path()));
  auto missing = lock(dir / "missing" / "deeper");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), patchcore::IoKind::NotFound);
}

TEST(LaunchLock, ReadOnlyFolderWithoutLockFileLaunchesUnlocked) {
  test::TempDir dir;
  fs::path ro = dir / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits; sysfs refuses new files even to root.
  if (::geteuid() == 0) ro = "/sys";
  // Probes whether the chosen folder really refuses the lock file; elsewhere the launch_lock check
  // would prove nothing.
  auto plain = lock(ro);
  if (plain || (plain.error().code() != EACCES && plain.error().code() != EROFS)) {
    GTEST_SKIP() << "no folder here refuses the lock file";
  }
  auto unlocked = launch_lock(ro);
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_TRUE(unlocked) << unlocked.error().message();
  // Success with an empty optional: the launch may go on, but no lock is held.
  EXPECT_FALSE(unlocked->has_value());
}

TEST(LaunchLock, BusyLockIsAnError) {
  test::TempDir dir;
  auto held = lock(dir.path());
  ASSERT_TRUE(held);
  auto launch = launch_lock(dir.path());
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), kLockBusyText);
}

}  // namespace
}  // namespace kel::macos_install
