/*
 * Runs the update engine from start to end on a game folder and a published tree of releases, then
 * compares the files, the recorded release, the requests and the progress reports. A test
 * publishes releases, installs one of them, disturbs the game folder, the tree or the callbacks,
 * and calls run_update or verify_and_repair. Several tests run the engine a second time on the
 * same harness, to show that an interrupted run leaves a state from which the next one completes.
 * The later tests plant symbolic links and check that nothing outside the game folder changes.
 */
#include "patchcore/update/apply.hpp"

#include <gtest/gtest.h>

#include <map>

#include "patchcore/verify.hpp"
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
using patchcore::Progress;

std::string blob(char c, std::size_t n = 4000) { return std::string(n, c); }

// Releases 9 … 12 of a small game: each changes one file, 11 removes old.dat,
// 12 brings it back; a large unchanging file keeps patches cheaper than a full
// download.
struct ChainHarness : EngineHarness {
  Files r9{{"big.pak", blob('B', 200000)}, {"data/a.bin", blob('a')}, {"old.dat", "old"}, {"x/y.txt", "y9"}};
  Files r10, r11, r12;
  // Each set is a full copy of the one before with its edits made on top, so r12 alone is the
  // whole expected content after an update. "old.dat" returns in 12 with other content, so a
  // deletion from 11 applied after the files of 12 would lose it.
  ChainHarness() {
    r10 = r9;
    r10["data/a.bin"] = blob('A');
    r11 = r10;
    r11.erase("old.dat");
    r11["x/y.txt"] = "y11";
    r12 = r11;
    r12["old.dat"] = "back";
    r12["new/n.bin"] = blob('n');
    tree.publish(9, r9);
    tree.publish(10, r10);
    tree.publish(11, r11);
    tree.publish(12, r12);
  }

};

// Picks the reports of one kind and keeps their order. An empty result means that kind was never
// reported, which the tests use to show that no file was being applied.
template <class T>
std::vector<T> reports_of(const std::vector<Progress>& reports) {
  std::vector<T> out;
  for (const Progress& p : reports) {
    if (auto* v = std::get_if<T>(&p.value)) out.push_back(*v);
  }
  return out;
}

TEST(RunUpdate, PatchChainAppliesEachReleaseInOrder) {
  ChainHarness h;
  h.install(9);
  auto r = patchcore::run_update(h.context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->to_string(), "1.0.12");
  EXPECT_EQ(dir_files(h.game), h.r12);
  EXPECT_EQ(recorded_release(h.game), "1.0.12/12");
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
  // One request for each package shows that the engine went through every release in between, and
  // did not fetch any package twice.
  for (int n : {10, 11, 12}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(h.remote->count("zips/patch-" + std::to_string(n) + ".zip"), 1u);
  }
  // Objects are addressed by the first two hex digits of the content's hash, a slash and the full
  // hash. No request for this one means the new file came out of release 12's package.
  EXPECT_EQ(h.remote->count("objects/" + kel::test::sha256_hex(h.r12["new/n.bin"]).substr(0, 2) + "/" +
                            kel::test::sha256_hex(h.r12["new/n.bin"])),
            0u);
  ASSERT_TRUE(std::holds_alternative<Progress::Checking>(h.reports.front().value));
  auto finished = reports_of<Progress::Finished>(h.reports);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].cliver, 12u);
  for (const auto& d : reports_of<Progress::Downloading>(h.reports)) EXPECT_LE(d.done, d.total);
}

TEST(RunUpdate, FailAfterInPatchChainKeepsVersionIniAtLastCompleteRelease) {
  // Release 10 moves one file, 11 one, 12 two. A stop right after a move comes
  // before that release is recorded.
  for (auto [n, expected] :
       {std::pair{0, "1.0.9/9"}, {1, "1.0.9/9"}, {2, "1.0.10/10"}, {3, "1.0.11/11"}, {4, "1.0.11/11"}}) {
    // The moves are counted across releases. With n = 2, release 10 makes one move and is
    // recorded, then the single move of 11 is the second, and the stop comes before 11 is
    // recorded, leaving 1.0.10. With n = 4 the stop follows the last of 1 + 1 + 2 moves, so 12 is
    // still not recorded.
    SCOPED_TRACE(n);
    ChainHarness run;
    run.install(9);
    run.fail_after = n;
    auto r = patchcore::run_update(run.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Injected);
    EXPECT_EQ(recorded_release(run.game), expected);
    // Only the verified downloads stay, for the next run to use.
    std::error_code ec;
    // With an error code given, a missing folder yields an empty iteration instead of an
    // exception, so the loop also holds when no cache folder was left behind.
    for (const auto& entry : fs::directory_iterator(run.game / "launcher_cache", ec)) {
      EXPECT_EQ(entry.path().filename(), "resume");
    }
    run.fail_after.reset();
    ASSERT_TRUE(patchcore::run_update(run.context()));
    EXPECT_EQ(dir_files(run.game), run.r12);
    EXPECT_FALSE(fs::exists(run.game / "launcher_cache"));
    for (int release : {10, 11, 12}) {
      // The remote counts the requests of both runs, so a count of 1 means the second run took the
      // package from what the first one had kept, or did not need it again.
      EXPECT_EQ(run.remote->count("zips/patch-" + std::to_string(release) + ".zip"), 1u) << "downloaded once";
    }
  }
}

TEST(RunUpdate, FreshInstallIsFullAndFetchesNoReleaseDocuments) {
  ChainHarness h;
  auto r = patchcore::run_update(h.context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dir_files(h.game), h.r12);
  EXPECT_EQ(recorded_release(h.game), "1.0.12/12");
  // With no release installed there is no chain of changes to follow, so the documents that
  // describe single releases are not needed.
  for (const std::string& req : h.remote->requests()) EXPECT_FALSE(req.starts_with("releases/")) << req;
  auto verifying = reports_of<Progress::Verifying>(h.reports);
  ASSERT_FALSE(verifying.empty());
  EXPECT_EQ(verifying.back().done, verifying.back().total);
}

TEST(RunUpdate, FlushesFilesBeforeTheirNamesAndEveryChangeBeforeTheRecord) {
  // A power cut at any moment then leaves each file old or complete and new, and
  // "version.ini" names a release only once its files are on disk.
  struct Case {
    const char* name;
    bool installed;
    bool record;
    bool in_place;
  };
  // The "full update" row installs release 9 and then loses "version.ini", so the engine finds
  // files but no record of their release and cannot use the patch chain. For the fresh installs
  // the removal has nothing to remove, which std::filesystem::remove does not treat as an error.
  const Case kCases[] = {
      {"patch chain", true, true, false},
      {"full update", true, false, false},
      {"fresh install", false, false, false},
      {"fresh install in place", false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChainHarness h;
    if (c.installed) h.install(9);
    if (!c.record) fs::remove(h.game / "version.ini");
    h.in_place = c.in_place;
    patchcore::Result<patchcore::Version> r;
    {
      // Created after the setup, so the writes made by install() come before the recording. The
      // result is declared outside the block because it is checked after the recorder is gone.
      kel::test::SyncRecorder recorder(h.game);
      r = patchcore::run_update(h.context());
      kel::test::expect_durable_job(recorder);
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dir_files(h.game), h.r12);
  }
}

TEST(RunUpdate, UpToDateOrNewerWritesNothing) {
  // 13 is above the newest published release, 12. The engine must neither go back to 12 nor touch
  // the record, and it returns the installed number.
  for (std::uint32_t installed : {12u, 13u}) {
    SCOPED_TRACE(installed);
    ChainHarness h;
    // The files are those of release 12 in both rounds. Only the record is then rewritten with the
    // number under test.
    h.install(12);
    (void)patchcore::write_version_ini(h.game, {1, 0, installed}, installed);
    auto r = patchcore::run_update(h.context());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->patch, installed);
    for (const std::string& req : h.remote->requests()) EXPECT_FALSE(req.starts_with("releases/")) << req;
    EXPECT_EQ(recorded_release(h.game), "1.0." + std::to_string(installed) + "/" + std::to_string(installed));
  }
}

TEST(RunUpdate, GameRunningAtStartTouchesNothing) {
  ChainHarness h;
  h.install(9);
  h.game_running = true;
  auto r = patchcore::run_update(h.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::GameRunning);
  // Neither a cache folder nor a request exists, so the question whether the game runs has to come
  // before both.
  EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
  EXPECT_TRUE(h.remote->requests().empty());
}

TEST(RunUpdate, GameStartedDuringDownloadStopsBeforeAnyChange) {
  ChainHarness h;
  h.install(9);
  auto ctx = h.context();
  int asked = 0;
  // The first answer is no, and the later ones are yes. The check at the start therefore passes,
  // and the run has to ask again before it changes the game.
  ctx.is_game_running = [&] { return ++asked > 1; };
  auto r = patchcore::run_update(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::GameRunning);
  EXPECT_EQ(dir_files(h.game), h.r9);
  EXPECT_EQ(recorded_release(h.game), "1.0.9/9");
}

TEST(RunUpdate, PackageWithForeignFileFailsBeforeChangingTheGame) {
  ChainHarness h;
  h.install(9);
  // Replace release 10's package with one that also carries a stray file.
  kel::test::write_zip(h.tree.root() / "zips/patch-10.zip", {{"data/a.bin", h.r10["data/a.bin"]}, {"stray.bin", "s"}});
  std::string bytes = read_file(h.tree.root() / "zips/patch-10.zip");
  // The release document is signed again with the size and hash of the new package. Without that
  // the download itself would be refused, and the test would never reach the comparison of the
  // package's content with the release.
  h.tree.write_signed("releases/10.json",
                      patchcore::json::dump(patchcore::Release{10, {1, 0, 10}, "d", "", patchcore::ZipRef{"patch-10.zip", bytes.size(), kel::test::sha256_hex(bytes)}, {}}.to_json()));
  auto r = patchcore::run_update(h.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::HashMismatch);
  EXPECT_EQ(r.error().detail(), "stray.bin");
  EXPECT_EQ(dir_files(h.game), h.r9);
}

TEST(RunUpdate, IncompleteChainOrMissingManifestFallsBackToFull) {
  struct Case {
    const char* name;
    std::function<void(ChainHarness&)> damage;
  };
  const Case cases[] = {
      {"package misses a changed file",
       [](ChainHarness& h) {
         // The package holds nothing but a folder entry, so "x/y.txt", which release 11 changes,
         // is missing from it. The size and hash in the newly signed document match this package,
         // so the download passes and the gap shows only in the content.
         kel::test::write_zip(h.tree.root() / "zips/patch-11.zip", {{"empty/", "", false, false, true}});
         std::string bytes = read_file(h.tree.root() / "zips/patch-11.zip");
         patchcore::Release r11{11, {1, 0, 11}, "d", "", patchcore::ZipRef{"patch-11.zip", bytes.size(), kel::test::sha256_hex(bytes)}, {"old.dat"}};
         h.tree.write_signed("releases/11.json", patchcore::json::dump(r11.to_json()));
       }},
      {"installed manifest missing", [](ChainHarness& h) { fs::remove(h.tree.root() / "manifests/9.json"); }},
      {"middle release missing", [](ChainHarness& h) { fs::remove(h.tree.root() / "releases/11.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainHarness h;
    h.install(9);
    write_file(h.game / "data/a.bin", "damaged");  // only a full update repairs this
    // The damage comes after install(9), so the game folder is set up while the published tree is
    // still complete.
    c.damage(h);
    auto r = patchcore::run_update(h.context());
    ASSERT_TRUE(r) << r.error().message();
    Files expected = h.r12;
    EXPECT_EQ(dir_files(h.game), expected);
    EXPECT_EQ(recorded_release(h.game), "1.0.12/12");
    EXPECT_FALSE(fs::exists(h.game / "launcher_cache"));
  }
}

TEST(RunUpdate, FullUpdateAppliesDeletionsUnlessAReleaseIsMissing) {
  Files r1{{"keep.bin", "k"}, {"gone.bin", "g"}, {"player.cfg", "p"}};
  for (bool missing_release : {false, true}) {
    SCOPED_TRACE(missing_release);
    EngineHarness h;
    h.ignore = patchcore::IgnoreRules::parse("*.cfg");
    // Three deletions that must not remove anything: a file the ignore rules protect, a folder
    // with a file in it, and a name that never existed. None of them may make the run fail.
    h.tree.extra_deleted[3] = {"player.cfg", "a/dir", "never.bin"};
    // The last argument false publishes without a patch package, which leaves the engine only the
    // full route.
    h.tree.publish(1, r1, false);
    h.tree.publish(2, {{"keep.bin", "k"}, {"gone.bin", "g"}, {"player.cfg", "p"}}, false);
    h.tree.publish(3, {{"keep.bin", "k2"}}, false);
    h.install(1);
    write_file(h.game / "a/dir/inside", "i");
    // Without release 2's document the deletions between 1 and 3 are not fully known. The run
    // still succeeds but then deletes nothing, so "gone.bin" stays even though the document of
    // release 3 is there.
    if (missing_release) fs::remove(h.tree.root() / "releases/2.json");
    auto r = patchcore::run_update(h.context());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(h.game / "keep.bin"), "k2");
    EXPECT_EQ(fs::exists(h.game / "gone.bin"), missing_release);
    EXPECT_EQ(read_file(h.game / "player.cfg"), "p");  // ignored: never deleted
    EXPECT_TRUE(fs::exists(h.game / "a/dir/inside"));
    EXPECT_EQ(recorded_release(h.game), "1.0.3/3");
  }
}

TEST(RunUpdate, FullUpdateWithEverythingInPlaceStillChecksAndRecords) {
  EngineHarness h;
  h.tree.publish(1, {{"a", "1"}}, false);
  h.tree.publish(2, {{"a", "1"}}, false);
  h.install(1);
  // Both releases hold the same single file, so there is nothing to move. A limit of 0 must stop
  // the run all the same, and before release 2 is recorded.
  h.fail_after = 0;
  auto injected = patchcore::run_update(h.context());
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().kind(), PatchError::Kind::Injected);
  EXPECT_EQ(recorded_release(h.game), "1.0.1/1");
  h.fail_after.reset();
  ASSERT_TRUE(patchcore::run_update(h.context()));
  EXPECT_EQ(recorded_release(h.game), "1.0.2/2");
  // The second run recorded release 2 without replacing a file, because the content in place
  // already matched.
  EXPECT_TRUE(reports_of<Progress::Applying>(h.reports).empty());
}

TEST(RunUpdate, BeforeReplaceRefusalKeepsRemainingFiles) {
  ChainHarness h;
  h.install(9);
  // Release 10 changes only "data/a.bin", which is let through, so 10 is applied and recorded. The
  // refusal then meets "x/y.txt" in release 11: that file keeps its old content, the record stays
  // at 10, and release 12 with "new/n.bin" is never started.
  h.before_replace = [](std::string_view rel) -> patchcore::Result<void> {
    if (rel == "x/y.txt") return std::unexpected(PatchError::other("recusado"));
    return {};
  };
  auto r = patchcore::run_update(h.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "recusado");
  EXPECT_EQ(read_file(h.game / "x/y.txt"), "y9");
  EXPECT_EQ(recorded_release(h.game), "1.0.10/10");
  EXPECT_FALSE(fs::exists(h.game / "new/n.bin"));
}

// A stop asked for while the run downloads ends it before the game changes;
// what it downloaded stays for the next run, which fetches nothing twice.
TEST(RunUpdateStop, DuringTheDownloadEndsCancelledAndTheNextRunFetchesNothingTwice) {
  struct Case {
    const char* name;
    bool chain;  // release 9 installed, patch packages; else a fresh install from objects
  };
  for (const Case c : {Case{"patch chain", true}, Case{"fresh install", false}}) {
    SCOPED_TRACE(c.name);
    ChainHarness h;
    if (c.chain) h.install(9);
    const Files before = dir_files(h.game, false);
    auto token = std::make_shared<patchcore::CancelToken>();
    auto ctx = h.context();
    ctx.cancel = token;
    // This callback takes the place of the harness's own, so it has to store the reports itself
    // for the checks below. It asks for a stop at each download report, and each request must be
    // accepted, repeated ones included.
    ctx.progress = [&](const Progress& p) {
      h.reports.push_back(p);
      if (std::holds_alternative<Progress::Downloading>(p.value)) {
        EXPECT_TRUE(token->request());
      }
    };
    auto stopped = patchcore::run_update(ctx);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), PatchError::Kind::Cancelled) << stopped.error().message();
    EXPECT_EQ(stopped.error().message(), "interrompido a pedido");
    EXPECT_EQ(dir_files(h.game, false), before);
    EXPECT_TRUE(reports_of<Progress::Applying>(h.reports).empty());

    // The token was set only on ctx, so this new context does not carry the earlier request and
    // the run can finish.
    auto finished = patchcore::run_update(h.context());
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(dir_files(h.game), h.r12);
    EXPECT_EQ(recorded_release(h.game), "1.0.12/12");
    // The counts cover both runs. Only packages and objects are counted, since the small signed
    // documents may be read again by the second run. The check that the map is not empty keeps the
    // loop below from passing without having looked at anything.
    std::map<std::string, int> downloads;
    for (const std::string& rel : h.remote->requests()) {
      if (rel.starts_with("zips/") || rel.starts_with("objects/")) ++downloads[rel];
    }
    EXPECT_FALSE(downloads.empty());
    for (const auto& [rel, count] : downloads) EXPECT_EQ(count, 1) << rel;
  }
}

// Once the game folder is being changed a stop is refused: the change is never
// left halfway, and the run ends as if nobody had asked.
TEST(RunUpdateStop, AskedWhileTheGameChangesIsRefusedAndTheRunFinishes) {
  ChainHarness h;
  h.install(9);
  auto token = std::make_shared<patchcore::CancelToken>();
  std::vector<bool> answers;
  // Called just before a file is replaced, thus at a moment when the change of the game has begun.
  // request() must answer false here.
  h.before_replace = [&](std::string_view) -> patchcore::Result<void> {
    answers.push_back(token->request());
    return {};
  };
  auto ctx = h.context();
  ctx.cancel = token;
  auto r = patchcore::run_update(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dir_files(h.game), h.r12);
  // Without this check the loop below would also pass if the callback had never been called.
  ASSERT_FALSE(answers.empty());
  for (bool accepted : answers) EXPECT_FALSE(accepted);
  // A refused request leaves no trace in the token, so code that looks at it later does not take
  // the finished run for a cancelled one.
  EXPECT_FALSE(token->requested());
}

}  // namespace

namespace {

// A folder outside the game with the content a planted link points at; the
// test checks it is left exactly as it was.
struct Outside {
  fs::path root;
  Files before;
  explicit Outside(const fs::path& at) : root(at) {
    // The names repeat those used inside the game folder. A write to "data/a.bin" that followed a
    // linked "data" would land on this very file and change its content.
    write_file(root / "data/a.bin", "theirs a");
    write_file(root / "victim.dat", "theirs victim");
    write_file(root / "version.ini.tmp", "theirs tmp");
    write_file(root / "staging/keep", "theirs staging");
    // Taken once the files are written, so comparing it with now() shows changed content as well
    // as added or removed names.
    before = dir_files(root, false);
  }
  Files now() const { return dir_files(root, false); }
};

}  // namespace

// Links planted in the game folder never take a write or a deletion outside
// it: linked folders and files are replaced by the engine's own, and a delete
// that passes through a linked folder removes nothing.
TEST(RunUpdate, PlantedLinksNeverTakeWritesOrDeletionsOutsideTheGame) {
  for (bool patch_chain : {true, false}) {
    SCOPED_TRACE(patch_chain ? "patch chain" : "full");
    EngineHarness h;
    Outside outside(h.dir / "outside");
    // Release 2 drops this file, and the game's "linked" folder will point at the outside folder,
    // which has a "victim.dat" of its own. A deletion that followed the link would remove that
    // one.
    h.tree.extra_deleted[2] = {"linked/victim.dat"};
    h.tree.publish(1, {{"data/a.bin", "a1"}, {"top.bin", "t1"}, {"linked/victim.dat", "v"}}, true);
    h.tree.publish(2, {{"data/a.bin", "a2"}, {"top.bin", "t2"}}, patch_chain);
    h.install(1);
    fs::remove_all(h.game / "data");
    fs::create_directory_symlink(outside.root / "data", h.game / "data");
    fs::remove(h.game / "top.bin");
    fs::create_symlink(outside.root / "victim.dat", h.game / "top.bin");
    fs::remove_all(h.game / "linked");
    fs::create_directory_symlink(outside.root, h.game / "linked");
    // A link under the temporary name of the record: opening that name for writing and following
    // the link would overwrite the file outside.
    fs::create_symlink(outside.root / "version.ini.tmp", h.game / "version.ini.tmp");

    auto r = patchcore::run_update(h.context());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(outside.now(), outside.before);
    EXPECT_FALSE(fs::is_symlink(h.game / "data"));
    EXPECT_EQ(read_file(h.game / "data/a.bin"), "a2");
    EXPECT_FALSE(fs::is_symlink(h.game / "top.bin"));
    EXPECT_EQ(read_file(h.game / "top.bin"), "t2");
    EXPECT_EQ(recorded_release(h.game), "1.0.2/2");
    // symlink_status looks at the name itself. A plain exists() follows links and would report a
    // leftover link with a missing target as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.game / "version.ini.tmp")));
  }
}

// A folder of the game replaced by a link to a copy of it elsewhere: whatever
// the route, the link becomes a real folder holding every file of the
// release, those the release left unchanged included (placing one file there
// replaces the link, so a route that only brought changed files would leave
// the rest missing while reporting success), and nothing outside changes.
TEST(RunUpdate, ALinkedFolderEndsAsARealFolderWithEveryFileOfTheRelease) {
  enum class Route { PatchChain, Full, Repair };
  const std::pair<Route, const char*> kRoutes[] = {
      {Route::PatchChain, "patch chain"}, {Route::Full, "full"}, {Route::Repair, "repair"}};
  const Files one = {{"scripts/a.lua", "a1"}, {"scripts/same.lua", "same"}, {"scripts/deep/b.lua", "b"},
                     {"top.bin", "t1"}};
  // Only "scripts/a.lua" and "top.bin" differ from release 1. The other two files are the ones a
  // patch route has no reason to bring.
  const Files two = {{"scripts/a.lua", "a2"}, {"scripts/same.lua", "same"}, {"scripts/deep/b.lua", "b"},
                     {"top.bin", "t2"}};
  for (const auto& [route, name] : kRoutes) {
    SCOPED_TRACE(name);
    EngineHarness h;
    h.tree.publish(1, one, true);
    h.tree.publish(2, two, route != Route::Full);
    // The repair starts with the newest release already installed, so the linked folder is the
    // only thing it has to put right.
    h.install(route == Route::Repair ? 2 : 1);
    // The content is moved, not altered, so through the link every file still reads as the release
    // says. An engine that only compared content and followed links would find nothing to do.
    fs::rename(h.game / "scripts", h.dir / "elsewhere");
    fs::create_directory_symlink(h.dir / "elsewhere", h.game / "scripts");
    const Files outside_before = dir_files(h.dir / "elsewhere");

    std::optional<patchcore::PatchError> failed;
    if (route == Route::Repair) {
      // The result lives only inside its own if, so the error is copied out for the common check
      // below.
      if (auto r = patchcore::verify_and_repair(h.context()); !r) failed = r.error();
    } else if (auto r = patchcore::run_update(h.context()); !r) {
      failed = r.error();
    }
    ASSERT_FALSE(failed) << failed->message();
    EXPECT_FALSE(fs::is_symlink(h.game / "scripts"));
    EXPECT_EQ(dir_files(h.game), two);
    EXPECT_EQ(recorded_release(h.game), "1.0.2/2");
    EXPECT_EQ(dir_files(h.dir / "elsewhere"), outside_before);
  }
}

// The engine clears and writes its cache folders: a linked one is refused
// before anything is cleared, written or downloaded.
TEST(RunUpdate, LinkedCacheFoldersAreRefused) {
  for (const char* linked :
       {"launcher_cache", "launcher_cache/staging", "launcher_cache/download", "launcher_cache/resume"}) {
    SCOPED_TRACE(linked);
    EngineHarness h;
    Outside outside(h.dir / "outside");
    h.tree.publish(1, {{"a.bin", "a"}}, true);
    // Only the folders above the link are made real, so each round has exactly one link, at the
    // level under test.
    fs::create_directories((h.game / linked).parent_path());
    // The target holds the file "keep". Clearing the cache through the link would delete it, and
    // the comparison with outside.before would fail.
    fs::create_directory_symlink(outside.root / "staging", h.game / linked);
    const std::string expected = std::string("caminho inseguro: ") + linked;
    auto updated = patchcore::run_update(h.context());
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), expected);
    auto verified = patchcore::verify_and_repair(h.context());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), expected);
    EXPECT_EQ(outside.now(), outside.before);
    EXPECT_FALSE(fs::exists(h.game / "a.bin"));
    EXPECT_EQ(h.remote->requests().size(), 0u);
  }
}

// A release number that "version.ini" cannot hold would be installed and then
// read back as nothing installed, so every later run would hash everything.
TEST(RunUpdate, ReleaseNumberAboveTheRecordableRangeIsRefused) {
  EngineHarness h;
  h.tree.publish(1, {{"a.bin", "a"}}, true);
  // The largest number that can be recorded is 2147483647. One more, 2147483648, still fits
  // std::uint32_t, so the document can carry it and the engine has to refuse it by its own check.
  const std::uint32_t kTooHigh = patchcore::kMaxRecordedCliver + 1u;
  // No manifest with this number is published. The expected message therefore also shows that the
  // number is checked before the manifest is needed.
  h.tree.write_signed("latest.json", R"({"version":"1.0.1","cliver":)" + std::to_string(kTooHigh) +
                                          R"(,"date":"2026-12-01","manifest":"manifests/)" + std::to_string(kTooHigh) +
                                          R"(.json"})");
  auto r = patchcore::run_update(h.context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cliver 2147483648 acima de 2147483647");
  EXPECT_FALSE(fs::exists(h.game / "a.bin"));
}
