// Cutting a local file into content-defined chunks, as an update does with
// the installed version of a file it brings up to date by chunks: the cut and
// the SHA-256 of every chunk, read from the page cache on one thread. Reports
// the rate and "cpu_s_per_GiB", the CPU seconds one GiB of local data costs
// (bench/delta_bench.sh prints it).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "patchcore/chunks.hpp"
#include "patchcore/fsutil.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr std::uint64_t kFileBytes = 256ull * 1024 * 1024;
constexpr std::size_t kPiece = 16 * 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_CutLocalFile(benchmark::State& state) {
  kel::test::TempDir dir;
  const auto path = dir / "archive.pak";
  {
    patchcore::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (std::uint64_t at = 0; at < kFileBytes; at += kPiece) {
      if (!patchcore::write_all(out.get(), kel::test::pattern_bytes(kPiece, static_cast<std::uint32_t>(at / kPiece)))) {
        return state.SkipWithError("cannot write the file");
      }
    }
  }
  patchcore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::uint64_t chunks = 0;
  const double cpu_before = thread_cpu_seconds();
  for (auto _ : state) {
    auto cut = patchcore::chunks::cut_fd(
        fd.get(), [&](const patchcore::chunks::Cut&, std::span<const char>) -> std::expected<void, patchcore::IoError> {
          ++chunks;
          return {};
        });
    if (!cut) return state.SkipWithError("cut failed");
  }
  const double cpu = thread_cpu_seconds() - cpu_before;
  const double bytes = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / kGiB);
  state.counters["avg_chunk_KiB"] = bytes / 1024.0 / static_cast<double>(chunks);
}

BENCHMARK(BM_CutLocalFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
