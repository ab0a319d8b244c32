// Parallel ranged downloads through HttpRemote::fetch_to_sized.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "patchcore/remote/http_remote.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_remote.hpp"
#include "tests/support/thread_failure.hpp"

namespace patchcore {
namespace {

using kel::test::RecordedRequest;
using kel::test::Reply;
using kel::test::TempDir;
using kel::test::TestHttpServer;
using namespace std::chrono_literals;

// Being 64-bit, this makes every size built from it 64-bit too, so products such as 100 * kMiB
// match the uint64_t sizes in the tables below.
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string pattern(std::size_t size) { return kel::test::pattern_bytes(size, 12345); }

// Progress as the caller sees it: deltas summed, checked to arrive on the calling thread.
struct ProgressLog {
  // Taken when the log is constructed, so a log has to be created on the same thread that later
  // calls fetch_to_sized.
  std::thread::id caller = std::this_thread::get_id();
  std::uint64_t total = 0;
  bool off_thread = false;
  // The callback keeps a pointer to this log, which must therefore stay in place until the
  // download returns. The members are plain, not atomic; that is sound only while calls come from
  // one thread, which is what off_thread checks.
  ProgressFn fn() {
    return [this](std::uint64_t n) {
      total += n;
      // Sticky: one call from a foreign thread marks the log for good, whatever calls follow.
      off_thread = off_thread || std::this_thread::get_id() != caller;
    };
  }
};

// The distinct ranges asked for: a part retried after a dropped connection
// asks for its range again, which is legitimate and not counted twice.
std::set<std::string> ranges_of(const std::vector<RecordedRequest>& requests) {
  std::set<std::string> out;
  // A request without a Range header goes in as the empty string, so a plain download shows up as
  // the single element "".
  for (const auto& r : requests) out.insert(r.header("range"));
  return out;
}

TEST(FetchParts, PlanSplitsBySize) {
  struct Case {
    std::uint64_t size;
    std::uint32_t parts;
  };
  // The expected count is the size divided by 4 MiB, rounded down and held between 1 and 8. So 8
  // MiB - 1 still gives 1, 32 MiB - 1 gives 7, and 100 MiB gives 8 rather than 25. The largest
  // 64-bit size checks that the arithmetic does not wrap.
  const Case kCases[] = {
      {0, 1}, {4 * kMiB - 1, 1}, {4 * kMiB, 1}, {8 * kMiB - 1, 1}, {8 * kMiB, 2},
      {32 * kMiB - 1, 7}, {32 * kMiB, 8}, {100 * kMiB, 8}, {UINT64_MAX, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(part_count(c.size), c.parts);
  }
}

TEST(FetchParts, DownloadsRangesIntoOneFile) {
  struct Case {
    std::uint64_t size;
    std::set<std::string> ranges;  // "" = one plain request
  };
  // Both ends of a range are inclusive, so 8 MiB splits into 0-4194303 and 4194304-8388607. When
  // the size does not divide evenly the part length is rounded up: 33,554,431 / 7 leaves a
  // remainder of 1, so six parts take 4,793,491 bytes and the last takes what is left.
  const Case kCases[] = {
      {4 * kMiB, {""}},
      {8 * kMiB, {"bytes=0-4194303", "bytes=4194304-8388607"}},
      // 33,554,431 bytes: seven parts of 4,793,491 bytes, the last 4,793,485.
      {32 * kMiB - 1,
       {"bytes=0-4793490", "bytes=4793491-9586981", "bytes=9586982-14380472", "bytes=14380473-19173963",
        "bytes=19173964-23967454", "bytes=23967455-28760945", "bytes=28760946-33554430"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const std::string body = pattern(c.size);
    TestHttpServer server;
    server.put("/full/game.zip", body);
    ProgressLog log;
    // The test never creates the dl directory, so the download has to make it.
    const auto destination = dir / "dl/game.zip";
    auto done = kel::test::test_remote({server.base_url()})->fetch_to_sized("full/game.zip", destination, c.size, log.fn());
    ASSERT_TRUE(done) << done.error().message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(kel::test::read_file(destination) == body);
    EXPECT_EQ(log.total, c.size);
    EXPECT_FALSE(log.off_thread);
    EXPECT_FALSE(std::filesystem::exists(part_path(destination)));
    EXPECT_EQ(ranges_of(server.requests()), c.ranges);
  }
}

TEST(FetchParts, OnePartsRealErrorIsReportedAndNothingIsLeft) {
  TempDir dir;
  const std::string body = pattern(32 * kMiB);
  TestHttpServer server;
  server.put("/f.zip", body);
  // The fourth part is forbidden; the others trickle so they are still running.
  server.set_handler("/f.zip", [](const RecordedRequest& request) {
    // 32 MiB makes eight parts of 4 MiB, so the fourth starts at 3 * 4,194,304 = 12,582,912. Only
    // the start is matched; the end of the range does not matter here.
    if (request.header("range").starts_with("bytes=12582912-")) return Reply::with_status(403);
    Reply slow;
    slow.stall_at = 1024;
    slow.stall = 300ms;
    return slow;
  });
  // An existing file at the destination shows that a failed download leaves the previous content
  // untouched.
  kel::test::write_file(dir / "f.zip", "old");
  auto done = kel::test::test_remote({server.base_url()})->fetch_to_sized("f.zip", dir / "f.zip", body.size(), {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(PatchError::Kind::Network));
  // The message must be that of the part that really failed, not of one of the parts stopped
  // because of it.
  EXPECT_EQ(done.error().detail(), "HTTP 403: " + server.url("f.zip"));
  EXPECT_FALSE(std::filesystem::exists(part_path(dir / "f.zip")));
  EXPECT_EQ(kel::test::read_file(dir / "f.zip"), "old");
}

TEST(FetchParts, PartThatCannotStartFailsTheDownloadAndLeavesNothing) {
  TempDir dir;
  const std::string body = pattern(32 * kMiB);
  TestHttpServer server;
  server.put("/f.zip", body);
  auto remote = kel::test::test_remote({server.base_url()});
  kel::test::write_file(dir / "f.zip", "old");
  Result<void> done;
  {
    // The refusal is confined to this block, which is why done is declared outside it. The third
    // part is the first that cannot start, so the download has to fail while two parts may already
    // be at work.
    kel::test::ThreadStartFailure refuse(2);  // two of the eight parts start
    done = remote->fetch_to_sized("f.zip", dir / "f.zip", body.size(), {});
  }
  ASSERT_FALSE(done);
  // A thread that cannot start is a local failure, so its kind differs from the Network kind given
  // for the 403 above.
  EXPECT_TRUE(done.error().is(PatchError::Kind::Other));
  EXPECT_TRUE(done.error().detail().starts_with("failed to spawn thread: ")) << done.error().detail();
  EXPECT_FALSE(std::filesystem::exists(part_path(dir / "f.zip")));
  EXPECT_EQ(kel::test::read_file(dir / "f.zip"), "old");
}

TEST(FetchParts, ServerIgnoringRangesFallsBackToOneStream) {
  TempDir dir;
  const std::string body = pattern(12 * kMiB);
  TestHttpServer server;
  server.put("/f.zip", body);
  Reply ignore;
  ignore.ranges = Reply::Ranges::Ignore;
  // 12 MiB would be fetched as three parts of 4 MiB, but each ranged request meets a server that
  // disregards the range.
  server.always("/f.zip", ignore);
  ProgressLog log;
  auto done = kel::test::test_remote({server.base_url()})->fetch_to_sized("f.zip", dir / "f.zip", body.size(), log.fn());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(kel::test::read_file(dir / "f.zip") == body);
  // Bytes received by the refused parts must not stay in the sum; otherwise it would exceed the 12
  // MiB of the file.
  EXPECT_EQ(log.total, body.size());
  // Refused part ranges (a part that had not asked yet when the first refusal
  // cancelled the others never asks), then exactly one single stream.
  const std::set<std::string> part_ranges = {"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911"};
  auto requests = server.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& r) { return r.header("range").empty(); }), 1);
  auto ranges = ranges_of(requests);
  // Removes the entry of the fallback stream, so that the next check proves at least one part
  // asked for a range first.
  ranges.erase("");
  EXPECT_FALSE(ranges.empty());
  // std::includes needs both sequences sorted, which std::set guarantees. It accepts any subset of
  // the three ranges, since how many parts got to ask depends on timing.
  EXPECT_TRUE(std::includes(part_ranges.begin(), part_ranges.end(), ranges.begin(), ranges.end()));
}

TEST(FetchParts, DroppedPartRetriesFromItsStart) {
  TempDir dir;
  const std::string body = pattern(8 * kMiB);
  TestHttpServer server;
  server.put("/f.zip", body);
  std::atomic<bool> dropped{false};
  server.set_handler("/f.zip", [&](const RecordedRequest& request) {
    Reply reply;
    // The range is tested first, so the other part cannot use up the single drop. exchange returns
    // the old value: false for the first matching request, which is cut after 2 MiB, and true for
    // later ones, which are served whole.
    if (request.header("range") == "bytes=4194304-8388607" && !dropped.exchange(true)) reply.cut_at = 2 * kMiB;
    return reply;
  });
  ProgressLog log;
  auto done = kel::test::test_remote({server.base_url()})->fetch_to_sized("f.zip", dir / "f.zip", body.size(), log.fn());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(kel::test::read_file(dir / "f.zip") == body);
  // The 2 MiB received before the drop are fetched again but must count once: the sum is 8 MiB,
  // not 10 MiB.
  EXPECT_EQ(log.total, body.size());
  // The dropped part asked for its whole range again, never a resumed one.
  auto requests = server.requests();
  EXPECT_EQ(ranges_of(requests), (std::set<std::string>{"bytes=0-4194303", "bytes=4194304-8388607"}));
  // The set above hides repeats, so the retry is shown by counting the raw requests.
  EXPECT_GE(std::count_if(requests.begin(), requests.end(),
                          [](const RecordedRequest& r) { return r.header("range") == "bytes=4194304-8388607"; }),
            2);
}

TEST(FetchParts, PartsShareTheRateLimit) {
  TempDir dir;
  const std::string body = pattern(8 * kMiB);
  TestHttpServer server;
  server.put("/f.zip", body);
  auto remote = kel::test::test_remote({server.base_url()});
  remote->set_rate_limit(4 * 1024);  // 4 MiB/s: two parts of 4 MiB take about 2 s together
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(remote->fetch_to_sized("f.zip", dir / "f.zip", body.size(), {}));
  // With a limit for each part, both would finish side by side in about 1 s. Only a shared limit
  // brings 8 MiB at 4 MiB/s to about 2 s; the bound leaves 200 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
  EXPECT_TRUE(kel::test::read_file(dir / "f.zip") == body);
}

}  // namespace
}  // namespace patchcore
