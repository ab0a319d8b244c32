#include "patchcore/remote/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"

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
    bool fails;
  };
  Reply stall;
  stall.stall_at = 3;
  stall.stall = 3s;
  Reply trickle;  // 8 bytes, one every 250 ms: 2 s in all, four times the idle limit
  trickle.trickle = 250ms;
  Reply late_head;
  late_head.delay = 3s;
  const Case kCases[] = {
      {"stall mid-body", stall, true},
      {"trickle", trickle, false},
      {"head never comes", late_head, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.put("/f.bin", "abcdefgh");
    server.always("/f.bin", c.reply);
    auto agent = build_agent("t", 1000ms, 10);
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
      EXPECT_LT(Clock::now() - started, 2900ms);  // gave up before the server went on
    } else {
      ASSERT_TRUE(response) << response.error().detail();
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, "abcdefgh");
    }
  }
}

TEST(HttpAgent, PassesBodiesAndStatusesThroughUntouched) {
  TestHttpServer server;
  Reply gzipped = Reply::with_status(418, "\x1f\x8b not really gzip");
  gzipped.headers = {{"Content-Encoding", "gzip"}, {"X-Odd", "caf\xC3\xA9"}};
  server.always("/f", gzipped);
  auto response = build_agent("t", 60s, 10).get(server.url("f"));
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
  auto agent = build_agent("t", 60s, 10);
  auto ten = agent.get(server.url("r10"));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->status(), 200);
  EXPECT_EQ(read_all(*ten).value(), "landed");
  EXPECT_FALSE(agent.get(server.url("r11")));
  // Redirects to other schemes are refused.
  server.always("/file", Reply::redirect("file:///etc/passwd"));
  EXPECT_FALSE(agent.get(server.url("file")));
}

TEST(HttpAgent, RefusesUntrustedCertificates) {
  kel::test::TempDir dir;
  const auto key = dir / "key.pem", cert = dir / "cert.pem";
  auto made = kel::test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(), "-out",
                                      cert.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "openssl cannot make a certificate: " << made.err;
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  // A self-signed certificate is not among the system's trusted roots.
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f";
  auto got = HttpClient(http_agent("t")).get(url, 100);
  server.stop();
  thread.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(PatchError::Kind::Network));
  EXPECT_TRUE(got.error().detail().starts_with(url + ": ")) << got.error().detail();
  EXPECT_NE(got.error().detail().find("certificate"), std::string::npos) << got.error().detail();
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
  auto got = HttpClient(http_agent("t")).get("http://mirror.invalid/latest.json", 100);
  saved_proxy ? ::setenv("http_proxy", saved_proxy_text.c_str(), 1) : ::unsetenv("http_proxy");
  saved_no_proxy ? ::setenv("no_proxy", saved_no_proxy_text.c_str(), 1) : ::unsetenv("no_proxy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->bytes, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://mirror.invalid/latest.json");
}

TEST(HttpAgent, ReusesPooledConnectionsAcrossThreads) {
  TestHttpServer server;
  server.put("/f", std::string(100'000, 'x'));
  auto agent = http_agent("t");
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
  auto agent = http_agent("t");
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
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 6s);  // shared, not four times as slow (generous)

  // Without a bucket it is a plain pass-through.
  auto response = agent.get(server.url("f"));
  ASSERT_TRUE(response);
  Throttled plain(*response, nullptr);
  EXPECT_EQ(read_all(plain).value().size(), kBody);
}

TEST(HttpClient, GetChecksSchemeStatusAndSize) {
  TestHttpServer server;
  server.put("/ten", "0123456789");
  Reply typed = Reply::with_body("{}");
  typed.headers = {{"Content-Type", "application/json"}};
  server.always("/typed", typed);
  server.always("/boom", Reply::with_status(500));
  HttpClient client(http_agent("t"));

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
      {server.url("missing"), 10, PatchError::Kind::NotFound, server.url("missing")},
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
