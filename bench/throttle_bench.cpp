// The shared rate limit under load: 8 parallel parts of one 20 MiB file from a
// loopback nginx at 1,024 KiB/s together. Reports the average rate and the
// slowest and fastest whole second (the first second excluded).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "patchcore/remote/http_remote.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLimitKib = 1024;
constexpr std::uint64_t kSize = 20ull * 1024 * 1024;

void BM_EightPartsAt1024KiBps(benchmark::State& state) {
  kel::test::TempDir www, out;
  kel::test::write_file(www / "limited.bin", std::string(kSize, 'r'));
  auto nginx = kel::test::NginxServer::start(www.path());
  if (!nginx) return state.SkipWithError("nginx is not available");
  for (auto _ : state) {
    auto remote = patchcore::HttpRemote::with_timings({nginx->base_url()}, "bench", 30s, {500ms, 1s, 2s});
    remote->set_rate_limit(kLimitKib);
    std::vector<std::uint64_t> per_second;
    const auto start = Clock::now();
    auto done = remote->fetch_to_sized("limited.bin", out / "limited.bin", kSize, [&](std::uint64_t n) {
      const auto second = static_cast<std::size_t>((Clock::now() - start) / 1s);
      if (per_second.size() <= second) per_second.resize(second + 1);
      per_second[second] += n;
    });
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) return state.SkipWithError("download failed");
    // Whole seconds only: drop the first (start-up) and the last (partial) one.
    std::vector<std::uint64_t> steady(per_second.begin() + 1, per_second.end() - 1);
    auto [lo, hi] = std::minmax_element(steady.begin(), steady.end());
    state.counters["avg_KiBps"] = static_cast<double>(kSize) / 1024.0 / secs;
    state.counters["min_sec_KiBps"] = static_cast<double>(*lo) / 1024.0;
    state.counters["max_sec_KiBps"] = static_cast<double>(*hi) / 1024.0;
    state.counters["seconds"] = secs;
  }
}

BENCHMARK(BM_EightPartsAt1024KiBps)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
