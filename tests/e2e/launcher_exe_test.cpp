// The real KelLauncher and its own executable in the game folder: an update
// whose releases ship a "KelLauncher.exe" leaves the running one alone, and a
// start removes what earlier self-replacements left behind and shows the
// result a previous launcher handed over.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/launcher_fixture.hpp"
#include "tests/support/published_server.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using patchcore::json::Value;

constexpr const char* kExe = "KelLauncher.exe";

class LauncherExe : public LauncherFixture {
 protected:
  void SetUp() override {
    if (!PublishedServer::build_key_available()) GTEST_SKIP() << "this build trusts a release key, not a test one";
  }

  // Puts this build's launcher at the top of the game folder as "KelLauncher.exe"
  // (replacing whatever is there), the way the game files ship it.
  fs::path place_launcher_in_game_folder() const {
    fs::create_directories(profile());
    fs::path exe = profile() / kExe;
    // The gated build: the same launcher, with the test seam around replacements.
    fs::copy_file(KEL_GATED_LAUNCHER_EXE, exe, fs::copy_options::overwrite_existing);
    return exe;
  }

  static std::function<bool(const Value&)> toast_is(std::string kind, std::string text) {
    return [kind, text](const Value& e) { return e.value("kind", "") == kind && e.value("text", "") == text; };
  }
};

TEST_F(LauncherExe, UpdateShippingALauncherExecutableLeavesTheRunningOneAlone) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  const GameFiles release1 = {{kExe, "launcher of release 1\n"}, {"data/a.bin", random_bytes(200'000, 1)}};
  const GameFiles release2 = {{kExe, "launcher of release 2\n"}, {"data/a.bin", random_bytes(200'000, 2)}};
  server.publish(1, release1, true);
  fs::create_directories(profile());
  auto installed = server.run("update", profile());
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  server.publish(2, release2, true);
  fs::path exe = place_launcher_in_game_folder();
  const std::string running_bytes = read_file(exe);
  ASSERT_NE(running_bytes, release1.at(kExe));

  XDisplay display(1280, 800);
  fs::path gate = dir_ / "apply-gate";
  auto launcher = start_from(exe, display, args(server.http().base_url(), {"--exit-when-ready"}), "launcher",
                             {{"KEL_TEST_APPLY_GATE", gate.string()}});
  // Held just before its first file replacement, the launcher is running from
  // the game folder's "KelLauncher.exe": the very file release 2 lists.
  ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(gate.string() + ".waiting")); }, kLauncherStartTimeout))
      << log() << stderr_of("launcher");
  std::error_code ec;
  fs::path running = fs::canonical(fs::read_symlink("/proc/" + std::to_string(launcher->pid()) + "/exe", ec), ec);
  EXPECT_EQ(running, fs::canonical(exe)) << ec.message();
  write_file(gate, "");

  // The update ends ready without a relaunch.
  EXPECT_EQ(launcher->wait_for_exit(kLauncherStartTimeout), 0) << log() << stderr_of("launcher");
  std::string text = log();
  EXPECT_NE(text.find("atualizacao: cliente 1.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("--exit-when-ready: fase ready, saindo com 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("auto-atualizacao:"), std::string::npos) << text;
  EXPECT_EQ(text.find("saida: launcher fora do lugar"), std::string::npos) << text;
  EXPECT_TRUE(read_file(profile() / "data/a.bin") == release2.at("data/a.bin"));
  // The running executable is untouched and nothing was moved aside.
  EXPECT_TRUE(read_file(exe) == running_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  for (const auto& entry : fs::directory_iterator(profile())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(std::string(kExe) + "."))
        << entry.path().filename();
  }
}

TEST_F(LauncherExe, StartRemovesOldExecutablesAndShowsTheVerifyNote) {
  struct Case {
    const char* name;
    // Started from the game folder's "KelLauncher.exe" (a relaunch after a
    // swap); otherwise the folder has none: a swap was interrupted.
    bool from_game_folder;
  };
  const Case kCases[] = {{"relaunched from the game folder", true}, {"swap interrupted", false}};
  const std::string old_bytes = "launcher moved aside by a swap\n";
  XDisplay display(1280, 800);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile());
    fs::remove(dir_ / "page-events.txt");
    fs::create_directories(profile() / "launcher_cache");
    std::optional<fs::path> exe;
    if (c.from_game_folder) exe = place_launcher_in_game_folder();
    write_file(profile() / "KelLauncher.exe.old", old_bytes);
    // Left by a swap that could not free the plain name; read-only, as a
    // copied executable can be.
    fs::path pid_old = profile() / "kellauncher.EXE.old.4242";
    write_file(pid_old, "older launcher\n");
    fs::permissions(pid_old, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Not a name the swap ever makes: nothing follows the last dot.
    write_file(profile() / "kellauncher.exe.old.", "someone else's\n");
    // What the previous launcher said before it restarted into this one.
    write_file(profile() / "launcher_cache/last_verify.txt", "\t1 arquivo reparado. \r\n");
    const std::string shown = "1 arquivo reparado.";

    auto launcher = exe ? start_from(*exe, display, args(dead_base_url()), "launcher")
                        : start(display, args(dead_base_url()), "launcher");
    ASSERT_TRUE(wait_for_event("toast", toast_is("ok", shown))) << log() << stderr_of("launcher");
    // Taken, not just read: the next start shows nothing.
    EXPECT_FALSE(fs::exists(profile() / "launcher_cache/last_verify.txt"));
    EXPECT_NE(log().find("verificar arquivos (antes de reabrir): " + shown), std::string::npos) << log();
    EXPECT_TRUE(eventually([&] { return !fs::exists(pid_old) && !fs::exists(profile() / "KelLauncher.exe.old"); },
                           kLauncherReactTimeout));
    EXPECT_TRUE(fs::exists(profile() / "kellauncher.exe.old."));
    // The interrupted swap gets its executable back; a running one stays as it is.
    EXPECT_TRUE(read_file(profile() / kExe) == (exe ? read_file(KEL_GATED_LAUNCHER_EXE) : old_bytes));
    launcher.reset();
  }
}

}  // namespace
}  // namespace kel::test
