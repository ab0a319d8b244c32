#include "patchcore/remote/agent.hpp"
#include "patchcore/remote/client.hpp"
#include "patchcore/remote/throttle.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "patchcore/objects.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"

#include <httplib.h>

namespace patchcore {
namespace {

using kel::test::Reply;
using kel::test::TestHttpServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a whole body in small reads; the error, if any, ends it.
std::expected<std::string, IoError> read_all(ByteReader& reader) {
  std::string out;
  char buffer[4096];
  while (true) {
    auto got = reader.read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

TEST(HttpAgent, IdleTimeoutFailsStallsButNotTrickles) {
  struct Case {
    const char* name;
    Reply reply;
    milliseconds idle;
    bool fails;
  };
  // The stalls last until the server stops: only the idle limit can end them.
  // The trickle's pauses stay far below its idle limit while the whole body
  // takes well over it.
  Reply stall;
  stall.stall_at = 3;
  stall.stall = 600s;
  Reply trickle;  // 12 bytes, one a second: 11 s in all, more than the idle limit
  trickle.trickle = 1000ms;
  Reply late_head;
  late_head.delay = 600s;
  const Case kCases[] = {
      {"stall mid-body", stall, 1000ms, true},
      {"trickle", trickle, 10'000ms, false},
      {"head never comes", late_head, 1000ms, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.put("/f.bin", "abcdefghijkl");
    server.always("/f.bin", c.reply);
    auto agent = build_agent("t", c.idle, 10);
    auto started = Clock::now();
    auto response = agent.get(server.url("f.bin"));
    std::expected<std::string, IoError> body = std::unexpected(IoError(IoKind::Other, "no response"));
    if (response) body = read_all(*response);
    if (c.fails) {
      EXPECT_FALSE(response && body);
      if (!response) {
        EXPECT_TRUE(response.error().detail().starts_with(server.url("f.bin") + ": "));
      } else if (!body) {
        EXPECT_EQ(body.error().kind(), IoKind::TimedOut);
      }
      EXPECT_LT(Clock::now() - started, 300s);  // gave up long before the server went on
    } else {
      ASSERT_TRUE(response) << response.error().detail();
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, "abcdefghijkl");
    }
  }
}

TEST(HttpAgent, HeadWaitStartsOnceTheRequestIsSent) {
  // A listener whose accept queue is held full: the agent's connection attempts
  // are dropped until the queue drains, so connecting alone takes longer than
  // the head limit. The answer comes at once after the request.
  constexpr auto kHeadLimit = 10'000ms;
  constexpr auto kQueueHeld = 12s;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::thread server([&] {
    std::this_thread::sleep_for(kQueueHeld);  // keeps the queue full; not a synchronisation
    ::close(::accept(listener, nullptr, nullptr));
    int client = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(client, answer.data(), answer.size());
    ::close(client);
  });

  HttpAgent agent(HttpAgent::Settings{.user_agent = "t", .idle = std::nullopt, .connect_timeout = 120s,
                                      .head_timeout = kHeadLimit, .total = std::nullopt});
  auto started = Clock::now();
  auto response = agent.get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/f");
  const auto took = Clock::now() - started;
  server.join();
  ::close(filler);
  ::close(listener);
  ASSERT_TRUE(response) << response.error().detail();
  EXPECT_EQ(read_all(*response).value(), "ok");
  EXPECT_GT(took, kHeadLimit);  // the case this is about: connecting outlasted the head limit
}

TEST(HttpAgent, PassesBodiesAndStatusesThroughUntouched) {
  TestHttpServer server;
  Reply gzipped = Reply::with_status(418, "\x1f\x8b not really gzip");
  gzipped.headers = {{"Content-Encoding", "gzip"}, {"X-Odd", "caf\xC3\xA9"}};
  server.always("/f", gzipped);
  auto response = kel::test::test_agent().get(server.url("f"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 418);
  EXPECT_EQ(read_all(*response).value(), "\x1f\x8b not really gzip");
  EXPECT_EQ(response->header("content-encoding"), "gzip");
  EXPECT_EQ(response->header_text("X-ODD"), "");  // not plain ASCII
  EXPECT_EQ(server.requests().at(0).header("accept-encoding"), "identity");
}

TEST(HttpAgent, FollowsAtMostTenRedirects) {
  TestHttpServer server;
  server.put("/r0", "landed");
  for (int i = 1; i <= 11; ++i) server.always("/r" + std::to_string(i), Reply::redirect("/r" + std::to_string(i - 1)));
  auto agent = kel::test::test_agent();
  auto ten = agent.get(server.url("r10"));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(read_all(*ten).value(), "landed");
  EXPECT_FALSE(agent.get(server.url("r11")));
  // Redirects to other schemes are refused.
  server.always("/file", Reply::redirect("file:///etc/passwd"));
  EXPECT_FALSE(agent.get(server.url("file")));
}

TEST(HttpAgent, TrustsOnlyTheSystemsAndSslCertFilesAuthorities) {
  kel::test::TestCertificateAuthority ca;
  httplib::SSLServer server(ca.cert_file().c_str(), ca.key_file().c_str());
  server.Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f";

  // The test authority is not among the system's trusted roots ... (hang-level
  // limits: a loaded machine can take longer than 10 s for the handshake, and
  // a time-out would hide the certificate refusal this checks)
  auto untrusted = HttpClient(kel::test::test_agent()).get(url, 100);
  // ... and is trusted through SSL_CERT_FILE, as curl and OpenSSL's tools do.
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  auto trusted = HttpClient(kel::test::test_agent()).get(url, 100);
  ::unsetenv("SSL_CERT_FILE");
  server.stop();
  thread.join();
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is(PatchError::Kind::Network));
  EXPECT_TRUE(untrusted.error().detail().starts_with(url + ": ")) << untrusted.error().detail();
  EXPECT_NE(untrusted.error().detail().find("certificate"), std::string::npos) << untrusted.error().detail();
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->bytes, "secret");
}

TEST(HttpAgent, OverallLimitCoversTheBodyAndErrorStatusesCanFail) {
  TestHttpServer server;
  Reply slow = Reply::with_body(std::string(50, 'x'));
  slow.trickle = 100ms;  // five seconds in all, with steady progress
  server.always("/slow", slow);
  server.always("/missing", Reply::with_status(404));
  HttpAgent::Settings settings;
  settings.user_agent = "t";
  settings.total = 1s;
  settings.fail_on_error_status = true;
  HttpAgent agent(settings);

  // The limit ends the transfer in the body (or, on a very busy machine, even
  // before the head arrived): either way the request fails as timed out.
  auto response = agent.get(server.url("slow"));
  if (response) {
    auto body = read_all(*response);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), IoKind::TimedOut) << body.error().message();
  } else {
    EXPECT_NE(response.error().detail().find("timed out"), std::string::npos) << response.error().detail();
  }

  auto missing = agent.get(server.url("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), server.url("missing") + ": The requested URL returned error: 404");
  EXPECT_EQ(build_agent("t", 5s, 10).get(server.url("missing"))->status(), 404) << "the default passes statuses on";
}

TEST(HttpAgent, TakesTheProxyFromTheEnvironment) {
  // The test server plays the proxy: it receives the absolute URL as target.
  TestHttpServer proxy;
  proxy.put("http://mirror.invalid/latest.json", "via proxy");
  const char* saved_proxy = std::getenv("http_proxy");
  const char* saved_no_proxy = std::getenv("no_proxy");
  const std::string saved_proxy_text = saved_proxy ? saved_proxy : "";
  const std::string saved_no_proxy_text = saved_no_proxy ? saved_no_proxy : "";
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  auto got = HttpClient(kel::test::test_agent()).get("http://mirror.invalid/latest.json", 100);
  saved_proxy ? ::setenv("http_proxy", saved_proxy_text.c_str(), 1) : ::unsetenv("http_proxy");
  saved_no_proxy ? ::setenv("no_proxy", saved_no_proxy_text.c_str(), 1) : ::unsetenv("no_proxy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bytes, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://mirror.invalid/latest.json");
}

TEST(HttpAgent, ReusesPooledConnectionsAcrossThreads) {
  TestHttpServer server;
  server.put("/f", std::string(100'000, 'x'));
  auto agent = kel::test::test_agent();
  for (int i = 0; i < 5; ++i) {
    auto response = agent.get(server.url("f"));
    ASSERT_TRUE(response);
    ASSERT_EQ(read_all(*response).value().size(), 100'000u);
  }
  EXPECT_EQ(server.connections(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto response = agent.get(server.url("f"));
        if (response && read_all(*response).value_or("").size() == 100'000u) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 80);
  // At most one connection per concurrent transfer, kept and reused.
  EXPECT_LE(server.connections(), 9u);
}

TEST(TokenBucket, PaysForEveryReadFromAnEmptyStart) {
  const auto t0 = Clock::time_point{} + 100s;
  auto bucket = TokenBucket::per_second(1024, t0);
  EXPECT_EQ(bucket.allowance(65536), 4096u);  // floor 4096 even at 1 KiB/s
  EXPECT_EQ(bucket.allowance(100), 100u);
  EXPECT_EQ(TokenBucket::per_second(1024 * 1024, t0).allowance(1 << 20), 131072u);
  // The first read already pays: 4096 bytes at 1024 B/s = 4 s.
  EXPECT_EQ(bucket.account(4096, t0), 4000ms);
  // Four seconds later the debt is paid; one more second refills to capacity only.
  EXPECT_EQ(bucket.account(0, t0 + 5s), 0ms);
  EXPECT_DOUBLE_EQ(bucket.tokens, 1024);
  EXPECT_EQ(bucket.account(1024 + 512, t0 + 5s), 500ms);
  // Halves round away from zero: 1.5 ms of debt.
  auto fine = TokenBucket::per_second(1000, t0);
  EXPECT_EQ(fine.account(1, t0), 1ms);
  fine.tokens = -0.5;
  EXPECT_EQ(fine.account(1, t0), 2ms);
  // A clock reading earlier than `last` never moves it back.
  fine.account(0, t0 - 1s);
  EXPECT_EQ(fine.last, t0);
}

TEST(Throttled, OneBucketPacesAllReadersTogether) {
  constexpr std::size_t kBody = 128 * 1024;
  TestHttpServer server;
  server.put("/f", std::string(kBody, 'x'));
  auto agent = kel::test::test_agent();
  auto bucket = std::make_shared<SharedBucket>();
  bucket->bucket = TokenBucket::per_second(256 * 1024, Clock::now());  // 4 bodies = 2 s

  auto started = Clock::now();
  std::vector<std::thread> readers;
  std::atomic<std::size_t> total{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto response = agent.get(server.url("f"));
      if (!response) return;
      Throttled throttled(*response, bucket);
      total += read_all(throttled).value_or("").size();
    });
  }
  for (auto& reader : readers) reader.join();
  auto elapsed = Clock::now() - started;
  EXPECT_EQ(total.load(), 4 * kBody);
  // Four readers with a bucket each would be done in a quarter of this.
  EXPECT_GE(elapsed, 1900ms);

  // Without a bucket it is a plain pass-through.
  auto response = agent.get(server.url("f"));
  ASSERT_TRUE(response);
  Throttled plain(*response, nullptr);
  EXPECT_EQ(read_all(plain).value().size(), kBody);
}

// A reader pausing for a limit of one byte per second (a pause of over an
// hour) wakes when the limit changes or a stop is asked for: only a hang
// reaches the bound.
TEST(Throttled, ANewLimitOrAStopEndsAPauseForTheOldLimit) {
  enum class Change { Removed, Raised, Stopped };
  for (Change change : {Change::Removed, Change::Raised, Change::Stopped}) {
    SCOPED_TRACE(static_cast<int>(change));
    const std::string body(3 * 4096, 'x');
    MemoryReader inner(body);
    auto bucket = std::make_shared<SharedBucket>();
    bucket->set_rate(1, Clock::now());
    CancelToken token;
    Throttled throttled(inner, bucket, &token);
    auto reading = std::async(std::launch::async, [&] { return read_all(throttled); });
    // Either the reader is asleep by now or it reads after the change; both must end soon.
    std::this_thread::sleep_for(50ms);
    switch (change) {
      case Change::Removed: bucket->set_rate(0, Clock::now()); break;
      case Change::Raised: bucket->set_rate(1024 * 1024, Clock::now()); break;
      case Change::Stopped: token.request(); break;
    }
    ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
    auto read = reading.get();
    if (change == Change::Stopped) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), kTransferStopped);
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, body);
    }
  }
}

TEST(HttpClient, GetChecksSchemeStatusAndSize) {
  TestHttpServer server;
  server.put("/ten", "0123456789");
  Reply typed = Reply::with_body("{}");
  typed.headers = {{"Content-Type", "application/json"}};
  server.always("/typed", typed);
  server.always("/boom", Reply::with_status(500));
  HttpClient client(kel::test::test_agent());

  auto ten = client.get(server.url("ten"), 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->bytes, "0123456789");
  auto json = client.get(server.url("typed"), UINT64_MAX);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->content_type, "application/json");

  struct Case {
    std::string url;
    std::uint64_t max;
    PatchError::Kind kind;
    std::string detail;
  };
  const Case kCases[] = {
      {server.url("ten"), 9, PatchError::Kind::Other, "resposta maior que 9 bytes: " + server.url("ten")},
      {server.url("missing"), 10, PatchError::Kind::NotFound, server.url("missing") + " (HTTP 404)"},
      {server.url("boom"), 10, PatchError::Kind::Network, "HTTP 500: " + server.url("boom")},
      {"ftp://127.0.0.1/x", 10, PatchError::Kind::Other, "URL nao e http(s): ftp://127.0.0.1/x"},
      {"file:///etc/passwd", 10, PatchError::Kind::Other, "URL nao e http(s): file:///etc/passwd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = client.get(c.url, c.max);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().detail(), c.detail);
  }
  EXPECT_TRUE(client.get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/ten", 10));
}

}  // namespace
}  // namespace patchcore
