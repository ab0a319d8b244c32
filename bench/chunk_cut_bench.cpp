// The cost of cutting local files into chunks before a chunked update: the
// engine's cutter (chunks hashed on the shared pool) against the streaming
// cutter, on a 256 MiB file in the page cache; and the planner's cutting of
// several such files (a few at a time) against cutting every file at once.
// Reports wall time per GiB, the whole process's CPU time per GiB (the pool's
// threads included) and, for several files, how far the resident memory
// rose. Run from a Release build.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "patchcore/chunks.hpp"
#include "patchcore/update/delta.hpp"
#include "patchcore/pool.hpp"
#include "tests/support/peak_memory.hpp"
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

// Names of the sample file below its folder, as the planner's seeds: hard
// links, so the files cost no extra disk or page cache.
std::vector<patchcore::SafePath> sample_links(std::size_t count) {
  const std::filesystem::path dir = sample_file().parent_path();
  std::vector<patchcore::SafePath> names;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "link" + std::to_string(i) + ".bin";
    std::error_code ignored;
    std::filesystem::create_hard_link(sample_file(), dir / name, ignored);
    names.push_back(*patchcore::safe_rel_path(name));
  }
  return names;
}

template <class CutAll>
void run_files(benchmark::State& state, CutAll cut_all) {
  const std::vector<patchcore::SafePath> files = sample_links(static_cast<std::size_t>(state.range(0)));
  const std::filesystem::path root = sample_file().parent_path();
  double cpu = 0;
  std::uint64_t growth = 0;
  for (auto _ : state) {
    auto peak = kel::test::PeakMemory::start();
    const double before = process_cpu_seconds();
    benchmark::DoNotOptimize(cut_all(root, files));
    cpu += process_cpu_seconds() - before;
    if (peak) growth = std::max(growth, peak->growth());
  }
  const double bytes = double(state.iterations()) * double(files.size()) * kFileBytes;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / kGiB);
  state.counters["peak_MiB"] = double(growth) / (1024 * 1024);
}

void BM_CutFilesFewAtATime(benchmark::State& state) {
  run_files(state, [](const std::filesystem::path& root, const std::vector<patchcore::SafePath>& files) {
    return patchcore::cut_local_files(root, files).size();
  });
}

void BM_CutFilesAllAtOnce(benchmark::State& state) {
  run_files(state, [](const std::filesystem::path& root, const std::vector<patchcore::SafePath>& files) {
    std::vector<std::optional<patchcore::DeltaPlanner::Cuts>> cuts(files.size());
    patchcore::parallel_for(files.size(), [&](std::size_t k) {
      auto fd = patchcore::open_regular_below(root, files[k].path);
      if (fd) cuts[k] = patchcore::cut_local_file(fd->get());
    });
    return cuts.size();
  });
}

BENCHMARK(BM_CutLocalFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CutStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CutFilesFewAtATime)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CutFilesAllAtOnce)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As the programs that update do: freed read blocks go back to the system,
  // so each run's peak shows what it holds.
  patchcore::limit_heap_retention();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
