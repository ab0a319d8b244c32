// 2,000 small entries read from a full package: one request per entry
// (extract) against neighbouring entries fetched together as blocks (span +
// fetch_range + extract_from). Argument 0 serves the archive from a loopback
// nginx; a positive argument from the in-process test server answering every
// request that many milliseconds late, like a distant mirror.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "patchcore/fullzip.hpp"
#include "patchcore/remote/http_remote.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/zip_writer.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kEntries = 2000;
constexpr std::uint64_t kMaxBlock = 8 * 1024 * 1024;
constexpr const char* kArchive = "full/game.zip";

struct Fixture {
  kel::test::TempDir www, out;
  std::unique_ptr<kel::test::NginxServer> nginx;
  kel::test::TestHttpServer slow;  // the same archive, answered late
  std::unique_ptr<patchcore::HttpRemote> remote, slow_remote;
  std::optional<patchcore::RemoteZip> zip, slow_zip;
  std::vector<std::pair<std::string, patchcore::FileEntry>> files;

  Fixture() {
    kel::test::ZipSpec spec;
    std::uint32_t x = 7;
    for (int i = 0; i < kEntries; ++i) {
      std::string data(1024 + (i * 37) % 3072, '\0');
      for (auto& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>('a' + (x >> 28));  // compressible, like game text files
      }
      std::string name = "data/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
      files.emplace_back(name, patchcore::FileEntry{kel::test::sha256_hex(data), data.size()});
      spec.entries.push_back({name, std::move(data), 8});
    }
    const std::string bytes = kel::test::make_zip(spec);
    kel::test::write_file(www / kArchive, bytes);
    nginx = kel::test::NginxServer::start(www.path());
    if (!nginx) return;
    remote = patchcore::HttpRemote::with_timings({nginx->base_url()}, "bench", 30s, {500ms, 1s, 2s});
    auto opened = patchcore::RemoteZip::open(*remote, kArchive, bytes.size());
    if (opened) zip.emplace(std::move(*opened));
    slow.put(std::string("/") + kArchive, bytes);
    slow_remote = patchcore::HttpRemote::with_timings({slow.base_url()}, "bench", 30s, {500ms, 1s, 2s});
    auto slow_opened = patchcore::RemoteZip::open(*slow_remote, kArchive, bytes.size());
    if (slow_opened) slow_zip.emplace(std::move(*slow_opened));
  }

  // A directory of its own per benchmark run: replacing existing files by
  // rename makes some file systems flush them, which would dominate the figures.
  std::filesystem::path fresh_dir() { return out / ("run" + std::to_string(++runs)); }
  int runs = 0;

  // The archive and a request counter for the benchmark's argument.
  std::pair<const patchcore::RemoteZip*, std::function<int()>> source(const benchmark::State& state) {
    if (state.range(0) == 0) {
      return {zip ? &*zip : nullptr, [this] { return nginx->count(std::string("/") + kArchive); }};
    }
    kel::test::Reply late;
    late.delay = std::chrono::milliseconds(state.range(0));
    slow.always(std::string("/") + kArchive, late);
    return {slow_zip ? &*slow_zip : nullptr, [this] { return slow.count(std::string("/") + kArchive); }};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_requests(benchmark::State& state, int requests) {
  state.counters["requests"] = benchmark::Counter(requests, benchmark::Counter::kAvgIterations);
  state.counters["entries"] = kEntries;
}

void BM_OneRequestPerEntry(benchmark::State& state) {
  auto& f = fixture();
  auto [zip, count] = f.source(state);
  if (!zip) return state.SkipWithError("nginx is not available");
  const int before = count();
  for (auto _ : state) {
    const auto dir = f.fresh_dir();
    for (const auto& [name, entry] : f.files) {
      if (!zip->extract(name, dir / name, entry, {})) return state.SkipWithError("extract failed");
    }
  }
  report_requests(state, count() - before);
}

void BM_SpansInBlocks(benchmark::State& state) {
  auto& f = fixture();
  auto [zip, count] = f.source(state);
  if (!zip) return state.SkipWithError("nginx is not available");
  const int before = count();
  for (auto _ : state) {
    const auto dir = f.fresh_dir();
    // Entries by position; neighbouring windows join one block of at most 8 MiB.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> windows;
    for (std::size_t i = 0; i < f.files.size(); ++i) {
      auto w = *zip->span(f.files[i].first);
      windows.emplace_back(w.first, w.second, i);
    }
    std::sort(windows.begin(), windows.end());
    std::size_t i = 0;
    while (i < windows.size()) {
      const std::uint64_t start = std::get<0>(windows[i]);
      std::uint64_t end = std::get<1>(windows[i]);
      std::size_t j = i + 1;
      while (j < windows.size() && std::max(end, std::get<1>(windows[j])) - start <= kMaxBlock) {
        end = std::max(end, std::get<1>(windows[j]));
        ++j;
      }
      auto block = zip->remote().fetch_range(kArchive, start, end - start, zip->size());
      if (!block) return state.SkipWithError("fetch_range failed");
      for (std::size_t k = i; k < j; ++k) {
        const auto& [name, entry] = f.files[std::get<2>(windows[k])];
        if (!zip->extract_from(*block, start, name, dir / name, entry, {})) {
          return state.SkipWithError("extract_from failed");
        }
      }
      i = j;
    }
  }
  report_requests(state, count() - before);
}

BENCHMARK(BM_OneRequestPerEntry)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SpansInBlocks)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
