// The main-loop stall probe: a handler that sleeps and one that computes each
// show as a gap, and the probe tells them apart by where the main thread's time
// went.

#include "launcher/platform/toolkit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace kel::platform {
namespace {

struct ProbeLine {
  double gap_ms = 0;
  double on_cpu_ms = 0;
  double waiting_ms = 0;
};

std::vector<ProbeLine> read_probe(const std::filesystem::path& path) {
  std::vector<ProbeLine> lines;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    long long at_ms = 0;
    unsigned ticks = 0;
    ProbeLine line;
    fields >> at_ms >> line.gap_ms >> ticks >> line.on_cpu_ms >> line.waiting_ms;
    EXPECT_TRUE(fields) << "unreadable probe line: " << text;
    lines.push_back(line);
  }
  return lines;
}

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

constexpr double kSleepMs = 300;
constexpr double kComputeMs = 200;

// Waits, off the main thread, until the probe has written a line that `seen`
// accepts; false only when a hang made it never come.
bool wait_for_line(const std::filesystem::path& trace, const std::function<bool(const ProbeLine&)>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const ProbeLine& line : read_probe(trace))
      if (seen(line)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

void compute_ms(double ms) {
  const double start = thread_cpu_ms();
  volatile unsigned long spins = 0;
  while (thread_cpu_ms() - start < ms) spins = spins + 1;
}

TEST(StallProbe, SplitsAGapIntoTheMainThreadsOwnWorkAndTheRest) {
  test::TempDir dir;
  const auto trace = dir.path() / "stalls.txt";
  ASSERT_TRUE(start_stall_probe(trace.string()));
  // In turn, each once the probe has reported the one before: a handler that
  // sleeps, one that burns CPU time, then the end. Each gap is longer than the
  // probe's 200 ms window, so each ends a window and has a line of its own.
  bool sleep_reported = false;
  bool compute_reported = false;
  std::thread driver([&] {
    post_to_main([] { sleep_ms(kSleepMs); });
    sleep_reported = wait_for_line(trace, [](const ProbeLine& line) { return line.gap_ms >= kSleepMs; });
    post_to_main([] { compute_ms(kComputeMs); });
    compute_reported = wait_for_line(trace, [](const ProbeLine& line) { return line.on_cpu_ms >= kComputeMs; });
    post_to_main([] { quit_main_loop(); });
  });
  run_main_loop();
  driver.join();
  EXPECT_TRUE(sleep_reported) << "no gap of the sleeping handler";
  EXPECT_TRUE(compute_reported) << "no gap with the computing handler's CPU time";

  std::vector<ProbeLine> lines = read_probe(trace);
  ASSERT_FALSE(lines.empty());
  bool sleep_apart = false;
  for (const ProbeLine& line : lines) {
    SCOPED_TRACE("gap " + std::to_string(line.gap_ms) + " ms, on a CPU " + std::to_string(line.on_cpu_ms) +
                 " ms, waiting " + std::to_string(line.waiting_ms) + " ms");
    // Parts of one gap: never negative, never more than the gap (a few ms of
    // slack, as the clock and the account are read one after the other).
    EXPECT_GE(line.on_cpu_ms, 0);
    EXPECT_GE(line.waiting_ms, 0);
    EXPECT_LE(line.on_cpu_ms + line.waiting_ms, line.gap_ms + 5);
    // Sleeping takes no CPU time; only dispatching the handler does.
    if (line.gap_ms >= kSleepMs && line.on_cpu_ms < kSleepMs / 2) sleep_apart = true;
  }
  EXPECT_TRUE(sleep_apart) << "the sleeping handler's gap was counted as CPU time";
}

}  // namespace
}  // namespace kel::platform
