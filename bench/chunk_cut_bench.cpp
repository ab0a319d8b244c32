// The cost of cutting local files into chunks before a chunked update: the
// engine's cutter (chunks hashed on the shared pool) against the streaming
// cutter, on a 256 MiB file in the page cache. Reports wall time per GiB and
// the whole process's CPU time per GiB (the pool's threads included). Run
// from a Release build.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "patchcore/chunks.hpp"
#include "patchcore/update/delta.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr std::size_t kFileBytes = 256 * 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// One file shared by every benchmark, written once.
const std::filesystem::path& sample_file() {
  static kel::test::TempDir* dir = new kel::test::TempDir;
  static const std::filesystem::path path = [] {
    const std::filesystem::path p = *dir / "seed.bin";
    kel::test::write_file(p, kel::test::pattern_bytes(kFileBytes, 7));
    return p;
  }();
  return path;
}

double process_cpu_seconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Cut>
void run(benchmark::State& state, Cut cut) {
  const int fd = ::open(sample_file().c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t chunks = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    chunks = cut(fd);
    cpu += process_cpu_seconds() - before;
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["cpu_s_per_GiB"] = cpu / (double(state.iterations()) * kFileBytes / kGiB);
}

void BM_CutLocalFile(benchmark::State& state) {
  run(state, [](int fd) {
    auto cuts = patchcore::cut_local_file(fd);
    return cuts ? cuts->offsets.size() : 0;
  });
}

void BM_CutStreaming(benchmark::State& state) {
  run(state, [](int fd) {
    std::size_t n = 0;
    auto cut = patchcore::chunks::cut_fd(fd, [&](const patchcore::chunks::Cut&, std::span<const char>) {
      ++n;
      return std::expected<void, patchcore::IoError>();
    });
    return cut ? n : 0;
  });
}

BENCHMARK(BM_CutLocalFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CutStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
