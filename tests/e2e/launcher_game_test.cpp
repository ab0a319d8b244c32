// The real KelLauncher and the stand-in game under a private X server, against
// a patch server on 127.0.0.1 signed with this build's development key: Play
// through the page's "JOGAR" button with each window preference, the running
// game blocking an update until it exits, and first-start seeding of the game
// data from the game bundle.
//
// These tests start processes named "VYN", which every launcher's running-game
// check sees, so they run alone (see tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kel/build_config.hpp"
#include "tests/support/launcher_fixture.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


const GameFiles kRelease1 = {{"data/a.bin", "first release a"}, {"maps/m.map", std::string(20000, 'm')}};
const GameFiles kRelease2 = {{"data/a.bin", "second release a"}, {"maps/m.map", std::string(20000, 'm')},
                             {"data/new.bin", "added in the second release"}};

// What the stand-in game recorded about its start ("pid=", "cwd=", "arg=" lines).
struct GameReport {
  pid_t pid = 0;
  std::string cwd;
  std::vector<std::string> args;
};

std::optional<GameReport> parse_report(const std::string& text) {
  if (text.empty()) return std::nullopt;
  GameReport report;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("pid=")) report.pid = std::stoi(line.substr(4));
    if (line.starts_with("cwd=")) report.cwd = line.substr(4);
    if (line.starts_with("arg=")) report.args.push_back(line.substr(4));
  }
  return report;
}

// Whether `pid` is a live process named VYN (not a zombie, not a stranger).
bool game_alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.find("(VYN) ") != std::string::npos && stat.find("(VYN) Z") == std::string::npos;
}

class LauncherGame : public LauncherFixture {
 protected:
  LauncherGame() : server_(PublishedServer::Signing::BuildDevKey) {
    fs::path bundle = client() / "VYN.app/Contents/MacOS";
    fs::create_directories(bundle);
    fs::copy_file(KEL_STANDIN_EXE, bundle / "VYN");
  }

  void SetUp() override {
    if (!PublishedServer::build_key_available()) GTEST_SKIP() << "this build trusts a release key, not a test one";
  }

  ~LauncherGame() override {
    // The launcher never kills the game; the test ends what it started.
    for (pid_t pid : games_) {
      if (game_alive(pid)) ::kill(pid, SIGTERM);
    }
  }

  fs::path report_path() const { return dir_ / "game-report"; }
  fs::path game_exe() const { return client() / "VYN.app/Contents/MacOS/VYN"; }

  // The game inherits the launcher's environment: it reports its start here.
  std::map<std::string, std::string> game_env() const { return {{"KEL_STANDIN_REPORT", report_path().string()}}; }

  std::unique_ptr<BackgroundProcess> start_launcher(const XDisplay& display) {
    return start(display,
                 {"--skip-launcher-update", "--client-dir", client().string(), "--base-url",
                  server_.http().base_url()},
                 "launcher", game_env());
  }

  void set_on_play(const std::string& on_play) {
    write_file(profile() / "launcher_settings.ini", "on_play=" + on_play + "\nmax_kbps=0\n");
  }

  // Starts the launcher on a fresh profile and waits until it is ready to play.
  std::string start_until_ready(const XDisplay& display, std::unique_ptr<BackgroundProcess>& launcher) {
    launcher = start_launcher(display);
    std::string window = wait_for_window(display);
    EXPECT_FALSE(window.empty()) << stderr_of("launcher");
    EXPECT_TRUE(wait_for_log("pagina: carregada")) << log() << stderr_of("launcher");
    EXPECT_TRUE(wait_for_log("fase ready: Pronto para jogar")) << log() << stderr_of("launcher");
    return window;
  }

  // Clicks "JOGAR" and returns what the started game reported.
  GameReport play(const XDisplay& display, const std::string& window) {
    auto started = [&] { return log().find("jogo iniciado: ") != std::string::npos; };
    EXPECT_TRUE(click_until(display, window, kPlayButton, started)) << log();
    std::optional<GameReport> report;
    EXPECT_TRUE(eventually([&] { return (report = parse_report(read_file(report_path()))).has_value(); },
                           kLauncherStartTimeout))
        << log() << stderr_of("launcher");
    if (!report) return {};
    games_.push_back(report->pid);
    return *report;
  }

  // The game got the profile's server files and exactly its arguments.
  void expect_started_right(const GameReport& report) const {
    fs::path servers = profile() / "launcher-servers";
    EXPECT_EQ(report.cwd, profile().string());
    EXPECT_EQ(report.args, (std::vector<std::string>{"--assets", profile().string(), "--user-data",
                                                     profile().string(), "--server-config", servers.string()}));
    std::string addr = build::kGameServerAddr;
    EXPECT_EQ(read_file(servers / "serverlist.txt"),
              "# grupo canal ip   (canal 0 = s\xC3\xB3 marca que o grupo existe; jogo conecta nos canais 1+, "
              "porta 8281)\n"
              "# grupo 0 = servidor Kel (produ\xC3\xA7\xC3\xA3o)\n"
              "0 0 " + addr + "\n"
              "0 1 " + addr + "\n"
              "# grupo extra sem nome no sn.bin: n\xC3\xA3o aparece na lista; evita que a troca de\n"
              "# canal dentro do jogo trate o grupo Kel como o \xC3\xBAltimo grupo (\"admit\")\n"
              "1 0 127.0.0.1\n");
    EXPECT_EQ(read_file(servers / "sn.bin"), "1 Kel\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    EXPECT_EQ(read_file(servers / "server.txt"), addr + "\n");
    EXPECT_NE(log().find("jogo iniciado: " + game_exe().string()), std::string::npos) << log();
  }

  // A launcher that started a game with one window preference, and what the
  // game reported. The display outlives the launcher, as in any test.
  struct Played {
    XDisplay display{1280, 800, XDisplay::WindowManager::Openbox};
    std::unique_ptr<BackgroundProcess> launcher;
    std::string window;
    GameReport game;
  };

  // Publishes release 1, starts the launcher on a fresh profile with `on_play`,
  // clicks "JOGAR" and checks the game started right. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void play_with(const std::string& on_play, Played& played) {
    server_.publish(1, kRelease1, true);
    set_on_play(on_play);
    played.window = start_until_ready(played.display, played.launcher);
    ASSERT_FALSE(played.window.empty());
    played.game = play(played.display, played.window);
    ASSERT_GT(played.game.pid, 0);
    expect_started_right(played.game);
  }

  bool toast_shown(const std::string& kind, const std::string& text) const {
    return wait_for_event("toast", [&](const patchcore::json::Value& e) {
      return e.value("kind", "") == kind && e.value("text", "") == text;
    }, kLauncherReactTimeout);
  }

  PublishedServer server_;
  std::vector<pid_t> games_;
};

TEST_F(LauncherGame, MinimizeThenTheWindowComesBackWhenTheGameExits) {
  Played played;
  ASSERT_NO_FATAL_FAILURE(play_with("minimize", played));
  auto& [display, launcher, window, game] = played;
  EXPECT_TRUE(eventually([&] { return display.iconic(window); }, kLauncherReactTimeout));

  // The player de-miniaturizes and miniaturizes again meanwhile; the game's
  // exit still brings the window back.
  display.run({"xdotool", "windowactivate", window});
  EXPECT_TRUE(eventually([&] { return !display.iconic(window); }, kLauncherReactTimeout));
  display.run({"xdotool", "windowminimize", window});
  EXPECT_TRUE(eventually([&] { return display.iconic(window); }, kLauncherReactTimeout));

  ::kill(game.pid, SIGTERM);
  EXPECT_TRUE(wait_for_log("jogo fechado: a janela do launcher volta", kLauncherReactTimeout)) << log();
  EXPECT_TRUE(eventually([&] { return !display.iconic(window); }, kLauncherReactTimeout));
  EXPECT_TRUE(launcher->running());
}

TEST_F(LauncherGame, CloseEndsTheLauncherWithZeroAndLeavesTheGameRunning) {
  Played played;
  ASSERT_NO_FATAL_FAILURE(play_with("close", played));
  EXPECT_EQ(played.launcher->wait_for_exit(kLauncherReactTimeout), 0) << stderr_of("launcher");
  EXPECT_TRUE(game_alive(played.game.pid));
}

TEST_F(LauncherGame, KeepOpenLeavesTheWindowAndASecondPlayIsRefused) {
  Played played;
  ASSERT_NO_FATAL_FAILURE(play_with("keep_open", played));
  auto& [display, launcher, window, game] = played;
  EXPECT_TRUE(toast_shown("info", "Jogo iniciado."));
  EXPECT_FALSE(display.iconic(window));
  EXPECT_TRUE(launcher->running());

  // The running-game check (the real process table) sees the game: no second start.
  EXPECT_TRUE(click_until(display, window, kPlayButton, [&] {
    return log().find("jogar recusado: fase ready: O jogo já está aberto.") != std::string::npos;
  })) << log();
  EXPECT_TRUE(toast_shown("error", "O jogo já está aberto."));
  EXPECT_EQ(parse_report(read_file(report_path()))->pid, game.pid);
}

TEST_F(LauncherGame, OfflineWithAnInstalledVersionStillPlays) {
  server_.publish(1, kRelease1, true);
  auto installed = server_.run("update", profile());
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  set_on_play("keep_open");
  XDisplay display(1280, 800);
  auto launcher = start(display, {"--skip-launcher-update", "--client-dir", client().string(), "--base-url",
                                  dead_base_url()},
                        "launcher", game_env());
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("fase offline: ")) << log() << stderr_of("launcher");

  GameReport game = play(display, window);
  ASSERT_GT(game.pid, 0);
  expect_started_right(game);
}

TEST_F(LauncherGame, RunningGameBlocksTheUpdateUntilItExits) {
  server_.publish(1, kRelease1, true);
  XDisplay display(1280, 800);
  // The game is already running when the launcher starts.
  auto env = game_env();
  env["KEL_STANDIN_NO_WINDOW"] = "1";
  BackgroundProcess game({game_exe().string()}, env, dir_ / "game");
  std::optional<GameReport> report;
  ASSERT_TRUE(eventually([&] { return (report = parse_report(read_file(report_path()))).has_value(); },
                         kLauncherStartTimeout));
  fs::remove(report_path());

  auto launcher = start_launcher(display);
  ASSERT_TRUE(wait_for_log("fase game_running: Feche o jogo para atualizar.")) << log() << stderr_of("launcher");
  EXPECT_FALSE(fs::exists(profile() / "version.ini"));

  ::kill(game.pid(), SIGTERM);
  EXPECT_TRUE(game.wait_for_exit(kLauncherReactTimeout));
  ASSERT_TRUE(wait_for_log("jogo fechado: atualizacao recomeca", kLauncherReactTimeout)) << log();
  EXPECT_TRUE(wait_for_log("fase ready: Pronto para jogar")) << log() << stderr_of("launcher");
  EXPECT_EQ(read_file(profile() / "data/a.bin"), "first release a");
}

TEST_F(LauncherGame, FreshProfileIsSeededFromTheGameBundleThenPatched) {
  server_.publish(1, kRelease1, true);
  // The bundle carries an installation of release 1, made the real way.
  fs::path seed = client() / "VYN.app/Contents/Resources/game";
  auto installed = server_.run("update", seed);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  server_.publish(2, kRelease2);

  XDisplay display(1280, 800);
  auto launcher = start_launcher(display);
  ASSERT_TRUE(wait_for_log("fase ready: Pronto para jogar")) << log() << stderr_of("launcher");
  std::string text = log();
  auto seeded = text.find("dados do jogo: ");
  ASSERT_NE(seeded, std::string::npos) << text;
  EXPECT_NE(text.find(" arquivos copiados de " + seed.string()), std::string::npos) << text;
  // Seeding came before the first update job.
  EXPECT_LT(seeded, text.find("atualizacao: inicio"));
  EXPECT_EQ(read_file(profile() / "data/a.bin"), "second release a");
  EXPECT_EQ(read_file(profile() / "data/new.bin"), "added in the second release");
}

}  // namespace
}  // namespace kel::test
