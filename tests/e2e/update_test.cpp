// kelpatch update and verify as an operator runs them, against trees made by
// kelpatch publish and served over HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include "patchcore/sign.hpp"

#include <thread>

#include "patchcore/json.hpp"
#include "patchcore/release.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kelpatch_keys.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/x_display.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::GameFiles;
using kel::test::PublishedServer;
using kel::test::random_bytes;
using kel::test::read_file;
using kel::test::recorded_release;
using kel::test::TempDir;
using kel::test::write_file;

// Releases 1 … 4 of a small game. A large file that never changes keeps the
// patch chain cheaper than a full download; 3 removes old.dat and 4 brings it
// back; gone.dat disappears for good in 4.
struct Releases {
  // files[n] is the whole tree of release n, not a difference. Each release starts as a copy of
  // the one before, so data/a.bin from seed 4 stays the same in releases 2, 3 and 4.
  std::map<std::uint32_t, GameFiles> files;
  Releases() {
    GameFiles r1{{"big.pak", random_bytes(300000, 1)},
                 {"data/a.bin", random_bytes(20000, 2)},
                 {"data/b.bin", std::string(5000, 'b')},
                 {"old.dat", "old"},
                 {"gone.dat", "gone"},
                 {"maps/m1.map", random_bytes(3000, 3)}};
    GameFiles r2 = r1;
    // The only change in release 2; the damaged-package test below counts on its package holding
    // just this file.
    r2["data/a.bin"] = random_bytes(20000, 4);
    GameFiles r3 = r2;
    r3.erase("old.dat");
    r3["maps/m2.map"] = random_bytes(4000, 5);
    GameFiles r4 = r3;
    r4["old.dat"] = "back again";
    r4.erase("gone.dat");
    // Release 4 ends with six files: big.pak, data/a.bin, data/b.bin, maps/m1.map, maps/m2.map and
    // old.dat. The verify test expects this number in its output.
    r4["data/b.bin"] = std::string(6000, 'B');
    files = {{1, r1}, {2, r2}, {3, r3}, {4, r4}};
  }
};

// Writes the files over whatever is already in the folder and removes nothing. With a cliver of 1
// the record says 1.0.1 and 1; with nullopt no record is written. A failed ASSERT here returns
// only from this helper, so the calling test goes on.
void install(const fs::path& game, const GameFiles& files, std::optional<std::uint32_t> cliver) {
  for (const auto& [rel, content] : files) write_file(game / rel, content);
  if (cliver) {
    ASSERT_TRUE(patchcore::write_version_ini(game, {1, 0, *cliver}, *cliver));
  }
}

struct UpdateE2E : ::testing::Test {
  Releases releases;
  PublishedServer server;
  TempDir dir;
  // Initialised from dir, so it must stay declared after it. The folder itself is not created
  // here.
  fs::path game = dir / "game";

  void publish_all(bool full_last) {
    for (std::uint32_t n = 1; n <= 4; ++n) server.publish(n, releases.files[n], full_last && n == 4);
  }
  // Counts log entries, not distinct paths, so a package fetched twice adds two. The count covers
  // the whole log the server returns, so a test should look at it after a single run.
  int requests_under(const std::string& prefix) {
    int n = 0;
    for (const auto& r : server.http().requests()) n += r.path.starts_with(prefix);
    return n;
  }
};

TEST_F(UpdateE2E, FreshInstallFromObjectsAndFromFullPackage) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    // A server of its own for each round keeps the first round's object requests out of the second
    // round's counts.
    PublishedServer fresh_server;
    for (std::uint32_t n = 1; n <= 4; ++n) fresh_server.publish(n, releases.files[n], full && n == 4);
    TempDir target;
    auto result = fresh_server.run("update", target / "game");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "instalado 1.0.4 (4)\n");
    EXPECT_EQ(dir_files(target / "game"), releases.files[4]);
    EXPECT_FALSE(fs::exists(target / "game/launcher_cache"));
    int objects = 0, full_requests = 0;
    for (const auto& r : fresh_server.http().requests()) {
      objects += r.path.starts_with("/objects/");
      full_requests += r.path.starts_with("/full/");
    }
    if (full) {
      EXPECT_EQ(objects, 0);
      // The tail, then the entries grouped into a few ranged requests.
      EXPECT_GE(full_requests, 2);
      // Fetching the six files one by one after the tail would take at least seven requests, so
      // this limit fails if the grouping is lost.
      EXPECT_LE(full_requests, 4);
    } else {
      // One request for each of the six files; a repeated download would raise the count.
      EXPECT_EQ(objects, static_cast<int>(releases.files[4].size()));
    }
  }
}

TEST_F(UpdateE2E, PatchChainDownloadsEachPackageOnce) {
  publish_all(false);
  install(game, releases.files[1], 1);
  auto result = server.run("update", game);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "instalado 1.0.4 (4)\n");
  // The maps must be equal, so a leftover file fails as much as a missing one: gone.dat has to be
  // deleted and old.dat has to be back.
  EXPECT_EQ(dir_files(game), releases.files[4]);
  // From release 1 to 4 there are three steps, one package each for 2, 3 and 4. Together with zero
  // object requests this shows that the chain was used and not the full download.
  EXPECT_EQ(requests_under("/zips/"), 3);
  EXPECT_EQ(requests_under("/objects/"), 0);
  EXPECT_EQ(recorded_release(game), "1.0.4/4");
  // Plain progress lines when standard error is not a terminal.
  EXPECT_NE(result.err.find("baixando"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("aplicando"), std::string::npos) << result.err;
}

TEST_F(UpdateE2E, IncompleteReleaseOrMissingManifestFallsBackToFull) {
  for (const char* damage : {"incomplete", "manifest"}) {
    SCOPED_TRACE(damage);
    PublishedServer s;
    for (std::uint32_t n = 1; n <= 4; ++n) s.publish(n, releases.files[n]);
    // Made a std::string because comparing two const char* would compare addresses, not text.
    if (std::string(damage) == "incomplete") {
      // Release 2's package loses its only file: the chain cannot produce 2.
      auto release = patchcore::open_json<patchcore::Release>(read_file(s.tree() / "releases/2.json"),
                                                             *patchcore::parse_public_key(read_file(s.public_key())));
      ASSERT_TRUE(release);
      // The zip stays well formed and keeps its name, but holds maps/m1.map, which release 2 did
      // not change, in place of data/a.bin.
      kel::test::write_zip(s.tree() / "zips" / release->patch->name, {{"maps/m1.map", releases.files[2]["maps/m1.map"]}});
      std::string bytes = read_file(s.tree() / "zips" / release->patch->name);
      // Size and hash are taken from the new zip, and the release is signed again after both are
      // set. The package then matches its signed description, and the missing file is the only
      // thing wrong with it.
      release->patch->size = bytes.size();
      release->patch->sha256 = kel::test::sha256_hex(bytes);
      s.resign("releases/2.json", patchcore::json::dump(release->to_json()));
    } else {
      // Release 1 is the installed one, so this takes away the manifest of the chain's starting
      // point.
      fs::remove(s.tree() / "manifests/1.json");
    }
    TempDir t;
    install(t / "game", releases.files[1], 1);
    auto result = s.run("update", t / "game");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(dir_files(t / "game"), releases.files[4]);
    EXPECT_EQ(recorded_release(t / "game"), "1.0.4/4");
    EXPECT_FALSE(fs::exists(t / "game/launcher_cache"));
  }
}

TEST_F(UpdateE2E, IgnoreRulesProtectPlayerFiles) {
  publish_all(false);
  install(game, releases.files[1], 1);
  write_file(game / "Config.bin", "player options");
  write_file(game / "logs/game.log", "log");
  write_file(game / "data/a.bin.keep", "mine");
  write_file(dir / "rules.txt", "*.keep\n/data/b.bin\n");
  // Default rules: the launcher's list protects Config.bin and logs.
  ASSERT_EQ(server.run("update", game).exit_code, 0);
  EXPECT_EQ(read_file(game / "Config.bin"), "player options");
  EXPECT_EQ(read_file(game / "logs/game.log"), "log");

  // Own rules: a release's change to an ignored file is not applied, and
  // verification leaves it alone too.
  TempDir other;
  // Starts from release 1 again, so that release 4's change to data/b.bin, from 5000 'b' to 6000
  // 'B', falls within this update.
  install(other / "game", releases.files[1], 1);
  write_file(other / "game/data/a.bin.keep", "mine");
  auto result = server.run("update", other / "game", {"--ignore", (dir / "rules.txt").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(other / "game/data/b.bin"), releases.files[1]["data/b.bin"]);
  EXPECT_EQ(read_file(other / "game/data/a.bin.keep"), "mine");
  auto verify = server.run("verify", other / "game", {"--ignore", (dir / "rules.txt").string()});
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  // The file still differs from release 4, so without the rule verify would have to count it as
  // damaged.
  EXPECT_EQ(read_file(other / "game/data/b.bin"), releases.files[1]["data/b.bin"]);
}

// A folder of the game replaced by a link to a folder elsewhere: the update
// replaces the link by a real folder and must then fill it with every file of
// the release, not only those the patches bring, so that success always means
// the whole release is there. Nothing outside the game changes.
TEST_F(UpdateE2E, ALinkedFolderNeverHidesFilesOfTheRelease) {
  publish_all(false);
  install(game, releases.files[1], 1);
  fs::rename(game / "maps", dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", game / "maps");
  const auto outside_before = dir_files(dir / "elsewhere");

  auto result = server.run("update", game);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "instalado 1.0.4 (4)\n");
  EXPECT_FALSE(fs::is_symlink(game / "maps"));
  // maps/m1.map never changed after release 1: no patch carries it.
  auto names = [](const GameFiles& files) {
    std::vector<std::string> out;
    for (const auto& [rel, content] : files) out.push_back(rel);
    return out;
  };
  EXPECT_EQ(names(dir_files(game)), names(releases.files[4]));
  EXPECT_TRUE(dir_files(game) == releases.files[4]) << "a file of the game differs from the release";
  EXPECT_EQ(recorded_release(game), "1.0.4/4");
  EXPECT_EQ(dir_files(dir / "elsewhere"), outside_before);
}

TEST_F(UpdateE2E, VerifyRepairsOnlyDamagedFiles) {
  publish_all(true);
  install(game, releases.files[4], 4);
  write_file(game / "data/a.bin", "damaged");
  fs::remove(game / "maps/m2.map");
  auto result = server.run("verify", game);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "reparado: data/a.bin\nreparado: maps/m2.map\n6 arquivos verificados, 2 reparados\ninstalado 1.0.4 (4)\n");
  EXPECT_EQ(dir_files(game), releases.files[4]);
  auto again = server.run("verify", game);
  // A second run that repairs nothing shows that the first one really put the right content on
  // disk.
  EXPECT_EQ(again.out, "6 arquivos verificados, 0 reparados\ninstalado 1.0.4 (4)\n");
}

// Two runs on one game folder (kelpatch twice, or kelpatch beside the
// window): the second is refused at once and touches nothing, the first
// completes as if alone.
TEST_F(UpdateE2E, ASecondRunOnTheSameFolderIsRefusedAndChangesNothing) {
  publish_all(false);
  for (const char* second : {"update", "verify"}) {
    SCOPED_TRACE(second);
    TempDir t;
    const fs::path g = t / "game";
    install(g, releases.files[1], 1);
    server.http().reset_records();
    // The first run asks for latest.json only once it holds the folder, and
    // waits for the answer while the second one starts.
    server.http().hold();
    kel::test::ProcessResult first;
    std::thread runner([&] { first = server.run("update", g); });
    const bool holding = kel::test::eventually([&] { return server.http().count("/latest.json") > 0; },
                                               std::chrono::seconds(120));
    auto refused = server.run(second, g);
    const int asked = server.http().count();
    server.http().release();
    runner.join();
    ASSERT_TRUE(holding);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.ends_with("\noutra atualizacao esta em andamento nesta pasta do jogo: " + g.string() +
                                      "\n"))
        << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(asked, 1) << "the refused run asks the server nothing";
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(dir_files(g), releases.files[4]);
    EXPECT_EQ(recorded_release(g), "1.0.4/4");
  }
}

TEST_F(UpdateE2E, RefusesWhileTheGameRuns) {
  publish_all(false);
  // The game's program: by its file name, a short one and one longer than the
  // kernel's 15-character command name, and started through a wrapper script,
  // which runs as /bin/sh under the script's (cut) name. None is named "VYN",
  // which the launchers other tests start would see.
  TempDir bin;
  const fs::path sleep_exe = fs::canonical("/bin/sleep");
  const fs::path long_name = bin / "VYNGameClient-x86_64";
  fs::copy_file(sleep_exe, long_name);
  for (const char* script : {"VYNWrapper", "VYNWrapperScript-x86_64"}) {
    write_file(bin / script, "#!/bin/sh\nsleep 60\n");
    fs::permissions(bin / script, fs::perms::owner_all);
  }
  const std::vector<std::string> kPrograms[] = {
      {sleep_exe.string(), "60"}, {long_name.string(), "60"}, {(bin / "VYNWrapper").string()},
      {(bin / "VYNWrapperScript-x86_64").string()}};
  for (const std::vector<std::string>& argv : kPrograms) {
    const std::string name = fs::path(argv[0]).filename().string();
    SCOPED_TRACE(name);
    install(game, releases.files[1], 1);
    kel::test::BackgroundProcess program(argv, {});
    // Started means exec'd: until then the child is a copy of this test.
    const fs::path comm = "/proc/" + std::to_string(program.pid()) + "/comm";
    EXPECT_TRUE(kel::test::eventually([&] { return read_file(comm) == name.substr(0, 15) + "\n"; },
                                      std::chrono::seconds(60)));
    auto result = server.run("update", game, {"--game-process", name});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.ends_with("\no jogo esta em execucao\n")) << result.err;
    EXPECT_FALSE(fs::exists(game / "launcher_cache"));
    EXPECT_EQ(dir_files(game), releases.files[1]);
  }
}

TEST_F(UpdateE2E, FailuresExitOneWithTheErrorText) {
  publish_all(false);
  // A key that did not sign the tree.
  TempDir other;
  kel::test::KeyFiles keys;
  ASSERT_NO_FATAL_FAILURE(keys = kel::test::kelpatch_keygen(other / "k"));
  auto args = server.engine_args("update", game);
  args[7] = keys.public_key().string();
  auto wrong_key = kel::test::run_process(args);
  EXPECT_EQ(wrong_key.exit_code, 1);
  // The error names the document and the fingerprint of the key it was checked with.
  auto other_key = patchcore::parse_public_key(kel::test::read_file(keys.public_key()));
  ASSERT_TRUE(other_key.has_value());
  EXPECT_TRUE(wrong_key.err.ends_with("\nassinatura invalida: latest.json (chave " +
                                      patchcore::key_fingerprint(*other_key) + ")\n"))
      << wrong_key.err;

  // A missing file names the mirror's address for it.
  server.http().always("/latest.json", kel::test::Reply::with_status(404));
  auto missing = server.run("update", game);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.ends_with("\nnao encontrado: latest.json (HTTP 404 em " + server.http().base_url() +
                                    "latest.json)\n"))
      << missing.err;
}

}  // namespace
