// The player's control over a running download, in the real KelLauncher under
// a private X server against a paced local server: "Pausar" stops the
// transfers and keeps what arrived, "Continuar" and a later start take up
// from there without asking the server for a byte the resume area held, and
// a download limit saved in the options dialog reaches the running download.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include "patchcore/update/resume.hpp"
#include "patchcore/version_ini.hpp"
#include "tests/support/launcher_fixture.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/resume_watch.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using patchcore::json::Value;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
// A rate is measured this long after a change, over this window: long enough
// that the steps in which the page sees the bytes hardly count.
constexpr std::chrono::seconds kRateSettle{2};
constexpr std::chrono::seconds kRateWindow{4};

std::uint64_t size_of(const GameFiles& files) {
  std::uint64_t total = 0;
  for (const auto& [rel, content] : files) total += content.size();
  return total;
}

// Seconds since the epoch of a log line's timestamp ("2026-12-01T10:00:00.25Z").
double log_seconds(std::string_view line) {
  std::tm tm{};
  std::istringstream in{std::string(line.substr(0, 19))};
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  double seconds = static_cast<double>(timegm(&tm));
  if (line.size() > 20 && line[19] == '.') seconds += std::stod("0" + std::string(line.substr(19, line.find('Z') - 19)));
  return seconds;
}

class LauncherPause : public LauncherFixture {
 protected:
  LauncherPause() : server_(PublishedServer::Signing::BuildDevKey) {}

  void SetUp() override {
    if (!PublishedServer::build_key_available()) GTEST_SKIP() << "this build trusts a release key, not a test one";
  }

  // The "state" events so far; `from` on.
  std::vector<Value> states(std::size_t from = 0) const {
    std::vector<Value> all = page_events("state");
    return from < all.size() ? std::vector<Value>(all.begin() + std::ptrdiff_t(from), all.end()) : std::vector<Value>{};
  }

  // Waits for a state from index `from` on for which `match` holds; its index.
  std::optional<std::size_t> wait_for_state(std::size_t from, const std::function<bool(const Value&)>& match,
                                            std::chrono::milliseconds timeout = kLauncherStartTimeout) const {
    std::optional<std::size_t> found;
    eventually(
        [&] {
          std::vector<Value> all = page_events("state");
          for (std::size_t i = from; i < all.size(); ++i) {
            if (match(all[i])) {
              found = i;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  static std::function<bool(const Value&)> phase_is(std::string phase) {
    return [phase](const Value& e) { return e.value("phase", "") == phase; };
  }
  static std::function<bool(const Value&)> downloaded_at_least(std::uint64_t bytes) {
    return [bytes](const Value& e) {
      return e.value("phase", "") == "downloading" && e["done"].get<std::uint64_t>() >= bytes;
    };
  }

  // The bytes done of the newest downloading state.
  std::uint64_t downloaded() const {
    std::vector<Value> all = states();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->value("phase", "") == "downloading") return (*it)["done"].get<std::uint64_t>();
    }
    return 0;
  }

  std::size_t log_count(std::string_view text) const { return count_of(log(), text); }

  bool wait_for_log_count(std::string_view text, std::size_t n) const {
    return eventually([&] { return log_count(text) >= n; }, kLauncherReactTimeout);
  }

  // Clicks the pause control until the host took the command that the log
  // names for the `n`-th time.
  bool use_pause_control(const XDisplay& display, const std::string& window, std::string_view logged,
                         std::size_t n) const {
    return click_until(display, window, kPauseButton, [&] { return log_count(logged) >= n; });
  }

  // The timestamps of the log lines with `text`, in order.
  std::vector<double> log_times(std::string_view text) const {
    std::vector<double> times;
    std::istringstream lines(log());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(text) != std::string::npos) times.push_back(log_seconds(line));
    }
    return times;
  }

  // The download rate the page shows over `window`, once `settle` has let
  // what was in flight at the last change arrive.
  double measured_rate() const {
    std::this_thread::sleep_for(kRateSettle);
    const std::uint64_t before = downloaded();
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(kRateWindow);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return static_cast<double>(downloaded() - before) / seconds;
  }

  PublishedServer server_;
};

// Pause, continue, pause again and close, start again: each pause stops the
// transfers, keeps the bytes on disk and changes nothing in the game; no
// later request asks for what the resume area held at a pause; the game ends
// complete.
TEST_F(LauncherPause, PausingContinuingAndClosingNeverFetchAByteTwice) {
  const GameFiles files = {{"data/big.pak", random_bytes(9 * kMiB, 1)},
                           {"data/mid.pak", random_bytes(3 * kMiB, 2)},
                           {"readme.txt", "pausa\n"}};
  server_.publish(1, files);
  // Paced so that a megabyte arrives in a few seconds; once the test has seen
  // it, the server slows to a crawl, so the download is still running however
  // long the click on the pause control takes to land.
  constexpr std::uint64_t kSteady = 256 * 1024;
  constexpr std::uint64_t kCrawl = 32 * 1024;
  server_.http().set_rate_limit(kSteady);
  const patchcore::ResumeStore area(profile() / "launcher_cache", true);
  RefetchGuard guard(watched_objects(server_.tree(), area));
  XDisplay display(1280, 800);
  auto launcher = start(display, args(server_.http().base_url()), "first");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("first");

  const auto pause_and_check = [&](std::size_t n, std::size_t from) -> std::size_t {
    EXPECT_TRUE(use_pause_control(display, window, "atualizacao: pausa pedida", n)) << log();
    auto paused = wait_for_state(from, phase_is("paused"), kLauncherReactTimeout);
    EXPECT_TRUE(paused) << log();
    if (!paused) return from;
    const Value state = states()[*paused];
    EXPECT_EQ(state["text"], "Pausado");
    EXPECT_GT(state["done"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(state["total"].get<std::uint64_t>(), size_of(files));
    // Every request sent before the pause is recorded once its connection closed.
    EXPECT_TRUE(eventually([&] { return server_.http().open_connections() == 0; }, kLauncherReactTimeout));
    guard.check(server_.http());
    guard.remember();
    EXPECT_GT(guard.bytes_on_disk(), 0u);
    EXPECT_FALSE(fs::exists(profile() / "data/big.pak")) << "nothing reaches the game while paused";
    EXPECT_FALSE(patchcore::read_version_ini(profile()));
    // Nothing moves while paused.
    const std::uint64_t sent = server_.http().bytes_sent();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server_.http().bytes_sent(), sent);
    EXPECT_EQ(server_.http().open_connections(), 0);
    return *paused + 1;
  };

  ASSERT_TRUE(wait_for_state(0, downloaded_at_least(kMiB))) << log();
  server_.http().set_rate_limit(kCrawl);
  std::size_t next = pause_and_check(1, 0);
  const std::uint64_t at_first_pause = downloaded();

  server_.http().set_rate_limit(kSteady);
  ASSERT_TRUE(use_pause_control(display, window, "atualizacao: continua", 1)) << log();
  ASSERT_TRUE(wait_for_state(next, downloaded_at_least(at_first_pause + kMiB))) << log();
  server_.http().set_rate_limit(kCrawl);
  next = pause_and_check(2, next);

  // Closing while paused leaves at once: nothing runs that it would wait for.
  click(display, window, kCloseButton);
  EXPECT_EQ(launcher->wait_for_exit(kLauncherReactTimeout), 0) << log();
  EXPECT_EQ(log().find("fechar adiado"), std::string::npos) << log();
  guard.check(server_.http());

  // The next start takes up the download from the resume area.
  server_.http().set_rate_limit(0);
  auto again = start(display, args(server_.http().base_url()), "again");
  ASSERT_TRUE(wait_for_state(next, phase_is("ready"))) << log() << stderr_of("again");
  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(read_file(profile() / rel) == content);
  }
  EXPECT_TRUE(eventually([&] { return server_.http().open_connections() == 0; }, kLauncherReactTimeout));
  guard.check(server_.http());

  const std::vector<double> asked = log_times("atualizacao: pausa pedida");
  const std::vector<double> stopped = log_times("atualizacao: pausada em");
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(stopped.size(), 2u);
  std::uint64_t sent = 0;
  for (const Watched& file : guard.files()) sent += server_.http().bytes_sent(file.path);
  std::printf("[ figures  ] pause took %.0f ms and %.0f ms from the command to the job's end; %llu of %llu object "
              "bytes sent\n",
              1000 * (stopped[0] - asked[0]), 1000 * (stopped[1] - asked[1]), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(size_of(files)));
}

// The options dialog's download limit, saved while a download runs: raised,
// lowered and removed, the running download follows within a few seconds.
// Upper bounds are tight (a limit holds on any machine); lower bounds are a
// fraction of what the server sends, which any machine reaches.
TEST_F(LauncherPause, ALimitSavedInTheOptionsReachesTheRunningDownload) {
  const GameFiles files = {{"data/huge.pak", random_bytes(32 * kMiB, 3)}};
  server_.publish(1, files);
  constexpr double kServerRate = 512 * 1024;
  // While the dialog is worked, however long that takes, the download crawls.
  constexpr std::uint64_t kCrawl = 32 * 1024;
  server_.http().set_rate_limit(static_cast<std::uint64_t>(kServerRate));
  write_file(profile() / "launcher_settings.ini",
             "# Preferencias do Kel Launcher (nao e alterado pelos patches).\non_play=minimize\nmax_kbps=100\n");
  XDisplay display(1280, 800);
  auto launcher = start(display, args(server_.http().base_url()), "launcher");
  std::string window = wait_for_window(display);
  ASSERT_FALSE(window.empty()) << stderr_of("launcher");
  ASSERT_TRUE(wait_for_log("limite de download: 100 KB/s")) << log();
  ASSERT_TRUE(wait_for_state(0, downloaded_at_least(1))) << log();

  // The limit the preferences file holds ("0": none).
  const auto saved_limit = [&] {
    const std::string ini = read_file(profile() / "launcher_settings.ini");
    const std::size_t at = ini.find("max_kbps=");
    return at == std::string::npos ? std::string() : ini.substr(at + 9, ini.find('\n', at) - at - 9);
  };
  const auto saved_count = [&] {
    std::size_t n = 0;
    for (const Value& e : page_events("settings")) n += e.contains("saved");
    return n;
  };
  // Opens the dialog, types `kbps` ("" for no limit) into the limit field and
  // saves, until the file holds it (the web process may take the click on
  // "Salvar" before the last keys); true once the log shows that the running
  // job took `logged`. The gear is clicked only while the dialog is closed:
  // a second click would close it.
  const auto save_limit = [&](const std::string& kbps, const std::string& logged) {
    const std::size_t before = log_count(logged);
    for (int attempt = 0; attempt < 5 && saved_limit() != (kbps.empty() ? "0" : kbps); ++attempt) {
      const std::size_t saved = saved_count();
      const std::size_t settings = page_events("settings").size();
      click(display, window, kSettingsButton);
      // The open dialog asks for the settings again every two seconds: a
      // second answer means it is open and filled.
      if (!eventually([&] { return page_events("settings").size() >= settings + 2; }, kLauncherReactTimeout)) {
        return false;
      }
      click(display, window, kLimitField);
      display.run({"xdotool", "key", "ctrl+a", "BackSpace"});
      if (!kbps.empty()) display.run({"xdotool", "type", "--delay", "50", kbps});
      std::this_thread::sleep_for(500ms);
      click(display, window, kOptionsSaveButton);
      // Saving closes the dialog.
      if (!eventually([&] { return saved_count() > saved; }, kLauncherReactTimeout)) return false;
    }
    return wait_for_log_count(logged, before + 1);
  };
  struct Stage {
    const char* name;
    std::string kbps;
    std::string logged;
    double at_most;   // bytes per second, or 0
    double at_least;  // bytes per second, or 0
  };
  const Stage kStages[] = {
      {"the limit the download started with", "", "", 1.5 * 100 * 1024, 0},
      {"raised", "2000", "limite de download: 2000 KB/s", 0, kServerRate / 2},
      {"lowered", "100", "limite de download: 100 KB/s", 1.5 * 100 * 1024, 0},
      {"removed", "", "limite de download: removido", 0, kServerRate / 2},
  };
  for (const Stage& stage : kStages) {
    SCOPED_TRACE(stage.name);
    if (!stage.logged.empty()) {
      server_.http().set_rate_limit(kCrawl);
      ASSERT_TRUE(save_limit(stage.kbps, stage.logged)) << log();
      server_.http().set_rate_limit(static_cast<std::uint64_t>(kServerRate));
    }
    const double rate = measured_rate();
    ASSERT_LT(downloaded(), size_of(files)) << "the download ended before the change could be seen";
    std::printf("[ figures  ] %s: %.0f KiB/s\n", stage.name, rate / 1024);
    if (stage.at_most > 0) {
      // The page sees the bytes in steps, and reads begun before the change
      // end under the old limit: a window may hold a little more.
      constexpr double kStepSlack = 256 * 1024;
      EXPECT_LE(rate, stage.at_most + kStepSlack / static_cast<double>(kRateWindow.count()));
    }
    if (stage.at_least > 0) {
      EXPECT_GE(rate, stage.at_least);
    }
  }
}

}  // namespace
}  // namespace kel::test
