// Interrupted updates: a run stopped after any number of moved files, or a real
// kelpatch process killed at a random moment, must leave a game directory that
// the next run brings exactly to the newest release, with no file under its
// final name that is not a verified release file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "patchcore/game_layout.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/update/apply.hpp"
#include "patchcore/update/doc_cache.hpp"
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
using kel::test::recorded_release;
using kel::test::TempDir;
using kel::test::write_file;

// Four small releases: changes, an addition, a deletion and a file brought back.
std::map<std::uint32_t, GameFiles> make_releases() {
  GameFiles r1{{"big.pak", random_bytes(200000, 11)}, {"a.bin", random_bytes(9000, 12)}, {"b/c.bin", "c1"},
               {"old.dat", "old"},                   {"d/e/f.txt", "f1"},                {"g.bin", random_bytes(5000, 13)}};
  GameFiles r2 = r1;
  r2["a.bin"] = random_bytes(9000, 14);
  r2["b/c.bin"] = "c2";
  GameFiles r3 = r2;
  r3.erase("old.dat");
  r3["new/n.bin"] = random_bytes(7000, 15);
  GameFiles r4 = r3;
  r4["old.dat"] = "back";
  r4["d/e/f.txt"] = "f4";
  r4["g.bin"] = random_bytes(5000, 16);
  return {{1, r1}, {2, r2}, {3, r3}, {4, r4}};
}

struct CrashTest : ::testing::Test {
  std::map<std::uint32_t, GameFiles> releases = make_releases();
  PublishedServer server;
  patchcore::IgnoreRules ignore = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  patchcore::VerifyingKey key;

  void SetUp() override {
    for (std::uint32_t n = 1; n <= 4; ++n) server.publish(n, releases[n]);
    key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
  }

  // Every file under a final name is some release's verified content for that
  // path; only "version.ini", its temporary and the cache are the engine's own.
  void expect_only_release_files(const fs::path& game) {
    for (const auto& [rel, content] : dir_files(game)) {
      if (rel == "version.ini.tmp" || rel.starts_with("launcher_cache/")) continue;
      bool known = false;
      for (const auto& [n, files] : releases) {
        auto it = files.find(rel);
        known |= it != files.end() && it->second == content;
      }
      EXPECT_TRUE(known) << rel;
    }
  }

  void expect_latest(const fs::path& game) {
    EXPECT_EQ(dir_files(game), releases[4]);
    EXPECT_EQ(recorded_release(game), "1.0.4/4");
    // A clean run that finds the update already done (the kill came after it
    // was recorded) keeps the newest manifest for the next start; nothing else
    // of the cache survives a successful run.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(game / "launcher_cache", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory()) continue;
      EXPECT_EQ(it->path(), game / patchcore::KeptManifests::rel_path(4));
    }
  }

  patchcore::Result<patchcore::Version> update(const fs::path& game, std::optional<std::uint64_t> fail_after,
                                               std::uint64_t* moved = nullptr) {
    patchcore::UpdateContext ctx = server.context(game, key, ignore);
    ctx.fail_after = fail_after;
    ctx.progress = [moved](const patchcore::Progress& p) {
      if (auto* a = std::get_if<patchcore::Progress::Applying>(&p.value); a && moved) *moved = a->done;
    };
    return patchcore::run_update(ctx);
  }

  // The starting states: a patch chain from release 1, and a full update of an
  // installation whose record is missing.
  void prepare(const fs::path& game, bool chain) {
    fs::remove_all(game);
    for (const auto& [rel, content] : releases[1]) write_file(game / rel, content);
    if (chain) {
      ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, 1}, 1));
    } else {
      fs::remove(game / "a.bin");
    }
  }
};

TEST_F(CrashTest, StopAfterEveryMoveThenCleanRun) {
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "patch chain" : "full update");
    TempDir dir;
    std::uint64_t moves = 0;
    prepare(dir / "count", chain);
    ASSERT_TRUE(update(dir / "count", std::nullopt, &moves));
    ASSERT_GT(moves, 2u);
    for (std::uint64_t n = 0; n <= moves; ++n) {
      SCOPED_TRACE(n);
      fs::path game = dir / ("game" + std::to_string(n));
      prepare(game, chain);
      auto stopped = update(game, n);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().kind(), patchcore::PatchError::Kind::Injected);
      // Only the verified downloads stay, for the next run to use.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(game / "launcher_cache", ec)) {
        EXPECT_EQ(entry.path().filename(), "resume");
      }
      expect_only_release_files(game);
      auto clean = update(game, std::nullopt);
      ASSERT_TRUE(clean) << clean.error().message();
      expect_latest(game);
    }
  }
}

TEST_F(CrashTest, KilledProcessAtRandomMomentsThenCleanRun) {
  TempDir dir;
  // How long one run takes here decides the window the kills are spread over:
  // the quicker of two runs (the first one pays for cold caches). The machine's
  // load changes while the test runs, so a kill that comes after the process
  // ended halves the window, and the rounds go on until enough kills landed
  // mid-run: what is checked never depends on how fast the machine is.
  long window_us = std::numeric_limits<long>::max();
  for (int i = 0; i < 2; ++i) {
    prepare(dir / "timing", true);
    auto start = std::chrono::steady_clock::now();
    auto timing = server.run("update", dir / "timing");
    ASSERT_EQ(timing.exit_code, 0) << timing.err;
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    window_us = std::min<long>(window_us, took);
  }

  std::mt19937 rng(20261217);
  constexpr int kRuns = 20;
  constexpr int kMidRunKills = kRuns / 4;
  int killed_mid_run = 0;
  for (int i = 0; i < 2 * kRuns && (i < kRuns || killed_mid_run < kMidRunKills); ++i) {
    SCOPED_TRACE(i);
    bool chain = i % 2 == 0;
    fs::path game = dir / "game";
    prepare(game, chain);
    pid_t pid = kel::test::spawn_quiet(server.engine_args("update", game));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, window_us)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++killed_mid_run;
    } else {
      window_us = std::max<long>(window_us / 2, 1);
    }
    expect_only_release_files(game);
    auto clean = server.run("update", game);
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    expect_latest(game);
  }
  EXPECT_GE(killed_mid_run, kMidRunKills);
}

}  // namespace
