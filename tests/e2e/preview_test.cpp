// What an update will do, known before it starts: the preview matches what
// the run then does, the run refuses a disk too small before changing anything,
// and `kelpatch plan` prints the same for operators and scripts.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include "patchcore/game_layout.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/update/apply.hpp"
#include "patchcore/update/preview.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/test_remote.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::GameFiles;
using kel::test::PublishedServer;
using kel::test::random_bytes;
using kel::test::TempDir;
using kel::test::write_file;
using patchcore::UpdatePreview;
using Route = patchcore::UpdatePreview::Route;

constexpr std::size_t kMiB = 1024 * 1024;

// Three releases: the chain 1 -> 3 changes, adds and deletes a little next
// to 2 MiB of unchanged data.
std::map<std::uint32_t, GameFiles> make_releases() {
  GameFiles r1{{"base.pak", random_bytes(2 * kMiB, 1)}, {"a.bin", random_bytes(20000, 2)}, {"old.dat", "old"},
               {"b.txt", "b1"}};
  // Going from release 1 to 3 therefore writes a.bin, b.txt and new/n.bin and removes old.dat,
  // while base.pak stays the same throughout. Each release starts as a copy of the one before.
  GameFiles r2 = r1;
  r2["a.bin"] = random_bytes(20000, 3);
  r2["new/n.bin"] = random_bytes(30000, 4);
  GameFiles r3 = r2;
  r3.erase("old.dat");
  r3["b.txt"] = "b3";
  return {{1, r1}, {2, r2}, {3, r3}};
}

enum class Start { Chain, Full, UpToDate };

// The hooks built by context() report into `announced` and `download_total`, which tests clear
// between runs. An empty `free_space` means that no substitute reader is injected.
struct PreviewTest : ::testing::Test {
  std::map<std::uint32_t, GameFiles> releases = make_releases();
  PublishedServer server;
  patchcore::IgnoreRules ignore = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  patchcore::VerifyingKey key;
  std::vector<UpdatePreview> announced;
  std::uint64_t download_total = 0;
  std::function<patchcore::Result<std::uint64_t>(const fs::path&)> free_space;

  void SetUp() override {
    // Published in ascending order, as operators would, so that each release follows the one it
    // was derived from.
    for (std::uint32_t n = 1; n <= 3; ++n) server.publish(n, releases[n]);
    key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
  }

  // `free_space` is copied when this is called, so a test has to set it first. The other hooks
  // hold `this` and must not outlive the fixture.
  patchcore::UpdateContext context(const fs::path& game) {
    patchcore::UpdateContext ctx = server.context(game, key, ignore);
    ctx.progress = [this](const patchcore::Progress& p) {
      // Other kinds of progress are ignored, and each download event overwrites the total, so the
      // last one reported remains.
      if (auto* d = std::get_if<patchcore::Progress::Downloading>(&p.value)) download_total = d->total;
    };
    ctx.free_space = free_space;
    ctx.planned = [this](const UpdatePreview& p) { announced.push_back(p); };
    return ctx;
  }

  // A chain from release 1; a full update of release 1 files whose record is
  // missing and one of which is damaged; release 3 already installed.
  void prepare(const fs::path& game, Start start) {
    // Clears any earlier install, so a leftover version.ini can't turn a full update into a chain.
    fs::remove_all(game);
    const GameFiles& files = releases[start == Start::UpToDate ? 3 : 1];
    for (const auto& [rel, content] : files) write_file(game / rel, content);
    if (start == Start::Chain) {
      // The record is what makes a chain possible: it says release 1 is installed, so releases 2
      // and 3 are the ones to apply.
      ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, 1}, 1));
    } else if (start == Start::Full) {
      // No version.ini is written in this case, and a.bin no longer matches any release.
      write_file(game / "a.bin", "damaged");
    } else {
      ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, 3}, 3));
    }
  }

  // Counts only packages and objects. Release documents and manifests are served from other paths,
  // so a preview may fetch those without changing this sum.
  std::uint64_t package_bytes() {
    return server.http().bytes_sent("/zips/") + server.http().bytes_sent("/objects/");
  }
};

// Compares field by field with EXPECT, so one run shows every field that differs.
void expect_same(const UpdatePreview& a, const UpdatePreview& b) {
  EXPECT_EQ(a.route, b.route);
  EXPECT_EQ(a.releases, b.releases);
  EXPECT_EQ(a.download_bytes, b.download_bytes);
  EXPECT_EQ(a.cached_bytes, b.cached_bytes);
  EXPECT_EQ(a.write, b.write);
  EXPECT_EQ(a.remove, b.remove);
  EXPECT_EQ(a.peak_bytes, b.peak_bytes);
  EXPECT_EQ(a.reason, b.reason);
}

TEST_F(PreviewTest, PreviewIsWhatTheUpdateThenDoes) {
  struct Case {
    const char* name;
    Start start;
    Route route;
    std::vector<std::uint32_t> chain;
  };
  // `chain` lists the releases in the order they are applied: from release 1, first 2 and then 3.
  // The other two routes apply no patches and expect it empty.
  const Case cases[] = {
      {"patch chain", Start::Chain, Route::Patches, {2, 3}},
      {"full update", Start::Full, Route::Full, {}},
      {"up to date", Start::UpToDate, Route::UpToDate, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path game = dir / "game";
    prepare(game, c.start);
    const GameFiles before = dir_files(game);
    announced.clear();
    download_total = 0;
    server.http().reset_records();
    // One server serves all the cases, so traffic is measured as the difference from this starting
    // value.
    const std::uint64_t sent_before = package_bytes();

    auto preview = patchcore::preview_update(context(game));
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->route, c.route);
    EXPECT_EQ(preview->releases, c.chain);
    EXPECT_FALSE(preview->reason.empty());
    EXPECT_EQ(dir_files(game), before) << "a preview writes nothing";
    // Checked separately because dir_files() maps files to contents and would not show an empty
    // directory.
    EXPECT_FALSE(fs::exists(game / "launcher_cache"));
    EXPECT_EQ(package_bytes(), sent_before) << "a preview downloads no package or file";
    // Only a real run calls the `planned` hook; a preview hands its result back to the caller
    // instead.
    EXPECT_TRUE(announced.empty());

    auto updated = patchcore::run_update(context(game));
    ASSERT_TRUE(updated) << updated.error().message();
    GameFiles expected = releases[3];
    // Without a record of what was installed, no release's deletions apply.
    if (c.start == Start::Full) expected["old.dat"] = "old";
    EXPECT_EQ(dir_files(game), expected);
    // The run announces its plan exactly once, even when there is nothing to do, and it has to
    // match the preview made beforehand.
    ASSERT_EQ(announced.size(), 1u);
    expect_same(announced[0], *preview);
    // With no download event the total stays at the 0 set above, so the preview must then promise
    // 0 bytes too.
    EXPECT_EQ(download_total, preview->download_bytes);
    if (c.route == Route::Patches) {
      EXPECT_EQ(package_bytes() - sent_before, preview->download_bytes);
    }

    // The real changes are worked out from the folder before and after. The chain gives a.bin,
    // b.txt and new/n.bin written and old.dat removed; the full update writes the same three and
    // removes nothing; up to date leaves both lists empty. The preview must list the paths in the
    // same order as this walk.
    const GameFiles after = dir_files(game);
    std::vector<std::string> written, removed;
    for (const auto& [rel, content] : after) {
      auto it = before.find(rel);
      if (it == before.end() || it->second != content) written.push_back(rel);
    }
    for (const auto& [rel, content] : before) {
      if (!after.contains(rel)) removed.push_back(rel);
    }
    EXPECT_EQ(preview->write, written);
    EXPECT_EQ(preview->remove, removed);
    // Both sides are booleans: disk space is needed exactly when at least one file is written.
    EXPECT_EQ(preview->peak_bytes > 0, !written.empty());
  }
}

TEST_F(PreviewTest, DiskTooSmallIsRefusedBeforeAnyChangeAndJustEnoughPasses) {
  for (Start start : {Start::Chain, Start::Full}) {
    SCOPED_TRACE(start == Start::Chain ? "patch chain" : "full update");
    TempDir dir;
    const fs::path game = dir / "game";
    prepare(game, start);
    const GameFiles before = dir_files(game);
    auto preview = patchcore::preview_update(context(game));
    ASSERT_TRUE(preview) << preview.error().message();
    ASSERT_GT(preview->peak_bytes, 0u);
    // The run asks for the peak plus a margin computed from it, so the limit tested below is this
    // sum and not the peak alone.
    const std::uint64_t needed = preview->peak_bytes + patchcore::disk_margin(preview->peak_bytes);

    std::vector<fs::path> asked;
    // One byte short, the closest value that must still be refused.
    std::uint64_t free = needed - 1;
    // `free` is captured by reference, so changing it later changes the answer without installing
    // a new hook.
    free_space = [&](const fs::path& p) -> patchcore::Result<std::uint64_t> {
      asked.push_back(p);
      return free;
    };
    const std::uint64_t sent_before = package_bytes();
    auto refused = patchcore::run_update(context(game));
    ASSERT_FALSE(refused);
    const auto* io = refused.error().io_error();
    ASSERT_NE(io, nullptr) << refused.error().message();
    EXPECT_EQ(io->kind(), patchcore::IoKind::StorageFull);
    EXPECT_EQ(refused.error().detail(), "sem espaco em disco: necessarios " + std::to_string(needed) +
                                            " bytes, livres " + std::to_string(needed - 1) + " bytes");
    // The disk is asked about once, and for the game folder itself.
    EXPECT_EQ(asked, std::vector<fs::path>{game});
    EXPECT_EQ(dir_files(game), before);
    EXPECT_FALSE(fs::exists(game / "launcher_cache")) << "nothing written";
    EXPECT_EQ(package_bytes(), sent_before) << "nothing downloaded";

    // The limit is inclusive: exactly the needed amount is enough.
    free = needed;
    auto passed = patchcore::run_update(context(game));
    ASSERT_TRUE(passed) << passed.error().message();
    // Only release 3 has "b3" in this file, so finding it shows that the update went all the way.
    EXPECT_EQ(dir_files(game).at("b.txt"), "b3");
    // The hook refers to `asked` and `free`, which end with this iteration, and the next one calls
    // context() before setting a new hook.
    free_space = {};
  }
}

TEST_F(PreviewTest, KelpatchPlanPrintsThePreview) {
  TempDir dir;
  const fs::path game = dir / "game";
  prepare(game, Start::Chain);
  // The library's own preview of the same folder is the reference for the command's output, so the
  // byte counts needn't be written out here.
  auto expected = patchcore::preview_update(context(game));
  ASSERT_TRUE(expected);

  auto json_run = server.run("plan", game, {"--json"});
  ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
  auto json = nlohmann::json::parse(json_run.out);
  EXPECT_EQ(json["route"], "patches");
  EXPECT_EQ(json["installed"], 1);
  EXPECT_EQ(json["latest"], 3);
  EXPECT_EQ(json["releases"], (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(json["download_bytes"], expected->download_bytes);
  EXPECT_EQ(json["write"], expected->write);
  EXPECT_EQ(json["delete"], expected->remove);
  EXPECT_EQ(json["peak_bytes"], expected->peak_bytes);
  EXPECT_EQ(json["needed_bytes"], expected->peak_bytes + patchcore::disk_margin(expected->peak_bytes));
  EXPECT_EQ(json["reason"], expected->reason);
  // No reader is injected into the command, so this depends on the temp folder's disk having room
  // for the update.
  EXPECT_TRUE(json["fits"].get<bool>());

  auto text = server.run("plan", game);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("rota: patches (releases 2, 3)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("apagar: 1 arquivo\n  old.dat\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("motivo: " + expected->reason + "\n"), std::string::npos) << text.out;
  // Off a terminal the report is the whole output: no progress lines.
  EXPECT_EQ(text.err, "");

  // The summary keeps the counts and the first paths of each list.
  auto summary = server.run("plan", game, {"--summary", "--json"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  auto counted = nlohmann::json::parse(summary.out);
  // The summary replaces the `write` and `delete` lists with counts, so the full list has to be
  // absent as well.
  EXPECT_EQ(counted["write_count"], expected->write.size());
  EXPECT_EQ(counted["delete_count"], expected->remove.size());
  EXPECT_FALSE(counted.contains("write"));
  // version.ini is in the folder but not in releases[1], so this also relies on dir_files()
  // leaving it out.
  EXPECT_EQ(dir_files(game), releases[1]) << "kelpatch plan changes nothing";
  EXPECT_FALSE(fs::exists(game / "launcher_cache"));
}

// A tmpfs of a chosen size mounted for the test's life.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // Mounting needs privileges the test may not have. Failure is only remembered here, so that
    // the test can skip and the destructor leaves the folder alone.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    // A detached unmount succeeds even if something still has a file open on the disk.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    // A remount changes the size limit in place and keeps the files already on the disk.
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(PreviewTest, KelpatchUpdateOnARealSmallDisk) {
  TempDir dir;
  // Declared after `dir` so that it is destroyed first: the disk is unmounted before the temp
  // folder is deleted.
  SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here; the injected reader covers the check";
  const fs::path game = dir / "disk/game";
  // Roomy at first, so that the plan can be read before the disk is cut to a size derived from it.
  // The game folder doesn't exist yet, so the plan covers a whole install.
  ASSERT_TRUE(disk.resize(64 * kMiB));
  auto plan = server.run("plan", game, {"--json"});
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  const std::uint64_t needed = nlohmann::json::parse(plan.out)["needed_bytes"].get<std::uint64_t>();
  // base.pak alone is 2 MiB and has to be written, so a smaller figure would mean the plan had
  // left it out.
  ASSERT_GT(needed, 2 * kMiB);

  // tmpfs counts in whole pages, so a disk one byte short could be rounded up to a sufficient one.
  // 64 KiB leaves a clear gap.
  ASSERT_TRUE(disk.resize(needed - 64 * 1024));
  auto refused = server.run("update", game);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Sem espaço em disco para atualizar.\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("necessarios " + std::to_string(needed) + " bytes"), std::string::npos) << refused.err;
  EXPECT_TRUE(dir_files(game).empty()) << "nothing written";
  EXPECT_FALSE(fs::exists(game / "launcher_cache"));

  // The same disk grown to exactly the planned figure has to hold the real update, which checks
  // the estimate against actual use.
  ASSERT_TRUE(disk.resize(needed));
  auto passed = server.run("update", game);
  ASSERT_EQ(passed.exit_code, 0) << passed.err;
  // Starting from an empty folder there is no old.dat to leave behind, so the result equals
  // release 3 exactly.
  EXPECT_EQ(dir_files(game), releases[3]);
}

}  // namespace
