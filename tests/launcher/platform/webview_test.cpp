// The web view on a private X server with a probe page: the scheme answers,
// the start-up script, the message bridge, script evaluation and the rules
// that keep the view on its own pages.

#include "launcher/platform/webview.hpp"

#include "kel/build_id.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/platform/toolkit.hpp"
#include "launcher/platform/window.hpp"
#include "launcher/shell/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_display.hpp"

namespace kel::platform {
namespace {

namespace fs = std::filesystem;

// Ends the main loop after `limit` unless cancelled first.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers spurious wake-ups and a destructor that sets done_ before the
          // wait has begun. On a time-out the quit is posted to the main loop, so a hang turns
          // into failed expectations instead of a stuck test.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) post_to_main([] { quit_main_loop(); });
        }) {}
  // Setting done_ and joining here ends the watch together with its scope, so the thread never
  // outlives the members it uses.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because the thread starts in the constructor and uses the mutex, condition and
  // flag at once; they must already exist.
  std::thread thread_;
};

class WebViewProbe : public ::testing::Test {
 protected:
  // The variables are set before the toolkit starts, so it opens the private display, and
  // processes started later inherit them.
  static void SetUpTestSuite() {
    display_ = new test::XDisplay(1280, 800);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ASSERT_TRUE(init_toolkit());
  }
  static void TearDownTestSuite() { delete display_; }

  // A pointer, so that the X server starts with the suite and not during static initialisation.
  static test::XDisplay* display_;
};

test::XDisplay* WebViewProbe::display_ = nullptr;

// The main loop runs twice. The first run ends when the page sends its "still:" message; the
// second handles two clicks and a script from the host. The callbacks record what they see, and
// the records are compared after both runs.
TEST_F(WebViewProbe, BridgeSchemeAndNavigationRules) {
  test::TempDir dir;
  std::string page = test::read_file(fs::path(KEL_SOURCE_DIR) / "tests/launcher/pages/webview_probe.html");
  ASSERT_FALSE(page.empty());

  std::vector<std::string> messages;
  std::vector<std::string> loads;
  std::vector<std::string> asked;
  std::vector<std::string> new_windows;
  auto window = Window::create({"probe", 400, 300}, [] {});
  ASSERT_TRUE(window) << window.error();

  WebViewSpec spec;
  spec.data_dir = dir / "web";
  spec.scheme = "kel";
  // Two addresses are known and the rest get a 404. The page fetches one of each kind and reports
  // status, type, cache-control and body, so the null in the 404 report is the cache-control
  // header left out here.
  spec.respond = [&](std::string_view uri) {
    if (uri == "kel://app/index.html") return SchemeResponse{200, {{"content-type", "text/html; charset=utf-8"}}, page};
    if (uri == "kel://app/data.json") {
      return SchemeResponse{200, {{"content-type", "application/json"}, {"cache-control", "no-store"}}, "{\"a\":1}"};
    }
    return SchemeResponse{404, {{"content-type", "text/plain; charset=utf-8"}}, "nao encontrado"};
  };
  // The quotes and the non-ASCII ellipsis test the escaping of the labels, which the page reports
  // back in its first message.
  spec.init_script = init_script({{Phase::Checking, "Verificando atualizações…"}, {Phase::Ready, "\"Pronto\""}});
  spec.channel_name = "ipc";
  spec.start_url = "kel://app/index.html";
  spec.on_message = [&](std::string text) {
    messages.push_back(text);
    if (text.starts_with("still:")) quit_main_loop();
    // The second run needs both the evaluated message and the two new-window requests. Either can
    // arrive last, so on_new_window makes the same check from its side.
    if (text.starts_with("evaluated:") && new_windows.size() == 2) quit_main_loop();
  };
  spec.on_load = [&](bool finished) { loads.push_back(finished ? "finished" : "started"); };
  // The decision is left to the launcher's own rule; the wrapper just notes which addresses it was
  // asked about.
  spec.allow_navigation = [&](std::string_view url) {
    asked.emplace_back(url);
    return allow_navigation(url);
  };
  spec.on_new_window = [&](std::string_view url) {
    new_windows.emplace_back(url);
    if (new_windows.size() == 2 && !messages.empty() && messages.back().starts_with("evaluated:")) quit_main_loop();
  };
  auto view = WebView::create(**window, std::move(spec));
  ASSERT_TRUE(view) << view.error();
  (*window)->show();
  {
    Watchdog watchdog(std::chrono::seconds(120));
    run_main_loop();
  }
  // A user's clicks on a target="_blank" link and on a window.open button.
  auto id = display_->find_window("probe");
  ASSERT_TRUE(id);
  // Coordinates count from the window's corner, so these clicks depend on the 400 by 300 size
  // given above and on the layout of the probe page.
  display_->run({"xdotool", "mousemove", "--window", *id, "100", "75", "click", "1"});
  display_->run({"xdotool", "mousemove", "--window", *id, "300", "75", "click", "1"});
  // The host's scripts reach the page, which answers through the bridge.
  (*view)->evaluate("setTimeout(() => window.ipc.postMessage('evaluated:' + document.title), 1000)");
  {
    Watchdog watchdog(std::chrono::seconds(120));
    run_main_loop();
  }

  // The NUL is appended as a separate character because a C string literal would be cut off at it;
  // the bridge must deliver the text after it too.
  const std::vector<std::string> expected_messages = {
      std::string("globals:") + build::kVersionText + ":true:" +
          R"({"checking":"Verificando atualizações…","ready":"\"Pronto\""})",
      "5",
      std::string("{\"cmd\":\"play\"}") + '\0' + "junk \xc3\xa9",
      "fetch:data.json:200:application/json:no-store:{\"a\":1}",
      "fetch:missing.txt:404:text/plain; charset=utf-8:null:nao encontrado",
      "still:kel://app/index.html",
      "evaluated:probe",
  };
  EXPECT_EQ(messages, expected_messages);
  // Guards front and back below; the number of loads in between is left open.
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads.front(), "started");
  EXPECT_EQ(loads.back(), "finished");
  // Refused: the page stayed put (above), the frame never left about:blank.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "https://127.0.0.1:65534/away"), asked.end());
  // Finding the addresses in the record shows that the rule was consulted, and not that the page
  // never tried to leave.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "https://127.0.0.1:65534/frame"), asked.end());
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://127.0.0.1:65534/blank", "https://127.0.0.1:65534/open"}));
  EXPECT_TRUE(fs::is_directory(dir / "web"));
  (*view)->destroy();
  (*window)->destroy();
}

}  // namespace
}  // namespace kel::platform
