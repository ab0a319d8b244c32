/*
 * Runs verify_and_repair and repair_files on a real game directory and checks both the report and
 * the bytes left on disk. A test damages the installed files or changes the harness fields, then
 * calls context(), which copies those fields into the settings for one run. Progress reports flow
 * back into the harness, where the batch test reads them. An ignored player.cfg sits among the
 * published files, so the expected counts and contents show whether the ignore rules were
 * respected.
 */
#include "patchcore/verify.hpp"

#include <gtest/gtest.h>

#include "patchcore/version_ini.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/sync_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::EngineHarness;
using kel::test::Files;
using kel::test::read_file;
using kel::test::recorded_release;
using kel::test::write_file;
using patchcore::PatchError;

struct VerifyHarness : EngineHarness {
  // a.bin is larger than the one-byte files, and player.cfg matches the *.cfg rule below. That
  // leaves three files to verify out of four.
  Files files{{"a.bin", std::string(5000, 'a')}, {"sub/b.bin", "b"}, {"sub/c.bin", "c"}, {"player.cfg", "server"}};
  VerifyHarness() {
    ignore = patchcore::IgnoreRules::parse("*.cfg");
    tree.publish(1, files, false);
    // Must follow publish, because install copies the files of release 1 out of the tree. It
    // writes player.cfg too, since it does not consult the ignore rules.
    install(1);
  }
};

TEST(VerifyAndRepair, RepairsOnlyDamagedFilesAndLeavesOthersAlone) {
  VerifyHarness h;
  write_file(h.game / "a.bin", "damaged");
  fs::remove(h.game / "sub/c.bin");
  // Differs from the published "server" text, but the ignore rule keeps it out of both the
  // verified count and the repairs.
  write_file(h.game / "player.cfg", "mine");
  write_file(h.game / "extra.txt", "not in manifest");
  // Taken before the run because content alone cannot show a rewrite: replacing b.bin with the
  // same byte would still move its time.
  auto before_b = fs::last_write_time(h.game / "sub/b.bin");
  auto report = patchcore::verify_and_repair(h.context());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->verified, 3u);
  EXPECT_EQ(report->repaired, (std::vector<std::string>{"a.bin", "sub/c.bin"}));
  EXPECT_EQ(read_file(h.game / "a.bin"), h.files["a.bin"]);
  EXPECT_EQ(read_file(h.game / "sub/c.bin"), "c");
  EXPECT_EQ(read_file(h.game / "player.cfg"), "mine");
  EXPECT_EQ(read_file(h.game / "extra.txt"), "not in manifest");
  EXPECT_EQ(fs::last_write_time(h.game / "sub/b.bin"), before_b);
  // A run that succeeds leaves no working directory behind in the game.
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
}

TEST(VerifyAndRepair, RepairedFilesAndTheirRenamesReachTheDiskBeforeSuccess) {
  // With the record already right and with it missing.
  for (bool record_missing : {false, true}) {
    SCOPED_TRACE(record_missing);
    VerifyHarness h;
    write_file(h.game / "a.bin", "damaged");
    fs::remove(h.game / "sub/c.bin");
    if (record_missing) fs::remove(h.game / "version.ini");
    patchcore::Result<patchcore::RepairReport> report;
    {
      // The inner scope ends the recorder's life right after its check, so it covers the repair
      // and none of the set-up above.
      kel::test::SyncRecorder recorder(h.game);
      report = patchcore::verify_and_repair(h.context());
      kel::test::expect_durable_job(recorder);
    }
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->repaired, (std::vector<std::string>{"a.bin", "sub/c.bin"}));
  }
}

TEST(VerifyAndRepair, RecordsMissingVersionIniEvenWithNothingToRepair) {
  VerifyHarness h;
  fs::remove(h.game / "version.ini");
  // No file needs repair here, so the injected failure can only strike around the writing of the
  // record. The "none" below shows that the failed run recorded nothing.
  h.fail_after = 0;
  auto injected = patchcore::verify_and_repair(h.context());
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind(), PatchError::Kind::Injected);
  EXPECT_EQ(recorded_release(h.game), "none");
  // context() copies fail_after, so the reset takes effect only through the new context built for
  // the second run.
  h.fail_after.reset();
  auto report = patchcore::verify_and_repair(h.context());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->repaired.empty());
  EXPECT_EQ(recorded_release(h.game), "1.0.1/1");
}

TEST(VerifyAndRepair, NewerInstallationIsLeftAlone) {
  VerifyHarness h;
  (void)patchcore::write_version_ini(h.game, {1, 0, 5}, 5);
  // The server's latest is release 1 and the record now says 5. A different a.bin would count as
  // damage at release 1, yet zero verified files shows that the comparison is not made.
  write_file(h.game / "a.bin", "local build");
  auto report = patchcore::verify_and_repair(h.context());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->verified, 0u);
  EXPECT_EQ(read_file(h.game / "a.bin"), "local build");
}

TEST(VerifyAndRepair, GameRunningBeforeMovingChangesNothing) {
  VerifyHarness h;
  write_file(h.game / "a.bin", "damaged");
  auto ctx = h.context();
  int asked = 0;
  // The first question gets "no" and every later one "yes", so the run passes its first check and
  // is stopped by a later one, with a.bin still untouched.
  ctx.is_game_running = [&] { return ++asked > 1; };
  auto report = patchcore::verify_and_repair(ctx);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind(), PatchError::Kind::GameRunning);
  EXPECT_EQ(read_file(h.game / "a.bin"), "damaged");
}

TEST(VerifyAndRepair, InPlaceFreshInstallWritesStraightIntoTheGame) {
  VerifyHarness h;
  // Removes version.ini along with the files, so the run starts with neither content nor a record.
  fs::remove_all(h.game);
  fs::create_directories(h.game);
  h.in_place = true;
  auto report = patchcore::verify_and_repair(h.context());
  ASSERT_TRUE(report) << report.error().message();
  Files expected = h.files;
  // Ignored files are not installed even when absent. dir_files leaves out version.ini, which is
  // why the record is checked separately below.
  expected.erase("player.cfg");
  EXPECT_EQ(dir_files(h.game), expected);
  EXPECT_EQ(recorded_release(h.game), "1.0.1/1");
}

TEST(RepairFiles, BatchesVerifyingReportsAndRejectsUnknownPaths) {
  EngineHarness h;
  Files files;
  for (int i = 0; i < 150; ++i) files["f" + std::to_string(i)] = std::to_string(i);
  h.tree.publish(1, files, false);
  h.install(1);
  auto ctx = h.context();
  auto [latest, manifest] = *patchcore::fetch_latest(ctx);
  auto index = *patchcore::index_manifest(manifest);
  auto cache = patchcore::Cache::open(h.game);
  std::vector<std::string> all;
  // Collected in map order, so the paths are sorted as text ("f10" comes before "f2").
  for (const auto& [k, v] : files) all.push_back(k);
  auto report = patchcore::repair_files(ctx, cache, all, index, latest);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->repaired.empty());
  std::vector<std::uint64_t> done;
  for (const auto& p : h.reports) {
    if (auto* v = std::get_if<patchcore::Progress::Verifying>(&p.value)) done.push_back(v->done);
  }
  // Progress starts at 0 and then moves by batches of 64; the last batch holds the remaining 150 -
  // 128 = 22 files.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 64, 128, 150}));

  auto unknown = patchcore::repair_files(ctx, cache, {"nope\\x"}, index, latest);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), PatchError::Kind::NotFound);
  // The backslash was turned into a slash before the lookup, so the error carries the normalised
  // path.
  EXPECT_EQ(unknown.error().detail(), "nope/x");
  // Both repairs share this cache, so it is finished only after the second one.
  cache.finish();
}

}  // namespace
