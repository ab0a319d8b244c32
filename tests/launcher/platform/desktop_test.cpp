// The blocking alert on a private X server: it shows, carries its title and
// returns when dismissed.

#include "launcher/platform/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "launcher/platform/toolkit.hpp"
#include "tests/support/x_display.hpp"

namespace kel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ShowAlert, ShowsTitledDialogUntilDismissed) {
  test::XDisplay display(1024, 768);
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(init_toolkit());

  std::atomic<bool> seen = false;
  std::atomic<bool> returned = false;
  std::thread user([&] {
    // Wait for the alert, then press Enter on it as a user would, again until
    // it is gone (a key that arrives before the dialog takes focus is lost).
    std::optional<std::string> id;
    seen = test::eventually([&] { return (id = display.find_window("Kel Launcher")).has_value(); }, 60s);
    test::eventually([&] {
      if (id) display.run({"xdotool", "windowfocus", "--sync", *id, "key", "Return"});
      return returned.load() || test::eventually([&] { return returned.load(); }, 500ms);
    }, 60s);
  });
  auto started = std::chrono::steady_clock::now();
  show_alert("Kel Launcher", "Não foi possível abrir a janela do Kel Launcher.\n\n%s %n");  // printf-like text stays text
  returned = true;
  user.join();
  EXPECT_TRUE(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

}  // namespace
}  // namespace kel::platform
