// The real KelLauncher under a private X server: window, page, bridge, single
// instance and activation.

#include <gtest/gtest.h>


#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "tests/support/launcher_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "Verificar e reparar", right-aligned beside the play button in the footer.
constexpr PagePoint kVerifyPoint{800, 598};

using LauncherWindow = LauncherFixture;

TEST_F(LauncherWindow, DemoExitAfterClosesWithZeroAndLogsTheStart) {
  XDisplay display(1280, 800);
  auto started = std::chrono::steady_clock::now();
  auto launcher = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "2", "--client-dir",
                                  client().string()},
                        "launcher");
  EXPECT_FALSE(wait_for_window(display).empty());
  auto code = launcher->wait_for_exit(kLauncherStartTimeout);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << stderr_of("launcher");
  EXPECT_GE(elapsed, 2s);

  std::regex first_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z Kel Launcher 1\.0\.0 \([A-Za-z0-9._+-]+\) iniciado; cliente: )" +
                        std::regex_replace(client().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"( \(demo\)\r\n)");
  std::string text = log();
  EXPECT_TRUE(std::regex_search(text.substr(0, text.find('\n') + 1), first_line)) << text;
  EXPECT_TRUE(fs::is_directory(profile() / "LauncherWebKit"));
}

TEST_F(LauncherWindow, PageLoadsAndItsButtonsDriveTheWindow) {
  XDisplay display(1280, 800, XDisplay::WindowManager::Openbox);
  auto launcher = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "600"}, "launcher");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("pagina: carregada")) << log() << stderr_of("launcher");

  auto geometry = display.geometry(window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1100);
  EXPECT_EQ(geometry->height, 660);
  EXPECT_EQ(geometry->x, (1280 - 1100) / 2);
  EXPECT_EQ(geometry->y, (800 - 660) / 2);
  // The demo fills the page within a second or two; give it that, then look.
  eventually([] { return false; }, 1500ms);
  EXPECT_TRUE(display.screenshot(artifacts_dir() / "launcher_window.png"));

  // The page's minimise button reaches the host through window.ipc.postMessage.
  click(display, window, kMinimizeButton);
  EXPECT_TRUE(eventually([&] { return display.iconic(window); }, kLauncherReactTimeout));
  EXPECT_TRUE(wait_for_log("pagina: primeira mensagem (minimize)", kLauncherReactTimeout)) << log();

  // A second launcher exits at once and brings the first back.
  auto second = start(display, {"--skip-launcher-update", "--demo"}, "second");
  auto second_code = second->wait_for_exit(kLauncherStartTimeout);
  ASSERT_TRUE(second_code);
  EXPECT_EQ(*second_code, 0) << stderr_of("second");
  EXPECT_TRUE(eventually([&] { return !display.iconic(window); }, kLauncherReactTimeout));
  EXPECT_TRUE(launcher->running());

  // The close button ends the launcher normally.
  click(display, window, kCloseButton);
  auto code = launcher->wait_for_exit(kLauncherReactTimeout);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << stderr_of("launcher");
}

TEST_F(LauncherWindow, DemoPlaysTheUpdateThenVerifiesWhenAsked) {
  XDisplay display(1280, 800);
  auto launcher = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "600", "--client-dir",
                                  client().string()},
                        "launcher");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("demo: atualizacao concluida")) << log() << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("pagina: carregada")) << log();

  // The page's verify button reaches the demo, which plays its verify sequence.
  click(display, window, kVerifyPoint);
  EXPECT_TRUE(wait_for_log("demo: verificacao iniciada", kLauncherReactTimeout)) << log();
  EXPECT_TRUE(wait_for_log("demo: verificacao concluida", kLauncherReactTimeout)) << log();
  EXPECT_TRUE(display.screenshot(artifacts_dir() / "launcher_demo_verified.png"));
  EXPECT_FALSE(fs::exists(client() / "launcher_cache")) << "the demo writes nothing";
  EXPECT_TRUE(launcher->running());
}

TEST_F(LauncherWindow, DraggingTheTopStripMovesTheWindow) {
  // Room on every side: the window manager snaps windows to nearby screen edges.
  XDisplay display(1600, 1000, XDisplay::WindowManager::Openbox);
  auto launcher = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "600"}, "launcher");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("pagina: carregada")) << log() << stderr_of("launcher");
  auto before = display.geometry(window);
  ASSERT_TRUE(before);

  // Press on the strip between the tabs and the window buttons; the page asks
  // the host to move the window, which then follows the mouse.
  display.run({"xdotool", "mousemove", "--window", window, "950", "60", "mousedown", "1"});
  ASSERT_TRUE(wait_for_log("pagina: primeira mensagem (drag)", kLauncherReactTimeout)) << log();
  // The window manager takes the move over a moment after the page asked, and
  // pointer steps before that are lost: step until the window follows, then
  // nine more. It ends up moved by whole steps, at least those ten.
  std::optional<XDisplay::Geometry> after;
  auto moved_steps = [&]() -> int {
    after = display.geometry(window);
    if (!after) return 0;
    int dx = before->x - after->x, dy = before->y - after->y;
    return dx > 0 && dx % 10 == 0 && dx == 2 * dy ? dx / 10 : 0;
  };
  auto step = [&] { display.run({"xdotool", "mousemove_relative", "--", "-10", "-5"}); };
  int steps = 0;
  while (steps < 10 && moved_steps() == 0) {
    step();
    ++steps;
    eventually([&] { return moved_steps() > 0; }, 3s);
  }
  for (int more = 0; more < 9; ++more, ++steps) step();
  display.run({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(eventually([&] { return moved_steps() >= 10; }, kLauncherReactTimeout))
      << "moved to " << (after ? after->x : -1) << "," << (after ? after->y : -1) << " after " << steps << " steps";
  EXPECT_LE(moved_steps(), steps);
}

TEST_F(LauncherWindow, TwoLaunchersStartedTogetherLeaveOne) {
  XDisplay display(1280, 800);
  auto a = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "600"}, "a");
  auto b = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "600"}, "b");
  bool one_ended = eventually([&] { return !a->running() || !b->running(); }, kLauncherStartTimeout);
  ASSERT_TRUE(one_ended);
  BackgroundProcess& ended = a->running() ? *b : *a;
  BackgroundProcess& kept = a->running() ? *a : *b;
  EXPECT_EQ(ended.wait_for_exit(0ms), 0);
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(kept.running());
  ASSERT_TRUE(wait_for_log("pagina: carregada"));
  click(display, window, kCloseButton);
  EXPECT_EQ(kept.wait_for_exit(kLauncherReactTimeout), 0);
}

TEST_F(LauncherWindow, WindowLargerThanTheScreenGoesTopLeft) {
  XDisplay display(800, 600);
  auto launcher = start(display, {"--skip-launcher-update", "--demo", "--demo-exit-after", "600"}, "launcher");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  auto geometry = display.geometry(window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, 0);
  EXPECT_EQ(geometry->y, 0);
}

TEST_F(LauncherWindow, WithoutDisplayExitsWithOneAndSaysWhy) {
  // No X server at this address: the window cannot be created.
  fs::create_directories(dir_ / "run");
  std::map<std::string, std::string> env = {{"DISPLAY", ":65000"},
                                            {"KEL_MAC_PROFILE", profile().string()},
                                            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                            {"NO_AT_BRIDGE", "1"}};
  BackgroundProcess launcher({KEL_LAUNCHER_EXE, "--skip-launcher-update", "--demo"}, env, dir_ / "nodisplay");
  EXPECT_EQ(launcher.wait_for_exit(kLauncherStartTimeout), 1);
  EXPECT_NE(stderr_of("nodisplay").find("Kel Launcher: Não foi possível abrir a janela do Kel Launcher."),
            std::string::npos)
      << stderr_of("nodisplay");
}

}  // namespace
}  // namespace kel::test
