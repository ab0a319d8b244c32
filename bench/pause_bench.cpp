// How soon the player's controls act on a running download, against the
// in-process test server on 127.0.0.1:
// - a pause: from the stop request to run_update returning (a fresh install
//   of 64 MiB in two large and 200 small files, from objects or read in place
//   out of the full package, paced at 8 MiB/s, stopped once 8 MiB arrived);
// - a new download limit: from the change until every later second of the
//   download stays within 25 % of the new limit (lowered from none to
//   1 MiB/s), or to the first 100 ms above half the server's pace of
//   16 MiB/s (a limit of 256 KiB/s removed), on one 64 MiB file in parallel
//   parts.
// Each benchmark repeats and reports the median of its latency.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "patchcore/game_layout.hpp"
#include "patchcore/update/apply.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/published_server.hpp"
#include "tests/support/test_remote.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kel::test::random_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;

// state.range(0): 1 when the release has a full package, which a fresh
// install reads in place; else its files come as objects.
void BM_PauseStopsTheUpdate(benchmark::State& state) {
  kel::test::PublishedServer server;
  kel::test::GameFiles files{{"a.pak", random_bytes(32 * kMiB, 1)}, {"b.pak", random_bytes(32 * kMiB, 2)}};
  for (int i = 0; i < 200; ++i) files["data/f" + std::to_string(i) + ".bin"] = random_bytes(64 * 1024, 10 + i);
  server.publish(1, files, state.range(0) == 1);
  server.http().set_rate_limit(8 * kMiB);
  const auto key = *patchcore::parse_public_key(kel::test::read_file(server.public_key()));
  const auto ignore = patchcore::IgnoreRules::parse(patchcore::kBuiltinIgnoreRules);
  for (auto _ : state) {
    kel::test::TempDir dir;
    {
      patchcore::UpdateContext ctx = server.context(dir / "game", key, ignore);
      ctx.cancel = std::make_shared<patchcore::CancelToken>();
      ctx.remote->set_cancel(ctx.cancel);
      std::atomic<std::uint64_t> done{0};
      ctx.progress = [&](const patchcore::Progress& p) {
        if (auto* d = std::get_if<patchcore::Progress::Downloading>(&p.value)) done = d->done;
      };
      auto run = std::async(std::launch::async, [&] { return patchcore::run_update(ctx); });
      if (!kel::test::eventually([&] { return done.load() >= 8 * kMiB; }, 120s)) {
        return state.SkipWithError("the download did not start");
      }
      const auto asked = Clock::now();
      ctx.cancel->request();
      auto result = run.get();
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - asked).count());
      if (result || !result.error().is(patchcore::PatchError::Kind::Cancelled)) {
        return state.SkipWithError("the run did not end stopped");
      }
    }
    // The remote is gone with its pooled connections: let the server see them
    // all closed before the next round.
    kel::test::eventually([&] { return server.http().open_connections() == 0; }, 60s);
  }
}

// Progress of one download as (time, bytes so far) samples.
struct Samples {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> points;
  std::uint64_t total = 0;

  void add(std::uint64_t n) {
    std::lock_guard lock(mutex);
    total += n;
    points.emplace_back(Clock::now(), total);
  }
  // The bytes received by `t` (the last sample at or before it).
  std::uint64_t at(Clock::time_point t) {
    std::uint64_t bytes = 0;
    for (const auto& [when, so_far] : points) {
      if (when > t) break;
      bytes = so_far;
    }
    return bytes;
  }
};

// The rate over [t, t + span].
double rate_at(Samples& samples, Clock::time_point t, Clock::duration span) {
  return static_cast<double>(samples.at(t + span) - samples.at(t)) / std::chrono::duration<double>(span).count();
}

// Lowered: the time from `changed` until every later second (in 50 ms steps)
// stays within 25 % of `limit`. Raised: the time until the first 100 ms above
// `floor`. Found in 10 ms steps; negative when it never happened.
double seconds_to_follow(Samples& samples, Clock::time_point changed, Clock::time_point end, double limit,
                         double floor) {
  std::lock_guard lock(samples.mutex);
  for (auto x = changed; x < end; x += 10ms) {
    bool follows = true;
    if (limit > 0) {
      for (auto t = x; t + 1s <= end && follows; t += 50ms) follows = rate_at(samples, t, 1s) <= 1.25 * limit;
      follows = follows && x + 1s <= end;
    } else {
      follows = x + 100ms <= end && rate_at(samples, x, 100ms) >= floor;
    }
    if (follows) return std::chrono::duration<double>(x - changed).count();
  }
  return -1;
}

void limit_change(benchmark::State& state, std::optional<std::uint32_t> before, std::optional<std::uint32_t> after,
                  double floor) {
  constexpr std::uint64_t kSize = 64 * kMiB;
  constexpr std::uint64_t kServerRate = 16 * kMiB;
  kel::test::TestHttpServer server;
  server.put("/f.bin", std::string(kSize, 'x'));
  server.set_rate_limit(kServerRate);
  for (auto _ : state) {
    kel::test::TempDir dir;
    auto remote = kel::test::test_remote({server.base_url()});
    auto token = std::make_shared<patchcore::CancelToken>();
    remote->set_cancel(token);
    remote->set_rate_limit(before);
    Samples samples;
    auto run = std::async(std::launch::async, [&] {
      return remote->fetch_to_sized("f.bin", dir / "f.bin", kSize, [&](std::uint64_t n) { samples.add(n); });
    });
    // A second of the old limit once bytes flow.
    if (!kel::test::eventually([&] { std::lock_guard lock(samples.mutex); return samples.total > 0; }, 60s)) {
      return state.SkipWithError("the download did not start");
    }
    std::this_thread::sleep_for(1s);
    const auto changed = Clock::now();
    remote->set_rate_limit(after);
    std::this_thread::sleep_for(3s);
    const auto end = Clock::now();
    token->request();
    (void)run.get();
    remote.reset();  // with its pooled connections, which the wait below counts
    const double limit = after ? *after * 1024.0 : 0.0;
    const double latency = seconds_to_follow(samples, changed, end, limit, floor);
    // KEL_BENCH_TRACE=1: the rate in 100 ms steps around the change.
    if (std::getenv("KEL_BENCH_TRACE")) {
      std::lock_guard lock(samples.mutex);
      for (auto t = changed - 500ms; t + 100ms <= end; t += 100ms) {
        std::fprintf(stderr, "%+5.0f ms %8.0f KiB/s\n", std::chrono::duration<double, std::milli>(t - changed).count(),
                     static_cast<double>(samples.at(t + 100ms) - samples.at(t)) / 0.1 / 1024);
      }
    }
    if (latency < 0) return state.SkipWithError("the rate never followed the new limit");
    state.SetIterationTime(latency);
    {
      std::lock_guard lock(samples.mutex);
      state.counters["KiB_first_second"] = static_cast<double>(samples.at(changed + 1s) - samples.at(changed)) / 1024;
    }
    kel::test::eventually([&] { return server.open_connections() == 0; }, 60s);
  }
}

void BM_LimitLoweredTakesEffect(benchmark::State& state) { limit_change(state, std::nullopt, 1024, 0); }

void BM_LimitRemovedTakesEffect(benchmark::State& state) { limit_change(state, 256, std::nullopt, 8.0 * kMiB); }

BENCHMARK(BM_PauseStopsTheUpdate)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_LimitLoweredTakesEffect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LimitRemovedTakesEffect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
