#include "patchcore/remote/remote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "patchcore/remote/http_remote.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"

namespace patchcore {
namespace {

using kel::test::Reply;
using kel::test::TempDir;
using kel::test::TestHttpServer;
using namespace std::chrono_literals;

std::string pattern(std::size_t size, unsigned seed = 1) {
  // Unsigned arithmetic wraps round by definition, so large seeds are fine. The multiplier is odd,
  // so different seeds give different arguments.
  return kel::test::pattern_bytes(size, seed * 2654435761u + 1);
}

// A base URL nobody listens on.
std::string dead_base() {
  std::string base;
  {
    // The server is started just to obtain an address and stops at the end of the scope, so later
    // connections to that address fail.
    TestHttpServer gone;
    base = gone.base_url();
  }
  return base;
}

// Sums progress deltas and remembers whether any was zero.
struct ProgressLog {
  std::uint64_t total = 0;
  bool saw_zero = false;
  ProgressFn fn() {
    return [this](std::uint64_t n) {
      total += n;
      // A zero delta is recorded because a retry that has not yet got past the earlier bytes
      // should stay silent, not report an empty step.
      saw_zero = saw_zero || n == 0;
    };
  }
};

TEST(JoinUrl, EncodesSegmentsAndKeepsSlashes) {
  struct Case {
    const char* base;
    const char* rel;
    const char* url;
  };
  // The base may or may not end in a slash, and the result has exactly one there. Bytes outside
  // the unreserved set are percent-encoded one by one, so the two UTF-8 bytes of an accented
  // letter become %C3%A9. A percent sign becomes %25, which means the path is taken as raw text
  // and must not be encoded beforehand. Empty segments are kept.
  const Case kCases[] = {
      {"https://m.example/patch/", "latest.json", "https://m.example/patch/latest.json"},
      {"https://m.example/patch", "latest.json", "https://m.example/patch/latest.json"},
      {"https://m.example/", "full/a b/\xC3\xA9.bin", "https://m.example/full/a%20b/%C3%A9.bin"},
      {"https://m.example/", "a//b", "https://m.example/a//b"},
      {"https://m.example/", "x-._~y?#%+", "https://m.example/x-._~y%3F%23%25%2B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(join_url(c.base, c.rel), c.url);
  }
  // The suffix is added after the existing extension and does not replace it, so data.bin and
  // data.txt in one folder get different part files.
  EXPECT_EQ(part_path("/d/data.bin"), std::filesystem::path("/d/data.bin.part"));
}

// Each error the downloads must recognise is told apart by its classifier,
// never by a neighbour's error or the same words under another kind.
TEST(RemoteErrors, EachClassifierTakesOnlyItsOwnMakersErrors) {
  using Classifier = bool (*)(const PatchError&);
  struct Case {
    const char* name;
    PatchError error;
    std::string detail;
    Classifier classifier;
  };
  const Case kCases[] = {
      {"too large", response_too_large(9, "f.bin"), "resposta maior que 9 bytes: f.bin", is_response_too_large},
      {"cancelled", part_cancelled(), "pedaco cancelado", is_part_cancelled},
      {"refused", range_refused("http://m/f.bin", "\"bytes 0-9/10\""),
       "leitura parcial recusada em http://m/f.bin (\"bytes 0-9/10\")", is_range_refused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.error.is(PatchError::Kind::Other));
    EXPECT_EQ(c.error.detail(), c.detail);
    for (const auto& other : kCases) EXPECT_EQ(other.classifier(c.error), &other == &c) << other.name;
    EXPECT_FALSE(c.classifier(PatchError::network(c.detail))) << "the same words as a network error";
    EXPECT_FALSE(c.classifier(PatchError::other("x" + c.detail))) << "the words inside another text";
  }
}

TEST(HttpRemote, SendsAgentHeadersAndEncodedPath) {
  TestHttpServer server;
  server.put("/full/a b/\xC3\xA9.bin", "payload");
  HttpRemote remote({server.base_url()}, "KelLauncher/1.0.0");
  auto body = remote.fetch("full/a b/\xC3\xA9.bin", {});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "payload");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/full/a%20b/%C3%A9.bin");
  EXPECT_EQ(request.header("user-agent"), "KelLauncher/1.0.0");
  // Asks for the body without compression, so that sizes, limits and byte ranges all refer to the
  // file itself.
  EXPECT_EQ(request.header("accept-encoding"), "identity");
  EXPECT_EQ(request.header("range"), "");
}

TEST(HttpRemote, UnsafePathFailsBeforeAnyRequest) {
  TestHttpServer server;
  auto remote = kel::test::test_remote({server.base_url()});
  auto body = remote->fetch("../secret", {});
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(PatchError::Kind::UnsafePath));
  // The path is checked locally, so no mirror ever sees it.
  EXPECT_EQ(server.count(), 0);
}

// Per-mirror scripts and the requests and outcome they must produce.
TEST(HttpRemote, StatusRulesDecideRetriesAndFailover) {
  struct Case {
    const char* name;
    const char* rel;
    bool quick;
    std::vector<int> a_statuses;  // scripted answers of mirror A (last repeats)
    int b_status;                 // mirror B always answers this
    int a_requests;
    int b_requests;
    const char* error;  // "" = success; "A503" = Network "HTTP 503: {A url}"; "notfound"
  };
  const Case kCases[] = {
      {"404 moves on at once", "f.bin", false, {404}, 200, 1, 1, ""},
      {"403 is not retried", "f.bin", false, {403}, 200, 1, 1, ""},
      {"503 is retried four times, then B", "f.bin", false, {503}, 200, 4, 1, ""},
      {"503 recovers on the third attempt", "f.bin", false, {503, 503, 200}, 200, 3, 0, ""},
      {"B's 404 keeps A's error", "f.bin", false, {503}, 404, 4, 1, "A503"},
      {"403 then 404 keeps the 403", "f.bin", false, {403}, 404, 1, 1, "A403"},
      {"every mirror 404", "f.bin", false, {404}, 404, 1, 1, "notfound"},
      {"quick latest.json tries twice", "latest.json", true, {503}, 503, 2, 2, "B503"},
      {"quick agent only for latest.json", "f.bin", true, {503}, 404, 4, 1, "A503"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer a, b;
    const std::string path = std::string("/") + c.rel;
    a.put(path, "from A");
    b.put(path, "from B");
    std::vector<Reply> script;
    for (int status : c.a_statuses) script.push_back(status == 200 ? Reply::file() : Reply::with_status(status));
    a.script(path, {script.begin(), script.end() - 1});
    a.always(path, script.back());
    b.always(path, c.b_status == 200 ? Reply::file() : Reply::with_status(c.b_status));
    auto remote = kel::test::test_remote({a.base_url(), b.base_url()});
    remote->set_quick_latest(c.quick);

    auto body = remote->fetch(c.rel, {});
    EXPECT_EQ(a.count(path), c.a_requests);
    EXPECT_EQ(b.count(path), c.b_requests);
    std::string error = c.error;
    if (error.empty()) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, c.b_requests > 0 ? "from B" : "from A");
    } else if (error == "notfound") {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().is(PatchError::Kind::NotFound));
      // The error names every mirror that answered 404, in the order asked.
      EXPECT_EQ(body.error().detail(),
                std::string(c.rel) + " (HTTP 404 em " + a.url(c.rel) + ", " + b.url(c.rel) + ")");
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().is(PatchError::Kind::Network));
      const auto& server = error[0] == 'A' ? a : b;
      EXPECT_EQ(body.error().detail(), "HTTP " + error.substr(1) + ": " + server.url(c.rel));
    }
  }
}

TEST(HttpRemote, BackoffWaitsGrowBetweenAttempts) {
  TestHttpServer server;
  server.always("/f.bin", Reply::with_status(500));
  // Three waits mean four attempts. The waits add up to 700 ms, which is the lower bound checked
  // below.
  auto remote = HttpRemote::with_timings({server.base_url()}, "t", kel::test::kHangIdle, {100ms, 200ms, 400ms});
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(remote->fetch("f.bin", {}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
  EXPECT_EQ(server.count(), 4);
}

TEST(HttpRemote, TransportFailuresAreRetriedAndReported) {
  // A dead mirror, one whose head never comes (the server holds it until it
  // stops), and one without the file: the last transport error is reported,
  // not "not found".
  TestHttpServer slow, empty;
  Reply late;
  // Far longer than the 300 ms idle limit given to the remote, so the client always gives up
  // first.
  late.delay = 600s;
  slow.always("/f.bin", late);
  const std::string dead = dead_base();
  auto remote = kel::test::test_remote({dead, slow.base_url(), empty.base_url()}, 300ms);
  auto body = remote->fetch("f.bin", {});
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(PatchError::Kind::Network));
  // The slow mirror is tried after the dead one, so its error is the later of the two. The 404
  // from the third mirror must not replace it.
  EXPECT_TRUE(body.error().detail().starts_with(slow.url("f.bin") + ": ")) << body.error().detail();
  EXPECT_EQ(slow.count(), 4);
  EXPECT_EQ(empty.count(), 1);

  // A dead first mirror alone: its connection error is what is reported.
  auto only_dead = kel::test::test_remote({dead});
  auto refused = only_dead->fetch("f.bin", {});
  ASSERT_FALSE(refused);
  // The message starts with the full URL. The base already ends in a slash, so the name is simply
  // appended.
  EXPECT_TRUE(refused.error().detail().starts_with(dead + "f.bin: ")) << refused.error().detail();
}

TEST(HttpRemote, RemembersTheMirrorThatAnswered) {
  TestHttpServer a, b;
  // f.bin exists on B alone, which forces the first fetch to move on from A. g.bin exists on both
  // with different contents, so its body shows which mirror was asked first.
  b.put("/f.bin", "B");
  b.put("/g.bin", "B");
  a.put("/g.bin", "A");
  {
    HttpRemote first({a.base_url(), b.base_url()}, "t");
    ASSERT_TRUE(first.fetch("f.bin", {}));
    EXPECT_EQ(a.count(), 1);
  }
  // Another remote built the same way shares the remembered mirror.
  HttpRemote second({a.base_url(), b.base_url()}, "t");
  // Remembering changes the order and drops nothing: A stays in the list as the fallback.
  EXPECT_EQ(second.ordered_bases(), (std::vector<std::string>{b.base_url(), a.base_url()}));
  auto body = second.fetch("g.bin", {});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "B");
  EXPECT_EQ(a.count("/g.bin"), 0);
  // A remote with its own timings has its own (empty) memory.
  EXPECT_EQ(kel::test::test_remote({a.base_url(), b.base_url()})->ordered_bases().front(), a.base_url());
}

TEST(HttpRemote, FollowsRedirects) {
  TestHttpServer server;
  server.put("/new.bin", "moved");
  server.always("/old.bin", Reply::redirect("/new.bin", 301));
  auto body = kel::test::test_remote({server.base_url()})->fetch("old.bin", {});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "moved");
}

TEST(HttpRemote, FetchCapsBodiesAt64MiB) {
  // A body of exactly this size is accepted and one more byte is refused.
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  TestHttpServer server;
  server.put("/exact.bin", std::string(kLimit, 'x'));
  server.put("/over.bin", std::string(kLimit + 1, 'x'));
  auto remote = kel::test::test_remote({server.base_url()});
  auto exact = remote->fetch("exact.bin", {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kLimit);
  auto over = remote->fetch("over.bin", {});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(PatchError::Kind::Other));
  EXPECT_EQ(over.error().detail(), "resposta maior que 64 MiB: over.bin");
  // A body that is too large would be so again, hence a single request and no retry.
  EXPECT_EQ(server.count("/over.bin"), 1);
}

TEST(HttpRemote, RetriesNeverReportBytesTwice) {
  const std::string body = pattern(300 * 1024);
  TestHttpServer server;
  server.put("/f.bin", body);
  Reply cut;
  cut.cut_at = 40 * 1024;
  Reply cut_later;
  cut_later.cut_at = 100 * 1024;
  // The first two attempts break off at 40 KiB and 100 KiB, and the third delivers the whole file.
  server.script("/f.bin", {cut, cut_later});
  ProgressLog log;
  auto got = kel::test::test_remote({server.base_url()})->fetch("f.bin", log.fn());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body);
  // Each retry starts the body again but reports only what lies beyond the furthest point reached
  // so far. Adding up the attempts would give 440 KiB instead of 300.
  EXPECT_EQ(log.total, body.size());
  EXPECT_FALSE(log.saw_zero);
  EXPECT_EQ(server.count(), 3);
}

TEST(HttpRemote, FetchToReplacesTheDestinationOnlyWhenComplete) {
  TempDir dir;
  const auto destination = dir / "sub/dir/f.bin";
  const std::string body = pattern(200 * 1024);
  TestHttpServer server;
  server.put("/f.bin", body);
  Reply cut;
  cut.cut_at = 50 * 1024;
  // Scripted once, so the first attempt is cut and the second gets the whole file.
  server.script("/f.bin", {cut});
  auto remote = kel::test::test_remote({server.base_url()});
  ProgressLog log;
  ASSERT_TRUE(remote->fetch_to("f.bin", destination, body.size(), log.fn()));
  EXPECT_EQ(kel::test::read_file(destination), body);
  EXPECT_EQ(log.total, body.size());
  // The data is collected in the .part file, which must be gone once the destination has been
  // replaced.
  EXPECT_FALSE(std::filesystem::exists(part_path(destination)));

  // Every attempt cut short: the old file stays and no ".part" is left.
  server.always("/f.bin", cut);
  auto failed = remote->fetch_to("f.bin", destination, body.size(), {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(PatchError::Kind::Network));
  EXPECT_EQ(kel::test::read_file(destination), body);
  EXPECT_FALSE(std::filesystem::exists(part_path(destination)));
}

// A mirror sending more than the caller allows (an endless body, a wrong file)
// is cut off one byte past the limit, at once and without retries, and leaves
// nothing behind; a body of exactly the limit is fine.
TEST(HttpRemote, DownloadsStopOneBytePastTheirLimit) {
  TempDir dir;
  const std::string body = pattern(3 * 1024 * 1024 + 7);
  TestHttpServer server;
  server.put("/f.bin", body);
  auto remote = kel::test::test_remote({server.base_url()});
  remote->set_parallel(false);
  struct Case {
    const char* name;
    std::function<Result<void>(const ProgressFn&)> fetch;
    std::uint64_t limit;
  };
  const Case kCases[] = {
      {"fetch_to", [&](const ProgressFn& p) { return remote->fetch_to("f.bin", dir / "a.bin", 100'000, p); }, 100'000},
      {"fetch_to_sized", [&](const ProgressFn& p) { return remote->fetch_to_sized("f.bin", dir / "b.bin", 4096, p); },
       4096},
      {"one byte short", [&](const ProgressFn& p) { return remote->fetch_to("f.bin", dir / "c.bin", body.size() - 1, p); },
       body.size() - 1},
      {"fetch_limited",
       [&](const ProgressFn& p) -> Result<void> {
         PC_TRY(remote->fetch_limited("f.bin", 65'536, p));
         return {};
       },
       65'536},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.reset_records();
    ProgressLog log;
    auto failed = c.fetch(log.fn());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(PatchError::Kind::Other));
    EXPECT_EQ(failed.error().message(), "resposta maior que " + std::to_string(c.limit) + " bytes: f.bin");
    EXPECT_LE(log.total, c.limit + 1);
    EXPECT_EQ(server.count(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a download or .part file stayed behind";
  }
  ASSERT_TRUE(remote->fetch_to("f.bin", dir / "exact.bin", body.size(), {}));
  EXPECT_EQ(kel::test::read_file(dir / "exact.bin"), body);
  auto whole = remote->fetch_limited("f.bin", body.size(), {});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, body);
}

TEST(HttpRemote, DestinationErrorsAreNotRetried) {
  TempDir dir;
  kel::test::write_file(dir / "blocker", "a file where a directory should be");
  TestHttpServer server;
  server.put("/f.bin", "data");
  // "blocker" is a regular file, so it cannot serve as the parent folder and the destination
  // cannot be created.
  auto failed = kel::test::test_remote({server.base_url()})->fetch_to("f.bin", dir / "blocker/f.bin", kMaxUnsizedDownload, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(PatchError::Kind::Io));
  // Zero or one request is accepted: the local error may come up before or after the server is
  // asked, but it must not lead to a second try.
  EXPECT_LE(server.count(), 1);
}

TEST(HttpRemote, FetchRangeChecksArgumentsBeforeAnyRequest) {
  struct Case {
    std::uint64_t start, length, total;
    const char* error;
  };
  // An empty range is refused, as is one that ends past the total. UINT64_MAX + 2 wraps round to
  // 1, so a plain start + length <= total test would let it through. The last case lies inside its
  // total but is one byte over the 64 MiB allowed for a single range.
  const Case kCases[] = {
      {0, 0, 10, "leitura fora de f.bin: 0+0 de 10"},
      {8, 3, 10, "leitura fora de f.bin: 8+3 de 10"},
      {11, 1, 10, "leitura fora de f.bin: 11+1 de 10"},
      {UINT64_MAX, 2, UINT64_MAX, "leitura fora de f.bin: 18446744073709551615+2 de 18446744073709551615"},
      {0, 64 * 1024 * 1024 + 1, UINT64_MAX, "leitura parcial grande demais: f.bin"},
  };
  TestHttpServer server;
  auto remote = kel::test::test_remote({server.base_url()});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto got = remote->fetch_range("f.bin", c.start, c.length, c.total);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(PatchError::Kind::Other));
    EXPECT_EQ(got.error().detail(), c.error);
  }
  EXPECT_EQ(server.count(), 0);
}

TEST(HttpRemote, FetchRangeReturnsExactlyTheBytes) {
  const std::string body = pattern(1000);
  TestHttpServer server;
  server.put("/f.bin", body);
  auto remote = kel::test::test_remote({server.base_url()});
  // Covers the first byte, a range up to the end, the last byte alone, and the whole file.
  for (auto [start, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {10, 990}, {999, 1}, {0, 1000}}) {
    SCOPED_TRACE(start);
    auto got = remote->fetch_range("f.bin", start, length, body.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, body.substr(start, length));
  }
  // Range ends are inclusive, so start 0 with length 1000 is asked for as 0-999.
  EXPECT_EQ(server.requests().back().header("range"), "bytes=0-999");
}

TEST(HttpRemote, RecycledRangeBlocksAreReusedAndCarryNoOldBytes) {
  const std::string body = pattern(3 << 20, 7);
  TestHttpServer server;
  server.put("/f.bin", body);
  auto remote = kel::test::test_remote({server.base_url()});
  auto first = remote->fetch_range("f.bin", 0, 2 << 20, body.size());
  ASSERT_TRUE(first) << first.error().message();
  // The address is noted before the block is given back. Seeing it again later proves that the
  // memory was reused.
  const char* buffer = first->data();
  recycle_block(std::move(*first));

  // A shorter block into the same memory: exactly its own bytes, nothing of the
  // first one behind them, even when the first answer comes short and is retried.
  Reply short_body = Reply::with_body(body.substr(1 << 20, 1000));
  // The header announces the range exactly as asked, 1048576-2621439 of 3145728, while the body
  // has just 1000 bytes. A wrong header would be refused outright; a short body leads to a retry.
  short_body.content_range = "bytes " + std::to_string(1 << 20) + "-" + std::to_string((1 << 20) + (3 << 19) - 1) +
                             "/" + std::to_string(body.size());
  server.script("/f.bin", {short_body});
  auto second = remote->fetch_range("f.bin", 1 << 20, 3 << 19, body.size());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->data(), buffer);
  // 1.5 MiB from offset 1 MiB. Neither the 1000 bytes of the failed attempt nor the tail of the
  // earlier 2 MiB block may show up in it.
  EXPECT_TRUE(*second == body.substr(1 << 20, 3 << 19));

  // Small blocks are not kept; a spare too small for a request is not handed out.
  std::string small = take_block(100);
  // A request this small gets an ordinary empty string, so its capacity is that of a fresh one and
  // no spare is used up.
  EXPECT_EQ(small.capacity(), std::string().capacity());
  recycle_block(std::move(*second));
  std::string big = take_block(8 << 20);
  EXPECT_GE(big.capacity(), std::size_t{8} << 20);
  // The spare is too small for 8 MiB, so new memory is handed out. The spare stays available, and
  // the next line receives it for a request that it can hold.
  EXPECT_NE(big.data(), buffer);
  EXPECT_EQ(take_block(2 << 20).data(), buffer);
}

TEST(HttpRemote, RangeAnswersMustMatchExactly) {
  struct Case {
    const char* name;
    Reply reply;
    const char* expected_text;  // after "... em {url} "
  };
  Reply ignore;
  ignore.ranges = Reply::Ranges::Ignore;
  Reply wrong;
  // The server claims a total of 11 bytes where the caller expects 10, as if the file had changed
  // on that mirror.
  wrong.content_range = "bytes 2-5/11";
  Reply quote;
  // Quotes and a tab in the header check that the error message escapes what the server sent.
  quote.content_range = "bytes \"2\"\t-5/10";
  const Case kCases[] = {
      {"ignored range", ignore, "(HTTP 200, \"\"; esperado \"bytes 2-5/10\")"},
      {"wrong total", wrong, "(HTTP 206, \"bytes 2-5/11\"; esperado \"bytes 2-5/10\")"},
      {"escaped", quote, "(HTTP 206, \"bytes \\\"2\\\"\\t-5/10\"; esperado \"bytes 2-5/10\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer a, b;
    a.put("/f.bin", "0123456789");
    b.put("/f.bin", "0123456789");
    a.always("/f.bin", c.reply);
    // Start 2 and length 4 mean bytes 2 to 5 of 10, the value quoted as expected in the messages.
    auto got = kel::test::test_remote({a.base_url(), b.base_url()})->fetch_range("f.bin", 2, 4, 10);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(PatchError::Kind::Other));
    EXPECT_EQ(got.error().detail(), "leitura parcial recusada em " + a.url("f.bin") + " " + c.expected_text);
    EXPECT_EQ(a.count(), 1);
    // A mismatched answer ends the call at once: A is not asked again, and B is not tried even
    // though it would have answered correctly.
    EXPECT_EQ(b.count(), 0);
  }
}

TEST(HttpRemote, ShortRangeBodiesAreRetried) {
  TestHttpServer server;
  server.put("/f.bin", "0123456789");
  // The header below is right for the requested range, but two of the four bytes are missing.
  Reply short_body = Reply::with_body("23");
  short_body.content_range = "bytes 2-5/10";
  server.script("/f.bin", {short_body});
  auto remote = kel::test::test_remote({server.base_url()});
  auto got = remote->fetch_range("f.bin", 2, 4, 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "2345");

  server.always("/f.bin", short_body);
  auto failed = remote->fetch_range("f.bin", 2, 4, 10);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(PatchError::Kind::Network));
  EXPECT_EQ(failed.error().detail(), "leitura parcial incompleta: f.bin");
  // The first fetch took two requests, the short answer and the good one. The second used up all
  // four attempts.
  EXPECT_EQ(server.count(), 2 + 4);
}

// A stop ends a transfer wherever it waits (for a stalled server, in a pause
// of the rate limit), in one stream or in parallel parts, with Cancelled and
// without another request; a resumable download keeps what it wrote. The
// stalls and the limit are such that only a transfer that does not stop
// reaches the bound.
TEST(HttpRemote, AStopEndsTransfersWhereverTheyWaitAndStartsNoRetry) {
  enum class Call { FetchTo, Parts, Resumable };
  struct Case {
    const char* name;
    Call call;
    std::size_t size;
    std::optional<std::uint32_t> limit_kib;  // else the server stalls each body after kStallAt
    std::uint64_t wait_for;                  // bytes received before the stop is asked for
  };
  constexpr std::size_t kStallAt = 256 * 1024;
  const Case kCases[] = {
      {"one stream, stalled", Call::FetchTo, 2 << 20, std::nullopt, kStallAt},
      {"parallel parts, stalled", Call::Parts, 8 << 20, std::nullopt, 2 * kStallAt},
      {"resumable, stalled", Call::Resumable, 2 << 20, std::nullopt, kStallAt},
      {"one stream, pausing for the limit", Call::FetchTo, 2 << 20, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.put("/f.bin", pattern(c.size));
    if (!c.limit_kib) {
      Reply stalled;
      stalled.stall_at = kStallAt;
      stalled.stall = 600s;
      server.always("/f.bin", stalled);
    }
    auto remote = kel::test::test_remote({server.base_url()});
    auto token = std::make_shared<CancelToken>();
    remote->set_cancel(token);
    remote->set_rate_limit(c.limit_kib);
    TempDir dir;
    const auto dest = dir / "f.bin";
    std::atomic<std::uint64_t> received{0};
    const ProgressFn progress = [&](std::uint64_t n) { received += n; };
    auto running = std::async(std::launch::async, [&]() -> Result<void> {
      switch (c.call) {
        case Call::FetchTo: return remote->fetch_to("f.bin", dest, c.size, progress);
        case Call::Parts: return remote->fetch_to_sized("f.bin", dest, c.size, progress);
        case Call::Resumable: {
          PC_TRY(remote->fetch_resumable("f.bin", dest, c.size, c.size, progress));
          return {};
        }
      }
      return {};
    });
    ASSERT_TRUE(kel::test::eventually([&] { return received.load() >= c.wait_for; }, 120s));
    // Wherever the transfer is now, it is waiting: for the server or for the limit.
    std::this_thread::sleep_for(100ms);
    const int requests = server.count("/f.bin");
    ASSERT_TRUE(token->request());
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(PatchError::Kind::Cancelled)) << result.error().debug();
    EXPECT_EQ(server.count("/f.bin"), requests);
    EXPECT_FALSE(std::filesystem::exists(dest));
    if (c.call == Call::Resumable) {
      EXPECT_EQ(partial_bytes(dest, c.size), kStallAt);
    }
    // Nothing starts once stopped.
    auto later = remote->fetch("f.bin", {});
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().is(PatchError::Kind::Cancelled));
    EXPECT_EQ(server.count("/f.bin"), requests);
  }
}

// A limit changed while a download runs applies to its transfers at once:
// added, the rate drops to it; removed, the rest arrives at the server's
// pace. Until the limit is in place the server crawls, so the download is
// still running however late the test gets to it. Only the limit's own bound
// is tight (a limit holds on any machine); the other is what a machine far
// slower than any reaches.
TEST(HttpRemote, ANewLimitReachesTransfersAlreadyRunning) {
  constexpr std::size_t kSize = 8 << 20;  // two parallel parts
  constexpr std::uint32_t kLowKib = 32;
  TestHttpServer server;
  server.put("/f.bin", pattern(kSize));
  server.set_rate_limit(64 * 1024);
  auto remote = kel::test::test_remote({server.base_url()});
  TempDir dir;
  std::atomic<std::uint64_t> received{0};
  auto running = std::async(std::launch::async, [&] {
    return remote->fetch_to_sized("f.bin", dir / "f.bin", kSize, [&](std::uint64_t n) { received += n; });
  });
  ASSERT_TRUE(kel::test::eventually([&] { return received.load() > 0; }, 120s));
  remote->set_rate_limit(kLowKib);
  server.set_rate_limit(4 << 20);
  // What was in flight at the change arrives first; then the limit holds.
  std::this_thread::sleep_for(500ms);
  const std::uint64_t before = received;
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rate = static_cast<double>(received - before) / seconds;
  EXPECT_LE(rate, 1.5 * kLowKib * 1024) << "bytes per second under a limit of " << kLowKib << " KiB/s";

  remote->set_rate_limit(std::nullopt);
  // At the low limit the rest would take minutes.
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_EQ(received.load(), kSize);
}

TEST(HttpRemote, QueuedRequestsOverlapOnAFewConnectionsWithoutMultiplexing) {
  // The test server speaks HTTP/1.1 only and answers each request after a
  // pause, so every queued request finds the lane's connection busy: instead
  // of waiting its turn behind it, it goes out on another of the lane's few
  // connections. Bodies still come out in queue order, each asked for once.
  TestHttpServer server;
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    const std::string path = "/chunks/f" + std::to_string(i);
    bodies.push_back(pattern(20000 + i, i));
    server.put(path, bodies.back());
    Reply slow = Reply::file();
    slow.delay = 200ms;
    server.always(path, slow);
  }
  auto remote = kel::test::test_remote({server.base_url()});
  auto queue = remote->open_queue();
  for (std::size_t i = 0; i < bodies.size(); ++i) queue->push("chunks/f" + std::to_string(i), bodies[i].size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    std::string got;
    auto popped = queue->pop({}, [&](ByteReader& body) -> Result<void> {
      char buffer[4096];
      for (;;) {
        auto n = body.read(buffer);
        if (!n) return std::unexpected(unwrap_io(n.error()));
        if (*n == 0) return {};
        got.append(buffer, *n);
      }
    });
    ASSERT_TRUE(popped) << popped.error().message();
    EXPECT_TRUE(got == bodies[i]);
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(server.count("/chunks/f" + std::to_string(i)), 1);
  EXPECT_GT(server.connections(), 1u);
  EXPECT_LE(server.connections(), 4u) << "a lane keeps to a few connections";
}

}  // namespace
}  // namespace patchcore
