// Interrupted updates continue where they stopped: a real kelpatch update is
// killed again and again while it downloads through a rate-limited server,
// and no run asks again for bytes an earlier one left on disk; a transfer cut
// inside a run continues from its bytes; a mirror whose file changed between
// runs still ends with the right files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "patchcore/game_layout.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "patchcore/remote/part_map.hpp"
#include "patchcore/remote/remote.hpp"
#include "patchcore/update/apply.hpp"
#include "patchcore/update/download.hpp"
#include "patchcore/update/resume.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/resume_watch.hpp"
#include "tests/support/test_remote.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::GameFiles;
using kel::test::PublishedServer;
using kel::test::random_bytes;
using kel::test::recorded_release;
using kel::test::RefetchGuard;
using kel::test::Reply;
using kel::test::TempDir;
using kel::test::Watched;
using kel::test::write_file;

constexpr std::size_t kMiB = 1024 * 1024;
// Pacing of the server in the kill tests: slow enough that the download
// outlasts every kill whatever the machine, fast enough to finish soon.
constexpr std::uint64_t kRate = kMiB;

// Kills per test; each lands after the run wrote new bytes to disk.
constexpr int kKills = 6;

// Runs kelpatch update on `game` up to kKills times, each killed (SIGKILL) a
// random moment after it wrote new bytes of `files` to disk, then once to the
// end. What must hold however the kills land: no run asks the server again
// for a byte the killed runs left on disk, and the game ends complete.
void kill_then_finish(PublishedServer& server, const fs::path& game, const std::vector<Watched>& files) {
  std::mt19937 rng(20261218);
  RefetchGuard guard(files);

  int kills = 0;
  for (; kills < kKills; ++kills) {
    const std::uint64_t before = guard.bytes_on_disk();
    pid_t pid = kel::test::spawn_quiet(server.engine_args("update", game));
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(kel::test::eventually([&] {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      return ended || guard.bytes_on_disk() > before;
    }, std::chrono::seconds(120)));
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // Every request the run sent is recorded once the server has closed its connections.
    ASSERT_TRUE(kel::test::eventually([&] { return server.http().open_connections() == 0; },
                                      std::chrono::seconds(120)));
    guard.check(server.http());
    // A run may only finish before its kill on a machine so busy that the
    // whole paced download passed while this test waited for a CPU.
    if (!WIFSIGNALED(status)) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      break;
    }
    guard.remember();
  }
  EXPECT_GE(kills, 1) << "no run was killed mid-download";
  auto last = server.run("update", game);
  EXPECT_EQ(last.exit_code, 0) << last.err;
  guard.check(server.http());

  std::uint64_t expected = 0;
  std::uint64_t sent = 0;
  for (const Watched& file : files) {
    expected += file.size;
    sent += server.http().bytes_sent(file.path);
  }
  std::printf("[ figures  ] one download %llu bytes; sent %llu bytes over %d killed runs and the last one (%+.2f%%)\n",
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(sent), kills,
              100.0 * (double(sent) - double(expected)) / double(expected));
  EXPECT_GE(sent, expected);
}

TEST(ResumeE2E, KilledPatchDownloadsNeverAskAgainForBytesOnDisk) {
  // A release whose 8 MiB change is cheap next to its 20 MiB of unchanged data.
  GameFiles r1{{"base.pak", random_bytes(20 * kMiB, 1)}, {"big.pak", random_bytes(8 * kMiB, 2)}, {"a.txt", "a1"}};
  GameFiles r2 = r1;
  r2["big.pak"] = random_bytes(8 * kMiB, 3);
  r2["a.txt"] = "a2";
  PublishedServer server;
  server.publish(1, r1);
  server.publish(2, r2);
  TempDir dir;
  const fs::path game = dir / "game";
  for (const auto& [rel, content] : r1) write_file(game / rel, content);
  ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, 1}, 1));
  const patchcore::ResumeStore area(game / "launcher_cache", true);
  std::vector<Watched> packages;
  for (const auto& entry : fs::directory_iterator(server.tree() / "zips")) {
    const std::string sha = kel::test::sha256_hex(kel::test::read_file(entry.path()));
    packages.push_back({"/zips/" + entry.path().filename().string(), entry.file_size(), area.package_download(sha),
                        area.file(sha)});
  }
  ASSERT_EQ(packages.size(), 1u);
  ASSERT_GT(patchcore::part_count(packages[0].size), 1u) << "the package comes in parallel parts";
  server.http().set_rate_limit(kRate);

  kill_then_finish(server, game, packages);
  EXPECT_EQ(dir_files(game), r2);
  EXPECT_EQ(recorded_release(game), "1.0.2/2");
  EXPECT_FALSE(fs::exists(game / "launcher_cache"));
  EXPECT_EQ(server.http().bytes_sent("/objects/"), 0u) << "the chain was used throughout";
}

TEST(ResumeE2E, KilledFullInstallNeverAsksAgainForBytesOnDisk) {
  GameFiles r1{{"big.pak", random_bytes(4 * kMiB, 4)}};
  for (int i = 0; i < 6; ++i) r1["data/f" + std::to_string(i) + ".bin"] = random_bytes(kMiB, 10 + i);
  PublishedServer server;
  server.publish(1, r1);
  TempDir dir;
  const fs::path game = dir / "game";
  const patchcore::ResumeStore area(game / "launcher_cache", true);
  const std::vector<Watched> objects = kel::test::watched_objects(server.tree(), area);
  ASSERT_EQ(objects.size(), r1.size());
  server.http().set_rate_limit(kRate);

  kill_then_finish(server, game, objects);
  EXPECT_EQ(dir_files(game), r1);
  EXPECT_FALSE(fs::exists(game / "launcher_cache"));
}

// The engine in this process against the published tree.
patchcore::Result<patchcore::Version> update(PublishedServer& server, const fs::path& game,
                                             const patchcore::VerifyingKey& key) {
  patchcore::IgnoreRules ignore = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  patchcore::UpdateContext ctx = server.context(game, key, ignore);
  return patchcore::run_update(ctx);
}

// A server with releases r1 and r2 and a game folder that r2 changes: r1
// installed when `chain` (the update takes release 2's package), else empty (a
// fresh install from objects). `path` is the server path of the file that
// brings r2's "big.pak": the package, or that file's object.
struct BigChange {
  BigChange(const GameFiles& r1, const GameFiles& r2, bool chain) {
    server.publish(1, r1);
    server.publish(2, r2);
    key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
    if (chain) {
      for (const auto& [rel, content] : r1) write_file(game / rel, content);
      EXPECT_TRUE(patchcore::write_version_ini(game, {1, 0, 1}, 1));
      path = "/zips/" + fs::directory_iterator(server.tree() / "zips")->path().filename().string();
    } else {
      const std::string sha = kel::test::sha256_hex(r2.at("big.pak"));
      path = "/objects/" + sha.substr(0, 2) + "/" + sha;
    }
  }

  PublishedServer server;
  patchcore::VerifyingKey key;
  TempDir dir;
  fs::path game = dir / "game";
  std::string path;
};

TEST(ResumeE2E, AFileThatChangedBetweenRunsIsFetchedWholeOnceMore) {
  GameFiles r1{{"base.pak", random_bytes(3 * kMiB, 21)}, {"big.pak", random_bytes(kMiB, 22)}};
  GameFiles r2 = r1;
  r2["big.pak"] = random_bytes(kMiB, 23);
  struct Case {
    const char* name;
    bool chain;  // else a fresh install from objects
  };
  for (const Case c : {Case{"patch package", true}, Case{"object", false}}) {
    SCOPED_TRACE(c.name);
    BigChange change(r1, r2, c.chain);
    auto& [server, key, dir, game, path] = change;
    const std::string right = kel::test::read_file(server.tree() / path.substr(1));
    // An earlier run got the first half of the file the mirror served then,
    // which has changed since.
    const std::string sha = c.chain ? kel::test::sha256_hex(right) : path.substr(path.rfind('/') + 1);
    const patchcore::ResumeStore store(game / "launcher_cache", true);
    const fs::path download = c.chain ? store.package_download(sha) : store.object(sha);
    const std::string before = random_bytes(right.size(), 99);
    write_file(patchcore::part_path(download), before.substr(0, right.size() / 2));

    auto updated = update(server, game, key);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(dir_files(game), r2);
    EXPECT_FALSE(fs::exists(game / "launcher_cache"));
    auto requests = server.http().requests(path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(right.size() / 2) + "-") << "continued";
    EXPECT_EQ(requests[1].header("range"), "") << "then fetched whole";
  }
}

TEST(ResumeE2E, ATransferCutInsideTheRunContinuesFromTheBytesOnDisk) {
  GameFiles r1{{"base.pak", random_bytes(20 * kMiB, 31)}, {"big.pak", random_bytes(8 * kMiB, 32)}};
  GameFiles r2 = r1;
  r2["big.pak"] = random_bytes(8 * kMiB, 33);
  struct Case {
    const char* name;
    bool chain;                 // a patch package in two parallel parts; else a fresh install's object
    bool retry_ignores_ranges;  // the mirror answers the continuing request with the whole file
  };
  const Case cases[] = {
      {"patch package", true, false},
      {"object", false, false},
      {"patch package, mirror ignores the range of the retry", true, true},
      {"object, mirror ignores the range of the retry", false, true},
  };
  // Allowed beyond one download: one server write in flight at the cut.
  constexpr std::uint64_t kMargin = 64 * 1024;
  constexpr std::size_t kCut = 3 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BigChange change(r1, r2, c.chain);
    auto& [server, key, dir, game, path] = change;
    const std::uint64_t size = fs::file_size(server.tree() / path.substr(1));
    // The first request of the file is cut mid-body; later ones are answered
    // normally (or without honouring their range).
    std::atomic<bool> cut{false};
    server.http().set_handler(path, [&](const kel::test::RecordedRequest&) {
      Reply reply = Reply::file();
      if (!cut.exchange(true)) {
        reply.cut_at = kCut;
      } else if (c.retry_ignores_ranges) {
        reply.ranges = Reply::Ranges::Ignore;
      }
      return reply;
    });

    auto updated = update(server, game, key);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(dir_files(game), r2);
    EXPECT_FALSE(fs::exists(game / "launcher_cache"));
    const std::uint64_t sent = server.http().bytes_sent(path);
    std::printf("[ figures  ] %s: file %llu bytes, cut at %zu, sent %llu bytes\n", c.name,
                static_cast<unsigned long long>(size), kCut, static_cast<unsigned long long>(sent));
    EXPECT_GE(sent, size);
    if (!c.retry_ignores_ranges) {
      EXPECT_LE(sent, size + kMargin) << "the retry sent only the bytes the cut transfer had not written";
    }
  }
}

TEST(ResumeE2E, TheAreaStaysWithinItsCapAndAPieceTooLargeIsFetchedWithoutResume) {
  // Two 1 MiB packages (releases 2 and 3) on 6 MiB of unchanged data.
  GameFiles r1{{"base.pak", random_bytes(6 * kMiB, 41)}, {"a.pak", random_bytes(kMiB, 42)},
               {"b.pak", random_bytes(kMiB, 43)}};
  GameFiles r2 = r1;
  r2["a.pak"] = random_bytes(kMiB, 44);
  GameFiles r3 = r2;
  r3["b.pak"] = random_bytes(kMiB, 45);
  struct Case {
    const char* name;
    std::uint64_t cap;
    bool second_resumed;  // the cut package continues in the next run
  };
  const Case cases[] = {
      // Room for one package and a half: the first is removed to make room
      // for the second, whose piece is kept.
      {"cap above one package", kMiB * 7 / 4, true},
      // Smaller than either package: both are fetched for the run only.
      {"cap below one package", kMiB / 2, false},
  };
  constexpr std::size_t kCut = kMiB / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublishedServer server;
    server.publish(1, r1);
    server.publish(2, r2);
    server.publish(3, r3);
    auto key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
    TempDir dir;
    const fs::path game = dir / "game";
    for (const auto& [rel, content] : r1) write_file(game / rel, content);
    ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, 1}, 1));
    std::vector<std::string> packages;  // release 2's, then release 3's
    for (const auto& entry : fs::directory_iterator(server.tree() / "zips")) {
      packages.push_back("/zips/" + entry.path().filename().string());
    }
    std::sort(packages.begin(), packages.end());
    ASSERT_EQ(packages.size(), 2u);
    const std::string second = packages[1];
    const std::uint64_t second_size = fs::file_size(server.tree() / second.substr(1));
    const std::string second_sha = kel::test::sha256_hex(kel::test::read_file(server.tree() / second.substr(1)));
    const std::string first_sha =
        kel::test::sha256_hex(kel::test::read_file(server.tree() / packages[0].substr(1)));

    patchcore::IgnoreRules ignore = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
    patchcore::UpdateContext ctx = server.context(game, key, ignore);
    ctx.resume_cap = c.cap;
    const patchcore::ResumeStore area(game / "launcher_cache", true);
    std::uint64_t largest = 0;
    ctx.progress = [&](const patchcore::Progress&) {
      largest = std::max(largest, patchcore::ResumeStore(game / "launcher_cache", true).own_bytes());
    };

    // First run: the second package's transfer is cut halfway, then its
    // mirror fails.
    std::atomic<int> requests{0};
    server.http().set_handler(second, [&](const kel::test::RecordedRequest&) {
      Reply reply = Reply::file();
      if (requests++ == 0) {
        reply.cut_at = kCut;
      } else {
        reply = Reply::with_status(503);
      }
      return reply;
    });
    auto failed = patchcore::run_update(ctx);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(patchcore::PatchError::Kind::Network)) << failed.error().message();
    EXPECT_LE(largest, c.cap);
    EXPECT_LE(area.own_bytes(), c.cap);
    EXPECT_EQ(area.held_bytes(first_sha, second_size), 0u) << "the first package made room";
    EXPECT_EQ(area.held_bytes(second_sha, second_size), c.second_resumed ? kCut : 0);

    server.http().clear_behaviour();
    auto updated = patchcore::run_update(ctx);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(dir_files(game), r3);
    EXPECT_FALSE(fs::exists(game / "launcher_cache"));
    EXPECT_LE(largest, c.cap);
    EXPECT_EQ(server.http().bytes_sent(second), second_size + (c.second_resumed ? 0 : kCut));
  }
}

}  // namespace
