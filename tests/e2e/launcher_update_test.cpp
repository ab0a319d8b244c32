// The real KelLauncher keeping a game up to date from a patch server on
// 127.0.0.1: fresh installs, an unreachable or incomplete server, a close
// while files are being replaced, "--exit-when-ready", and the page's
// "Verificar arquivos" button.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/launcher_fixture.hpp"
#include "tests/support/published_server.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchcore::json::Value;

const GameFiles kRelease1 = {{"data/a.bin", random_bytes(300'000, 1)}, {"readme.txt", "primeira\n"}};
const GameFiles kRelease2 = {{"data/a.bin", random_bytes(300'000, 2)},
                             {"data/b.bin", random_bytes(2'000'000, 3)},
                             {"readme.txt", "segunda\n"}};

class LauncherUpdate : public LauncherFixture {
 protected:
  void SetUp() override {
    if (!PublishedServer::build_key_available()) GTEST_SKIP() << "this build trusts a release key, not a test one";
  }

  // Installs `cliver` into the profile with kelpatch, as an earlier launcher run would have.
  void preinstall(PublishedServer& server) {
    fs::create_directories(profile());
    auto result = server.run("update", profile());
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // The "fase" lines of the log, in order: "checking", "downloading", ...
  std::vector<std::string> logged_phases() const {
    std::vector<std::string> phases;
    std::string text = log();
    for (std::size_t at = text.find(" fase "); at != std::string::npos; at = text.find(" fase ", at + 1)) {
      std::size_t start = at + 6;
      phases.push_back(text.substr(start, text.find(':', start) - start));
    }
    return phases;
  }

  static std::function<bool(const Value&)> state_is(std::string phase, std::string text) {
    return [phase, text](const Value& e) { return e.value("phase", "") == phase && e.value("text", "") == text; };
  }

  void expect_files(const GameFiles& files) const {
    for (const auto& [rel, content] : files) {
      SCOPED_TRACE(rel);
      EXPECT_TRUE(read_file(profile() / rel) == content);
    }
  }
};

TEST_F(LauncherUpdate, FreshProfileUpdatesToTheLatestReleaseAndEndsReady) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  server.publish(1, kRelease1, true);
  server.publish(2, kRelease2, true);
  XDisplay display(1280, 800);
  auto launcher = start(display, args(server.http().base_url()), "launcher");
  ASSERT_TRUE(wait_for_event("state", state_is("ready", "Pronto para jogar"))) << log() << stderr_of("launcher");
  expect_files(kRelease2);

  // The page ends with the installed version; the log keeps every phase in order.
  auto versions = page_events("version");
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.back()["version"], "1.0.2");
  EXPECT_EQ(versions.back()["cliver"], 2);
  EXPECT_EQ(versions.back()["latest"], "1.0.2");
  auto states = page_events("state");
  EXPECT_EQ(states.back()["text"], "Pronto para jogar");
  // The engine may look at what is on disk (verifying) before it downloads.
  std::vector<std::string> phases = logged_phases();
  std::erase(phases, "verifying");
  std::vector<std::string> expected = {"checking", "downloading", "applying", "ready"};
  EXPECT_EQ(phases, expected) << log();
  // The page never goes back to an earlier phase. It may see fewer: until it
  // has loaded, only the newest state waits for it.
  auto position = expected.begin();
  for (const Value& state : states) {
    std::string phase = state.value("phase", "");
    if (phase == "verifying") continue;
    position = std::find(position, expected.end(), phase);
    ASSERT_NE(position, expected.end()) << phase << " out of order in " << read_file(dir_ / "page-events.txt");
  }
  std::string text = log();
  EXPECT_NE(text.find("bases: " + server.http().base_url()), std::string::npos) << text;
  EXPECT_NE(text.find("atualizacao: cliente 1.0.2"), std::string::npos) << text;
  EXPECT_EQ(text.find("atualizacao: erro"), std::string::npos) << text;
}

TEST_F(LauncherUpdate, ExitWhenReadyExitsWithZeroWhenUpToDateAndOneWhenTheServerIsDown) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  server.publish(1, kRelease1, true);
  preinstall(server);
  XDisplay display(1280, 800);
  {
    auto launcher = start(display, args(server.http().base_url(), {"--exit-when-ready"}), "ready");
    EXPECT_EQ(launcher->wait_for_exit(kLauncherStartTimeout), 0) << log() << stderr_of("ready");
    EXPECT_NE(log().find("--exit-when-ready: fase ready, saindo com 0"), std::string::npos) << log();
  }
  {
    auto launcher = start(display, args(dead_base_url(), {"--exit-when-ready"}), "down");
    EXPECT_EQ(launcher->wait_for_exit(kLauncherStartTimeout), 1) << log() << stderr_of("down");
    EXPECT_NE(log().find("--exit-when-ready: fase offline, saindo com 1"), std::string::npos) << log();
  }
}

TEST_F(LauncherUpdate, ServerDownShowsOfflineWithOrWithoutAnInstalledVersion) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  server.publish(1, kRelease1, true);
  XDisplay display(1280, 800);
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "nothing installed");
    if (installed) preinstall(server);
    auto launcher = start(display, args(dead_base_url()), installed ? "installed" : "empty");
    EXPECT_TRUE(wait_for_event("state", state_is("offline", "Sem conexão com o servidor de atualização.")))
        << log();
    // The installed version, or none, and never a latest one while offline.
    EXPECT_TRUE(wait_for_event("version", [&](const Value& e) {
      return e["latest"].is_null() && (installed ? e["version"] == "1.0.1" : e["version"].is_null());
    })) << log();
    launcher.reset();
    fs::remove(dir_ / "page-events.txt");
  }
}

TEST_F(LauncherUpdate, MissingLatestJsonIsOfflineBeforeADownloadAndAnErrorAfterOne) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  server.publish(1, kRelease1, true);
  preinstall(server);
  // Without a full package the files of release 2 come one by one as objects.
  server.publish(2, kRelease2, false);
  XDisplay display(1280, 800);
  {
    // The pointer to the latest release is gone: the installed game stays playable.
    fs::rename(server.tree() / "latest.json", dir_ / "latest.json");
    auto launcher = start(display, args(server.http().base_url()), "before");
    EXPECT_TRUE(wait_for_event("state", state_is("offline",
                                                  "Servidor de atualização indisponível. Você pode jogar com a "
                                                  "versão instalada.")))
        << log();
    fs::rename(dir_ / "latest.json", server.tree() / "latest.json");
  }
  fs::remove(dir_ / "page-events.txt");
  {
    // The release is announced but its files went missing once the download began.
    for (const char* dir : {"objects", "zips"}) fs::remove_all(server.tree() / dir);
    auto launcher = start(display, args(server.http().base_url()), "after");
    EXPECT_TRUE(wait_for_event("state", state_is("error", "Atualização não encontrada no servidor. Tente mais tarde.")))
        << log();
    EXPECT_NE(log().find("atualizacao: erro NotFound(\"objects/"), std::string::npos) << log();
  }
}

TEST_F(LauncherUpdate, ClosingWhileFilesAreReplacedHidesTheWindowAndExitsWhenTheJobEnds) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  server.publish(1, kRelease1, true);
  XDisplay display(1280, 800, XDisplay::WindowManager::Openbox);
  fs::path gate = dir_ / "apply-gate";
  auto launcher = start_gated(display, args(server.http().base_url()), "launcher", gate);
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("pagina: carregada")) << log();
  // The job now waits just before its first file replacement.
  ASSERT_TRUE(eventually([&] { return fs::exists(fs::path(gate.string() + ".waiting")); }, kLauncherStartTimeout))
      << log();

  click(display, window, kCloseButton);
  ASSERT_TRUE(wait_for_log("fechar adiado: arquivos sendo aplicados", kLauncherReactTimeout)) << log();
  EXPECT_TRUE(eventually([&] { return !display.find_window("Kel Launcher"); }, kLauncherReactTimeout));
  EXPECT_TRUE(launcher->running());

  write_file(gate, "");
  EXPECT_EQ(launcher->wait_for_exit(kLauncherStartTimeout), 0) << log();
  EXPECT_NE(log().find("fechar adiado: fluxo terminou (ready), saindo"), std::string::npos) << log();
  expect_files(kRelease1);
}

TEST_F(LauncherUpdate, VerifyButtonRepairsADamagedFile) {
  PublishedServer server(PublishedServer::Signing::BuildDevKey);
  server.publish(1, kRelease1, true);
  preinstall(server);
  XDisplay display(1280, 800);
  auto launcher = start(display, args(server.http().base_url()), "launcher");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_event("state", state_is("ready", "Pronto para jogar"))) << log();

  write_file(profile() / "readme.txt", "estragado\n");
  auto repaired = [](const Value& e) { return e.value("kind", "") == "ok" && e.value("text", "") == "1 arquivo reparado."; };
  EXPECT_TRUE(click_until(display, window, kVerifyButton, [&] { return wait_for_event("toast", repaired, 0s); }))
      << log();
  EXPECT_NE(log().find("verificar arquivos: inicio"), std::string::npos);
  EXPECT_NE(log().find(R"(verificar arquivos: 2 conferidos, 1 reparados ["readme.txt"])"), std::string::npos) << log();
  expect_files(kRelease1);
}

}  // namespace
}  // namespace kel::test
