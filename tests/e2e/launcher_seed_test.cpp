// First start of the real KelLauncher under a private X server: the game data
// the game bundle carries is copied into a fresh profile inside the window, in
// the update area, before the update; and however that copy ends (killed at
// any file, a disk that fills up), the launcher never says "Pronto para jogar"
// over a partial copy. The copy is held at chosen files by OpenGate, from
// outside the launcher.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patchcore/error.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/launcher_fixture.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Release 1, which the bundle carries, has enough files for a copy to be
// caught in the middle; release 2 changes one of them and adds one.
// A program of the game, which keeps its execute bit through the copy.
const std::string kProgram = "bin/tool.sh";

GameFiles release_one() {
  GameFiles files = {{"top.txt", "release one"}, {"maps/m.map", random_bytes(40000, 7)}, {kProgram, "#!/bin/sh\n"}};
  for (int i = 0; i < 12; ++i) files["data/f" + std::to_string(10 + i) + ".bin"] = random_bytes(150000, 20 + i);
  return files;
}

GameFiles release_two() {
  GameFiles files = release_one();
  files["top.txt"] = "release two";
  files["data/new.bin"] = "added in release two";
  return files;
}

std::uint64_t size_of(const GameFiles& files) {
  std::uint64_t total = 0;
  for (const auto& [rel, content] : files) total += content.size();
  return total;
}

// Every "*.seed.tmp" below `dir`.
std::vector<std::string> seed_temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(".seed.tmp")) found.push_back(it->path().string());
  }
  return found;
}

class LauncherSeed : public LauncherFixture {
 protected:
  LauncherSeed() : server_(PublishedServer::Signing::BuildDevKey) {}

  void SetUp() override {
    if (!PublishedServer::build_key_available()) GTEST_SKIP() << "this build trusts a release key, not a test one";
  }

  // Publishes `one` and `two`; the bundle carries an installation of `one`,
  // made the real way.
  void publish_and_seed(const GameFiles& one, const GameFiles& two) {
    seeded_ = one;
    server_.publish(1, one, true, {}, {kProgram});
    auto installed = server_.run("update", seed());
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    server_.publish(2, two, false, {}, {kProgram});
  }

  fs::path seed() const { return client() / "VYN.app/Contents/Resources/game"; }
  std::vector<std::string> launcher_args(std::vector<std::string> more = {}) {
    return args(server_.http().base_url(), std::move(more));
  }

  // A closed gate on each of `rels` in the bundle's copy; none at all where
  // leases cannot be taken.
  std::map<std::string, std::unique_ptr<OpenGate>> gates(const std::vector<std::string>& rels) {
    std::map<std::string, std::unique_ptr<OpenGate>> held;
    for (const std::string& rel : rels) {
      auto gate = OpenGate::close_on(seed() / rel);
      if (!gate) return {};
      held.emplace(rel, std::move(gate));
    }
    return held;
  }

  // The seeded files the profile still lacks, the release record included.
  std::vector<std::string> missing() const {
    std::vector<std::string> rels;
    for (const auto& [rel, content] : seeded_) {
      if (!fs::exists(profile() / rel)) rels.push_back(rel);
    }
    if (!fs::exists(profile() / "version.ini")) rels.push_back("version.ini");
    return rels;
  }

  // Starts the launcher with a gate on every file the copy still needs and
  // lets it through them one at a time, in its own order, until `stop_at`
  // holds for the file it waits at (given the count let through so far);
  // then kills it there. False when it never got there.
  bool kill_during_copy(const XDisplay& display, const std::string& name,
                        const std::function<bool(const std::string&, std::size_t)>& stop_at) {
    auto held = gates(missing());
    if (held.empty()) return false;
    auto launcher = start(display, launcher_args(), name);
    for (std::size_t passed = 0;; ++passed) {
      std::string waiting;
      bool knocked = eventually(
          [&] {
            for (const auto& [rel, gate] : held) {
              if (gate->knocked()) waiting = rel;
            }
            return !waiting.empty();
          },
          kLauncherStartTimeout);
      if (!knocked) return false;
      if (stop_at(waiting, passed)) break;
      held.erase(waiting);
    }
    ::kill(launcher->pid(), SIGKILL);
    return launcher->wait_for_exit(kLauncherReactTimeout).has_value();
  }

  // Seeded files whose profile copy is complete, and any that carries its
  // final name with other content.
  struct Copied {
    std::size_t complete = 0;
    std::vector<std::string> partial;
  };
  Copied copied() const {
    Copied out;
    for (const auto& [rel, content] : seeded_) {
      if (!fs::exists(profile() / rel)) continue;
      if (read_file(profile() / rel) == content) {
        ++out.complete;
      } else {
        out.partial.push_back(rel);
      }
    }
    return out;
  }

  PublishedServer server_;
  GameFiles seeded_;
};

// Killed after the first file, halfway, and while the release record is
// about to be copied: the record is never there before every other file, no
// file carries its final name half-copied, the launcher never got to "ready",
// and the next run ends with the whole newest release.
TEST_F(LauncherSeed, KilledAtAnyFileNeverEndsReadyWithFilesMissing) {
  publish_and_seed(release_one(), release_two());
  XDisplay display(1280, 800);
  struct Moment {
    const char* name;
    std::function<bool(const std::string&, std::size_t)> stop_at;
  };
  const std::size_t half = (seeded_.size() + 1) / 2;
  const Moment kMoments[] = {
      {"after the first file", [](const std::string&, std::size_t passed) { return passed == 1; }},
      {"halfway", [&](const std::string&, std::size_t) { return copied().complete >= half; }},
      {"at the record", [](const std::string& rel, std::size_t) { return rel == "version.ini"; }},
  };
  for (const Moment& moment : kMoments) {
    SCOPED_TRACE(moment.name);
    if (!kill_during_copy(display, moment.name, moment.stop_at)) {
      if (gates({"top.txt"}).empty()) GTEST_SKIP() << "no file lease can be taken here";
      FAIL() << log() << stderr_of(moment.name);
    }
    EXPECT_FALSE(fs::exists(profile() / "version.ini")) << "the record came before the data it describes";
    Copied now = copied();
    EXPECT_EQ(now.partial, std::vector<std::string>{}) << "a half-copied file under its final name";
    EXPECT_EQ(log().find("fase ready"), std::string::npos) << log();
  }
  EXPECT_EQ(copied().complete, seeded_.size()) << "everything came before the record";

  auto last = start(display, launcher_args({"--exit-when-ready"}), "last");
  ASSERT_EQ(last->wait_for_exit(kLauncherStartTimeout), 0) << log() << stderr_of("last");
  for (const auto& [rel, content] : release_two()) EXPECT_EQ(read_file(profile() / rel), content) << rel;
  auto record = patchcore::read_version_ini(profile());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->second, 2u);
  EXPECT_EQ(seed_temporaries(profile()), std::vector<std::string>{});
}

// The window opens at once and shows the copy in the update area, in bytes,
// while the copy runs and before the update starts; then the update goes on
// as on any start.
TEST_F(LauncherSeed, AFreshProfileShowsTheCopyInTheWindowBeforeTheUpdate) {
  publish_and_seed(release_one(), release_two());
  XDisplay display(1280, 800);
  // Each gate holds the copy for at most the lease break time: enough of them
  // to outlast the slowest page load seen on a loaded machine.
  std::vector<std::string> data_files;
  for (const auto& [rel, content] : seeded_) {
    if (rel.starts_with("data/")) data_files.push_back(rel);
  }
  auto held = gates(data_files);
  if (held.empty()) GTEST_SKIP() << "no file lease can be taken here";
  auto launcher = start(display, launcher_args(), "launcher");
  EXPECT_FALSE(wait_for_window(display).empty()) << stderr_of("launcher");
  const std::uint64_t total = size_of(seeded_) + read_file(seed() / "version.ini").size();
  const bool shown = wait_for_event("state", [&](const patchcore::json::Value& ev) {
    return ev.value("phase", "") == "preparing" && ev.value("text", "") == "Preparando arquivos do jogo…" &&
           ev.value("total", std::uint64_t(0)) == total && ev.value("done", total) < total;
  });
  EXPECT_TRUE(shown) << log() << stderr_of("launcher");
  EXPECT_EQ(log().find("atualizacao: inicio"), std::string::npos) << "the update waits for the copy\n" << log();
  EXPECT_FALSE(fs::exists(profile() / "version.ini"));
  held.clear();

  ASSERT_TRUE(wait_for_log("fase ready: Pronto para jogar")) << log() << stderr_of("launcher");
  const std::string text = log();
  const auto preparing = text.find("fase preparing: Preparando arquivos do jogo…");
  const auto copied_all = text.find("dados do jogo: " + std::to_string(seeded_.size() + 1) +
                                    " arquivos copiados de " + seed().string());
  ASSERT_NE(preparing, std::string::npos) << text;
  ASSERT_NE(copied_all, std::string::npos) << text;
  EXPECT_LT(preparing, copied_all);
  EXPECT_LT(copied_all, text.find("atualizacao: inicio"));
  for (const auto& [rel, content] : release_two()) EXPECT_EQ(read_file(profile() / rel), content) << rel;
  // Copied, then left alone by the patch: still a program.
  EXPECT_NE(fs::status(profile() / kProgram).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// A disk that fills up during the copy: the log names the full disk, the
// half-written temporary is gone, no release record names a partial copy,
// and the launcher never says it is ready.
TEST_F(LauncherSeed, ADiskThatFillsUpIsNamedAndNeverEndsReady) {
  // One file larger than the whole disk, in both releases: the copy fails in
  // it, removing its temporary leaves room for the log lines that follow, and
  // the update cannot fetch it either.
  const std::string big = random_bytes(12 * 1024 * 1024, 99);
  GameFiles one = release_one();
  GameFiles two = release_two();
  one["big.pak"] = big;
  two["big.pak"] = big;
  publish_and_seed(one, two);
  fs::create_directories(profile());
  auto disk = SmallDisk::mount(profile(), 6 * 1024 * 1024);
  if (!disk) GTEST_SKIP() << "mounting a small file system needs root";

  XDisplay display(1280, 800);
  auto launcher = start(display, launcher_args({"--exit-when-ready"}), "full");
  EXPECT_EQ(launcher->wait_for_exit(kLauncherStartTimeout), 1) << log() << stderr_of("full");
  const std::string text = log();
  EXPECT_NE(text.find("dados do jogo: copia do aplicativo falhou: " + patchcore::IoError::from_errno(ENOSPC).message()),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("fase ready"), std::string::npos) << text;
  EXPECT_NE(text.find("fase error: Sem espaço em disco para atualizar."), std::string::npos) << text;
  EXPECT_EQ(text.find("Input/output error"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(profile() / "version.ini"));
  EXPECT_EQ(seed_temporaries(profile()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kel::test
