// The cost of the chunk layer per byte: finding cut points (the gear hash
// alone), cutting a file with its digests (what the publisher and a launcher
// cutting its local files pay) and compressing chunk objects at a few zstd
// levels, on incompressible and on text-like content.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "patchcore/chunks.hpp"
#include "patchcore/fsutil.hpp"
#include "tests/support/sample_bytes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace chunks = patchcore::chunks;

constexpr std::size_t kBytes = 64 << 20;

// Words in lines with numbers: compresses about 4:1, like game text data.
std::string text_like(std::size_t n) {
  static const char* kWords[] = {"quest", "npc", "espada", "missao", "cidade", "porto", "dragao", "item"};
  std::string s;
  s.reserve(n + 64);
  std::uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 8];
    s += ' ';
    s += std::to_string((x >> 8) % 10000);
    s += (x & 7) == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

const std::string& content(int kind) {
  static const std::string random = kel::test::random_bytes(kBytes, 1);
  static const std::string text = text_like(kBytes);
  return kind == 0 ? random : text;
}

const char* kind_name(int kind) { return kind == 0 ? "random" : "text"; }

void BM_FindCutPoints(benchmark::State& state) {
  const std::string& data = content(static_cast<int>(state.range(0)));
  state.SetLabel(kind_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::size_t at = 0, count = 0;
    while (at < data.size()) {
      at += chunks::next_cut(std::span<const char>(data).subspan(at));
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FindCutPoints)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CutFileWithDigests(benchmark::State& state) {
  const std::string& data = content(static_cast<int>(state.range(0)));
  state.SetLabel(kind_name(static_cast<int>(state.range(0))));
  kel::test::TempDir dir;
  kel::test::write_file(dir.path() / "file", data);
  patchcore::UniqueFd fd(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  std::size_t count = 0;
  for (auto _ : state) {
    auto done = chunks::cut_fd(fd.get(), [&](const chunks::Cut&, std::span<const char>) -> std::expected<void, patchcore::IoError> {
      ++count;
      return {};
    });
    if (!done) state.SkipWithError("cut failed");
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(count) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CutFileWithDigests)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Compresses the content in average-sized chunks at zstd level range(1).
void BM_CompressChunks(benchmark::State& state) {
  const std::string& data = content(static_cast<int>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  state.SetLabel(std::string(kind_name(static_cast<int>(state.range(0)))) + " level " + std::to_string(level));
  constexpr std::size_t kPiece = chunks::kAvgChunk;
  constexpr std::size_t kUsed = 16 << 20;
  std::size_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (std::size_t at = 0; at < kUsed; at += kPiece) {
      stored += chunks::compress_chunk(std::span<const char>(data).subspan(at, kPiece), level).size();
    }
  }
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(kUsed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUsed));
}
BENCHMARK(BM_CompressChunks)
    ->Args({0, 1})->Args({0, 3})->Args({1, 1})->Args({1, 3})->Args({1, 6})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
