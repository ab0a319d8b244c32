/*
 * Checks the parts that touch the disk during an update: the cache folders, the mover that brings
 * prepared files into the game folder, and the deletion of single files. New content is written to
 * a folder beside the game and moved in under a checked relative path. Symbolic links are placed
 * at the target, on the way to it, or swapped in between two moves, and the content behind them
 * must stay as it was.
 */
#include "patchcore/update/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/engine_harness.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::EngineHarness;
using kel::test::read_file;
using kel::test::write_file;
using patchcore::Cache;
using patchcore::PatchError;

// The result is dereferenced without a check, so this may be given only texts that safe_rel_path
// accepts.
patchcore::SafePath safe(std::string_view text) { return *patchcore::safe_rel_path(text); }

TEST(Cache, OpenClearsLeftoversAndFinishRemovesEverything) {
  EngineHarness h;
  write_file(h.game / "launcher_cache/staging/1-1/old.bin", "x");
  write_file(h.game / "launcher_cache/download/1-1/0.gz", "x");
  write_file(h.game / "launcher_cache/download/stray.part", "x");
  fs::create_directories(h.game / "launcher_cache/staging");
  // The link may be made before its target exists. The next line creates the target, so clearing
  // the staging folder has something to destroy if it follows the link.
  fs::create_directory_symlink(h.game / "keep", h.game / "launcher_cache/staging/link");
  write_file(h.game / "keep/file", "kept");

  Cache cache = Cache::open(h.game);
  EXPECT_TRUE(fs::is_empty(h.game / "launcher_cache/staging"));
  EXPECT_TRUE(fs::is_empty(h.game / "launcher_cache/download"));
  EXPECT_EQ(read_file(h.game / "keep/file"), "kept");  // a link is removed, not followed
  // The run works in a folder of its own one level below "staging", not in "staging" itself.
  EXPECT_EQ(cache.run_staging.parent_path(), h.game / "launcher_cache/staging");

  write_file(cache.run_staging / "10/a.bin", "x");
  write_file(cache.run_download / "10.zip", "x");
  cache.finish();
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
}

TEST(Mover, ReplacesReadOnlyTargetsCreatesDirectoriesAndCounts) {
  EngineHarness h;
  // The file is made read-only next. For an ordinary user, a move that opened the target and wrote
  // into it would then fail.
  write_file(h.game / "ro.bin", "old");
  ::chmod((h.game / "ro.bin").c_str(), 0444);
  write_file(h.dir / "s/ro.bin", "new");
  write_file(h.dir / "s/deep/er/x.bin", "x");
  auto ctx = h.context();
  // The number is the total shown in the progress reports. Two moves out of 2 make the last report
  // read 2 of 2.
  patchcore::Mover mover(ctx, 2);
  ASSERT_TRUE(mover.move_in({safe("ro.bin"), h.dir / "s/ro.bin"}));
  ASSERT_TRUE(mover.move_in({safe("deep/er/x.bin"), h.dir / "s/deep/er/x.bin"}));
  EXPECT_EQ(read_file(h.game / "ro.bin"), "new");
  EXPECT_EQ(read_file(h.game / "deep/er/x.bin"), "x");
  ASSERT_EQ(h.reports.size(), 2u);
  auto* last = std::get_if<patchcore::Progress::Applying>(&h.reports.back().value);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->done, 2u);
  EXPECT_EQ(last->total, 2u);
}

TEST(Mover, BeforeReplaceRefusalAndFailAfterStopTheMove) {
  EngineHarness h;
  h.before_replace = [](std::string_view rel) -> patchcore::Result<void> {
    if (rel == "KelLauncher") return std::unexpected(PatchError::other("em uso"));
    return {};
  };
  write_file(h.dir / "s/KelLauncher", "new");
  auto ctx = h.context();
  patchcore::Mover mover(ctx, 1);
  // The refusal comes before the move: its error is handed back unchanged and no file appears in
  // the game folder.
  auto refused = mover.move_in({safe("KelLauncher"), h.dir / "s/KelLauncher"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "em uso");
  EXPECT_FALSE(fs::exists(h.game / "KelLauncher"));

  h.fail_after = 1;
  auto ctx2 = h.context();
  patchcore::Mover counted(ctx2, 2);
  write_file(h.dir / "s/a", "a");
  auto injected = counted.move_in({safe("a"), h.dir / "s/a"});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind(), PatchError::Kind::Injected);
  EXPECT_EQ(read_file(h.game / "a"), "a");  // moved, then the run stops
}

TEST(DeleteFile, RemovesOnlyRegularFiles) {
  EngineHarness h;
  write_file(h.game / "old.dat", "x");
  write_file(h.game / "dir/inner", "x");
  write_file(h.game / "target", "t");
  fs::create_symlink(h.game / "target", h.game / "link");
  // Every path counts as success, even where nothing is deleted. The order matters: "old.dat" is
  // gone by the time "old.dat/below" is tried, so that last path has no parent at all.
  for (const char* p : {"old.dat", "dir", "link", "missing", "old.dat/below"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(patchcore::delete_file(h.game, safe(p)));
  }
  EXPECT_FALSE(fs::exists(h.game / "old.dat"));
  EXPECT_TRUE(fs::exists(h.game / "dir/inner"));
  EXPECT_TRUE(fs::is_symlink(h.game / "link"));
  EXPECT_EQ(read_file(h.game / "target"), "t");
}

// The game folder's content is the engine's: a linked folder on the way to a
// file is replaced by a real one when writing, and never entered when deleting.
TEST(Mover, ReplacesLinkedFoldersInsteadOfWritingThroughThem) {
  EngineHarness h;
  write_file(h.dir / "outside/x.bin", "theirs");
  // "a" is a real folder and only "b" below it is a link, so the mover has to check each folder on
  // the way, not just the first.
  fs::create_directories(h.game / "a");
  fs::create_directory_symlink(h.dir / "outside", h.game / "a/b");
  write_file(h.dir / "s/x.bin", "ours");
  auto ctx = h.context();
  patchcore::Mover mover(ctx, 1);
  ASSERT_TRUE(mover.move_in({safe("a/b/x.bin"), h.dir / "s/x.bin"}));
  EXPECT_FALSE(fs::is_symlink(h.game / "a/b"));
  EXPECT_EQ(read_file(h.game / "a/b/x.bin"), "ours");
  EXPECT_EQ(read_file(h.dir / "outside/x.bin"), "theirs");
}

// The Mover keeps the folder of the previous file open for the next one: a
// link swapped in for that folder between two moves still takes nothing out
// of the game folder.
TEST(Mover, LinkSwappedInForTheOpenFolderTakesNothingOutside) {
  EngineHarness h;
  fs::create_directories(h.dir / "outside");
  write_file(h.dir / "s/a/x.bin", "x");
  write_file(h.dir / "s/a/y.bin", "y");
  auto ctx = h.context();
  patchcore::Mover mover(ctx, 2);
  ASSERT_TRUE(mover.move_in({safe("a/x.bin"), h.dir / "s/a/x.bin"}));
  // On POSIX systems an open folder follows the folder and not its name. A file placed through the
  // one kept from the first move therefore lands in "a-moved".
  fs::rename(h.game / "a", h.game / "a-moved");
  fs::create_directory_symlink(h.dir / "outside", h.game / "a");
  ASSERT_TRUE(mover.move_in({safe("a/y.bin"), h.dir / "s/a/y.bin"}));
  EXPECT_TRUE(fs::is_empty(h.dir / "outside"));
  // Inside the game folder: in the folder moved aside, or in a real folder
  // that replaced the link.
  const bool in_moved = fs::exists(h.game / "a-moved/y.bin");
  // Either place is accepted because both are inside the game folder. The test fixes where the
  // file must not go, not how the mover deals with the swap.
  EXPECT_EQ(read_file(h.game / (in_moved ? "a-moved/y.bin" : "a/y.bin")), "y");
}

TEST(DeleteFile, NeverDeletesThroughALinkedFolder) {
  EngineHarness h;
  write_file(h.dir / "outside/victim.dat", "theirs");
  fs::create_directory_symlink(h.dir / "outside", h.game / "linked");
  // The call reports success although the file stays: a path through a link is treated as nothing
  // to delete.
  EXPECT_TRUE(patchcore::delete_file(h.game, safe("linked/victim.dat")));
  EXPECT_EQ(read_file(h.dir / "outside/victim.dat"), "theirs");
}

}  // namespace
