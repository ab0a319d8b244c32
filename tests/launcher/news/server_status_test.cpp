// The server status poller on a real HTTP server, with its logging rules.

#include "launcher/news/server_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/event_recorder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StatusPoll, ReportsWhatTheBodySays) {
  struct Case {
    std::string body;
    bool online;
    std::optional<std::uint32_t> players;
  };
  // A bad player count only loses the count: text, a fraction or a negative number gives no value
  // while the server stays online. A count too large for 32 bits is held at 4294967295. If
  // `online` is missing or not a boolean, the whole body is distrusted and the report is offline
  // with 0 players. An explicit false keeps its count, here 3.
  const Case kCases[] = {
      {R"({"online":true,"players":12})", true, 12},
      {R"({"online":true,"players":-1})", true, std::nullopt},
      {R"({"online":true,"players":"12"})", true, std::nullopt},
      {R"({"online":true,"players":1.5})", true, std::nullopt},
      {R"({"online":true})", true, std::nullopt},
      {R"({"online":true,"players":99999999999})", true, 4294967295u},
      {R"({"online":false,"players":3,"extra":[]})", false, 3},
      {R"({"online":"true","players":12})", false, 0},
      {R"({"players":12})", false, 0},
      {"<html>", false, 0},
      {"[true]", false, 0},
  };
  TestHttpServer server;
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    server.put("/api/status", c.body);
    // A new poll for each case, so no state from the previous body can affect the report.
    server_status::StatusPoll poll;
    StatusEv report = poll.poll(client, server.url("/api/status"), log);
    EXPECT_EQ(report.online, c.online);
    EXPECT_EQ(report.players, c.players);
  }
}

TEST(StatusPoll, RejectsBodiesOverTheLimit) {
  TestHttpServer server;
  // Left open inside the "pad" string. Each use adds filler and then the closing quote and brace,
  // so both bodies are valid JSON that says online, and only their length can make the results
  // differ.
  std::string padded = R"({"online":true,"players":1,"pad":")";
  // The opening part has 34 characters and the ending 2, so 4060 x's bring the body to exactly
  // 4096 bytes, which must still be accepted. The long body has 5036.
  server.put("/ok", padded + std::string(4096 - padded.size() - 2, 'x') + "\"}");
  server.put("/long", padded + std::string(5000, 'x') + "\"}");
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  EXPECT_TRUE(server_status::StatusPoll().poll(client, server.url("/ok"), log).online);
  EXPECT_FALSE(server_status::StatusPoll().poll(client, server.url("/long"), log).online);
}

TEST(StatusPoll, ALongOutageLogsOneErrorAndOneChange) {
  TestHttpServer server;
  server.put("/api/status", R"({"online":true,"players":1})");
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  // One object serves all the polls, since it remembers what was last logged. A new one for each
  // poll would log the outage again every time.
  server_status::StatusPoll poll;
  std::string url = server.url("/api/status");
  EXPECT_TRUE(poll.poll(client, url, log).online);
  server.always("/api/status", Reply::with_status(502));
  for (int i = 0; i < 120; ++i) {  // an hour of polls
    StatusEv report = poll.poll(client, url, log);
    ASSERT_FALSE(report.online);
    // A failed request reports 0 players, not an absent count.
    ASSERT_EQ(report.players, 0u);
  }
  // Removes the fixed 502 so that the body stored at the start is served again.
  server.clear_behaviour();
  EXPECT_TRUE(poll.poll(client, url, log).online);

  std::string text = read_file(log.path());
  EXPECT_EQ(count_of(text, "status: Network("), 1u) << text;
  EXPECT_EQ(count_of(text, "status: servidor offline"), 1u) << text;
  // One line comes from the first poll, which logs its state though nothing came before it, and
  // one from the recovery.
  EXPECT_EQ(count_of(text, "status: servidor online"), 2u) << text;
}

TEST(StatusPoll, AnUnreachableServerAtStartIsLoggedOnce) {
  std::string url;
  {
    // Lives only long enough to provide a URL. Once the block ends the server is gone, so the
    // polls below meet a failed connection and not an error reply.
    TestHttpServer gone;
    url = gone.url("/api/status");
  }
  patchcore::HttpClient client(patchcore::http_agent("t"));
  TempDir dir;
  Log log(dir.path());
  server_status::StatusPoll poll;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll.poll(client, url, log).online);
  std::string text = read_file(log.path());
  EXPECT_EQ(count_of(text, "status: Network("), 1u) << text;
  // The first result counts as a change even when it is offline, and the two polls after it add
  // nothing.
  EXPECT_EQ(count_of(text, "status: servidor offline"), 1u) << text;
}

TEST(StatusPoller, PollsAtOnceAndThenEveryInterval) {
  TestHttpServer server;
  server.put("/api/status", R"({"online":true,"players":312})");
  TempDir dir;
  auto log = std::make_shared<Log>(dir.path());
  EventRecorder recorder;
  server_status::spawn_status_poller(server.url("/api/status"), patchcore::HttpClient(patchcore::http_agent("t")),
                              recorder.sink(), log, 20ms);
  // Waiting for three reports shows that the poller repeats. More may have arrived by the time
  // they are read, so the loop checks whatever is there without expecting an exact number.
  ASSERT_TRUE(recorder.wait_for<StatusEv>(3));
  for (const StatusEv& report : recorder.all<StatusEv>()) {
    EXPECT_TRUE(report.online);
    EXPECT_EQ(report.players, 312u);
  }

  EventRecorder without_url;
  auto other_log = std::make_shared<Log>(dir / "other");
  fs::create_directories(dir / "other");
  // Without a URL the poller still runs and reports offline at every interval, so a listener is
  // never left without a status.
  server_status::spawn_status_poller(std::nullopt, patchcore::HttpClient(patchcore::http_agent("t")), without_url.sink(),
                              other_log, 100ms);
  ASSERT_TRUE(without_url.wait_for<StatusEv>(2));
  EXPECT_FALSE(without_url.all<StatusEv>()[0].online);
  // At least two reports have been sent by now, yet the log holds a single line, so the rule of
  // logging only changes applies here too.
  EXPECT_EQ(count_of(read_file(other_log->path()), "status: servidor offline"), 1u);
}

}  // namespace
}  // namespace kel::test
