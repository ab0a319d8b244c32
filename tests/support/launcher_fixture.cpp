/*
 * Runs the launcher as a child process on a given X display and observes it from outside, through
 * the files it writes and the window it shows. start and start_gated both end in start_from, which
 * points the child at folders under the test's temporary directory. The log and the event trace
 * are read again from the beginning on each poll, so the waiting methods keep no position between
 * calls and also accept what was written before they were called. Clicks go through xdotool to the
 * window id that wait_for_window returns.
 */
#include "tests/support/launcher_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace kel::test {

namespace fs = std::filesystem;

std::string dead_base_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks the kernel for any free port; getsockname below reads back which one
  // it picked.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: connections are refused
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::vector<std::string> LauncherFixture::args(const std::string& base_url, std::vector<std::string> more) const {
  std::vector<std::string> all = {"--skip-launcher-update", "--client-dir", client().string(), "--base-url", base_url};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

std::unique_ptr<BackgroundProcess> LauncherFixture::start(const XDisplay& display, std::vector<std::string> args,
                                                          const std::string& name,
                                                          const std::map<std::string, std::string>& extra_env) {
  return start_from(KEL_LAUNCHER_EXE, display, std::move(args), name, extra_env);
}

std::unique_ptr<BackgroundProcess> LauncherFixture::start_gated(const XDisplay& display, std::vector<std::string> args,
                                                                const std::string& name, const fs::path& gate) {
  // The gate path reaches the child through its environment, so args stays the same as for an
  // ungated run.
  return start_from(KEL_GATED_LAUNCHER_EXE, display, std::move(args), name, {{"KEL_TEST_APPLY_GATE", gate.string()}});
}

std::unique_ptr<BackgroundProcess> LauncherFixture::start_from(const fs::path& exe, const XDisplay& display,
                                                               std::vector<std::string> args, const std::string& name,
                                                               const std::map<std::string, std::string>& extra_env) {
  // An existing folder is fine here, so one test can start the launcher several times. The mode is
  // set separately because create_directories follows the umask, while an XDG runtime directory
  // has to be accessible to its owner only.
  fs::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  std::map<std::string, std::string> env = {
      {"DISPLAY", display.name()},
      {"KEL_MAC_PROFILE", profile().string()},
      {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
      // The headless environment the launcher is documented to need.
      {"NO_AT_BRIDGE", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"KEL_EVENT_TRACE", (dir_ / "page-events.txt").string()},
  };
  // Applied last, so a test's value wins over the defaults above. Replacing KEL_EVENT_TRACE would
  // leave page_events and page_requests reading the default path.
  for (const auto& [key, value] : extra_env) env[key] = value;
  args.insert(args.begin(), exe.string());
  return std::make_unique<BackgroundProcess>(args, env, dir_ / name);
}

bool LauncherFixture::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::string LauncherFixture::wait_for_window(const XDisplay& display) const {
  std::optional<std::string> id;
  // The assignment inside the condition keeps the result of the latest poll, so after a timeout id
  // is empty and the caller gets "".
  eventually([&] { return (id = display.find_window("Kel Launcher")).has_value(); }, kLauncherStartTimeout);
  return id.value_or("");
}

void LauncherFixture::click(const XDisplay& display, const std::string& window, PagePoint at) const {
  display.run({"xdotool", "mousemove", "--window", window, std::to_string(at.x), std::to_string(at.y), "click", "1"});
}

bool LauncherFixture::click_until(const XDisplay& display, const std::string& window, PagePoint at,
                                  const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  using namespace std::chrono_literals;
  // The inner wait gives one click up to 5 s to take effect before the next is sent, so a slow
  // reaction is not answered with a second click. done is consulted only after a click: a
  // condition that already holds still costs one.
  return eventually(
      [&] {
        click(display, window, at);
        return eventually(done, 5s);
      },
      timeout);
}

std::vector<patchcore::json::Value> LauncherFixture::page_events() const {
  std::vector<patchcore::json::Value> events;
  std::string text = read_file(dir_ / "page-events.txt");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    // Each line is the script the page ran: "window.kel && window.kel.emit({...});".
    std::string_view line = std::string_view(text).substr(start, end - start);
    // For "window.kel && window.kel.emit({});" open is 25 and the size 34, so the cut starts at
    // 30, past "emit(", and takes 34 - 25 - 5 - 2 = 2 characters: "{}".
    std::size_t open = line.find("emit(");
    if (open != std::string_view::npos && line.ends_with(");")) {
      line = line.substr(open + 5, line.size() - open - 5 - 2);
      // Text that does not parse as JSON is skipped without failing the test.
      if (auto value = patchcore::json::parse(line)) events.push_back(std::move(*value));
    }
    start = end + 1;
  }
  return events;
}

std::vector<patchcore::json::Value> LauncherFixture::page_events(const std::string& type) const {
  std::vector<patchcore::json::Value> matching;
  // The loop keeps the returned temporary vector alive, so its events can be moved out.
  for (auto& event : page_events()) {
    if (event.value("type", "") == type) matching.push_back(std::move(event));
  }
  return matching;
}

std::vector<LauncherFixture::PageRequest> LauncherFixture::page_requests() const {
  std::vector<PageRequest> requests;
  // With no newline in the file yet, rfind gives npos and npos + 1 wraps to 0, so an unfinished
  // first line yields no requests.
  std::string text = read_file(dir_ / "page-events.txt");
  // Up to the last whole line: the launcher may be writing the next one.
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  std::string line;
  // "// {uri} {status} {bytes}" lines, between the scripts.
  while (std::getline(lines, line)) {
    if (!line.starts_with("// ")) continue;
    std::istringstream fields(line.substr(3));
    PageRequest request;
    // Kept only when all three fields parse.
    if (fields >> request.uri >> request.status >> request.size) requests.push_back(std::move(request));
  }
  return requests;
}

bool LauncherFixture::wait_for_event(const std::string& type,
                                     const std::function<bool(const patchcore::json::Value&)>& match,
                                     std::chrono::milliseconds timeout) const {
  // An event from before the call satisfies this too, so a test waiting for a second occurrence
  // has to tell the two apart in match.
  return eventually(
      [&] {
        for (const auto& event : page_events(type)) {
          if (match(event)) return true;
        }
        return false;
      },
      timeout);
}

}  // namespace kel::test
