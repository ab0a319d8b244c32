/*
 * Exercises the shared thread pool through parallel_for and its variant that reports progress.
 * Both run a function once for each index on pool threads and return when the work is done. The
 * reporting variant calls back on the caller's own thread and returns an error if a thread cannot
 * be started.
 */
#include "patchcore/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/thread_failure.hpp"

namespace {

TEST(ParallelFor, CallsEveryIndexOnceAndWaitsForAll) {
  for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(64), std::size_t(1000)}) {
    SCOPED_TRACE(count);
    // One counter per index, so a skipped index shows as 0 and a repeated one as 2. They are
    // atomic because the calls may come from different threads.
    std::vector<std::atomic<int>> calls(count);
    patchcore::parallel_for(count, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
}

TEST(ParallelFor, SeveralCallersShareThePool) {
  std::vector<std::thread> callers;
  std::vector<std::uint64_t> sums(4, 0);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    // c is captured by value because the loop changes it while the threads run. Each thread adds
    // to its own element of sums, so no lock is needed.
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::uint64_t> results(100);
        patchcore::parallel_for(results.size(), [&](std::size_t i) { results[i] = i * (c + 1); });
        for (std::uint64_t r : results) sums[c] += r;
      }
    });
  }
  for (auto& t : callers) t.join();
  // The indices 0 to 99 add up to 4950; each caller multiplies them by c + 1 and repeats the round
  // 20 times.
  for (std::size_t c = 0; c < sums.size(); ++c) EXPECT_EQ(sums[c], 20u * 4950u * (c + 1));
}

TEST(ParallelForReporting, ReportsEveryStepOnTheCallerAndTheEnd) {
  for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(64), std::size_t(150)}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> calls(count);
    std::vector<std::size_t> reports;
    std::thread::id caller = std::this_thread::get_id();
    bool off_thread = false;
    EXPECT_TRUE(patchcore::parallel_for_reporting(
        count, 64, [&](std::size_t i) { calls[i].fetch_add(1); },
        [&](std::size_t finished) {
          off_thread |= std::this_thread::get_id() != caller;
          reports.push_back(finished);
        }));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_FALSE(off_thread);
    // Every multiple of the step, then the count.
    std::vector<std::size_t> expected;
    // For 150 items this gives 64 and 128, then 150 from the next line. For 64 the loop adds
    // nothing, so the end is not reported twice, and for 0 there is no report.
    for (std::size_t r = 64; r < count; r += 64) expected.push_back(r);
    if (count > 0) expected.push_back(count);
    EXPECT_EQ(reports, expected);
  }
}

TEST(ParallelForReporting, ThreadThatCannotStartIsAnErrorBeforeAnyItem) {
  std::atomic<int> calls{0};
  int reports = 0;
  patchcore::Result<void> r;
  {
    kel::test::ThreadStartFailure refuse(0);
    r = patchcore::parallel_for_reporting(10, 2, [&](std::size_t) { ++calls; }, [&](std::size_t) { ++reports; });
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail().starts_with("failed to spawn thread: ")) << r.error().detail();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(reports, 0);
  // Once threads start again, so does the work.
  ASSERT_TRUE(patchcore::parallel_for_reporting(10, 2, [&](std::size_t) { ++calls; }, [&](std::size_t) { ++reports; }));
  EXPECT_EQ(calls.load(), 10);
  // Ten items in steps of two report 2, 4, 6, 8 and 10. The counters were not reset, so the totals
  // also confirm that the failed call added nothing.
  EXPECT_EQ(reports, 5);
}

}  // namespace
