// A program a release ships stays runnable: kelpatch publish records its
// execute bit, and every way kelpatch update and verify put a file in the game
// folder gives it back, without changing the mode of anything outside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "patchcore/game_layout.hpp"
#include "tests/support/engine_harness.hpp"
#include "tests/support/published_server.hpp"

namespace {

namespace fs = std::filesystem;
using kel::test::dir_files;
using kel::test::GameFiles;
using kel::test::PublishedServer;
using kel::test::random_bytes;
using kel::test::read_file;
using kel::test::TempDir;
using kel::test::write_file;

const std::string kGameExe(patchcore::kGameExeInFolder);

// Release 1 ships the game's program and a script. Release 2 changes the
// program's bytes, turns a data file into a program and the script into data
// without changing either one's bytes: a mode is part of what a release says.
struct Releases {
  GameFiles one{{kGameExe, random_bytes(70000, 1)},
                {"bin/tool.sh", "#!/bin/sh\necho tool\n"},
                {"data/a.bin", random_bytes(20000, 2)},
                {"data/b.bin", "becomes a program"},
                // Keeps the patch cheaper than the whole release.
                {"data/big.pak", random_bytes(400000, 4)}};
  std::set<std::string> one_programs{kGameExe, "bin/tool.sh"};
  GameFiles two = [this] {
    GameFiles files = one;
    files[kGameExe] = random_bytes(70000, 3);
    return files;
  }();
  std::set<std::string> two_programs{kGameExe, "data/b.bin"};
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Every file of `files` in `game` is a program exactly when it is in `programs`.
void expect_modes(const fs::path& game, const GameFiles& files, const std::set<std::string>& programs) {
  for (const auto& [rel, content] : files) {
    const mode_t mode = mode_of(game / rel);
    if (programs.contains(rel)) {
      EXPECT_TRUE(mode & S_IXUSR) << rel << " lost its execute bit: " << std::oct << mode;
      // Runnable by whoever may read it.
      EXPECT_EQ((mode & 0444) >> 2, mode & 0111) << rel << ": " << std::oct << mode;
    } else {
      EXPECT_EQ(mode & 0111, 0u) << rel << " is data: " << std::oct << mode;
    }
  }
}

struct Case {
  const char* name;
  // Brings `game` to release 2 with `server` (release 1 is published); returns
  // the last command's result.
  std::function<kel::test::ProcessResult(PublishedServer&, const Releases&, const fs::path& game,
                                         const fs::path& outside)>
      run;
};

int requests_under(PublishedServer& server, std::string_view prefix) {
  int n = 0;
  for (const auto& request : server.http().requests()) n += request.path.starts_with(prefix);
  return n;
}

kel::test::ProcessResult update_to_two(PublishedServer& server, const Releases& r, const fs::path& game, bool full) {
  server.publish(2, r.two, full, {}, r.two_programs);
  return server.run("update", game);
}

// Installs release 2, then lets `damage` spoil the installation and verifies.
kel::test::ProcessResult verify_after(PublishedServer& server, const Releases& r, const fs::path& game,
                                      const std::function<void()>& damage) {
  auto installed = update_to_two(server, r, game, false);
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  damage();
  server.http().reset_records();
  auto verified = server.run("verify", game);
  EXPECT_NE(verified.out.find("reparado: " + kGameExe + "\n"), std::string::npos) << verified.out;
  return verified;
}

TEST(ExecutableBit, EveryPlacementGivesTheReleasesModes) {
  const Case kCases[] = {
      {"fresh install from the objects",
       [](PublishedServer& s, const Releases& r, const fs::path& game, const fs::path&) {
         return update_to_two(s, r, game, false);
       }},
      {"fresh install from the full package",
       [](PublishedServer& s, const Releases& r, const fs::path& game, const fs::path&) {
         auto result = update_to_two(s, r, game, true);
         EXPECT_EQ(requests_under(s, "/objects/"), 0) << "every file comes out of the package";
         return result;
       }},
      {"patch from release 1",
       [](PublishedServer& s, const Releases& r, const fs::path& game, const fs::path&) {
         auto first = s.run("update", game);
         EXPECT_EQ(first.exit_code, 0) << first.err;
         expect_modes(game, r.one, r.one_programs);
         s.http().reset_records();
         auto result = update_to_two(s, r, game, false);
         EXPECT_EQ(requests_under(s, "/zips/"), 1) << "the patch route, which never looks at the files it leaves alone";
         return result;
       }},
      {"verify restores a lost execute bit without downloading",
       [](PublishedServer& s, const Releases& r, const fs::path& game, const fs::path&) {
         auto result = verify_after(s, r, game, [&] { fs::permissions(game / kGameExe, fs::perms(0644)); });
         EXPECT_EQ(requests_under(s, "/objects/") + requests_under(s, "/full/"), 0);
         return result;
       }},
      {"verify fetches a damaged program",
       [](PublishedServer& s, const Releases& r, const fs::path& game, const fs::path&) {
         return verify_after(s, r, game, [&] {
           fs::remove(game / kGameExe);
           write_file(game / kGameExe, "damaged");
         });
       }},
      {"verify replaces a program that has another name outside the game",
       [](PublishedServer& s, const Releases& r, const fs::path& game, const fs::path& outside) {
         return verify_after(s, r, game, [&] {
           fs::permissions(game / kGameExe, fs::perms(0644));
           fs::create_hard_link(game / kGameExe, outside);
         });
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Releases r;
    PublishedServer server;
    server.publish(1, r.one, true, {}, r.one_programs);
    TempDir dir;
    const fs::path game = dir / "game";
    const fs::path outside = dir / "elsewhere.bin";
    auto result = c.run(server, r, game, outside);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(dir_files(game), r.two);
    expect_modes(game, r.two, r.two_programs);
    if (fs::exists(outside)) {
      // The other name keeps its bytes and mode: the game got a file of its own.
      EXPECT_EQ(mode_of(outside) & 0111, 0u);
      EXPECT_EQ(read_file(outside), r.two.at(kGameExe));
      EXPECT_EQ(fs::hard_link_count(game / kGameExe), 1u);
    }
  }
}

}  // namespace
