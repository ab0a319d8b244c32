// Reading documents before and after the signature check: an unsigned envelope
// padded with many objects (what a hostile mirror can send without a key) and a
// signed manifest of many files. Both must grow linearly with the count.

#include <benchmark/benchmark.h>

#include <string>

#include "patchcore/manifest.hpp"
#include "patchcore/sign.hpp"
#include "tests/support/signing.hpp"

namespace {

std::string padded_envelope(int objects) {
  std::string doc = R"({"payload":"{}","sig":"x","pad":[)";
  for (int i = 0; i < objects; ++i) doc += R"({"k":1},)";
  return doc + "0]}";
}

void BM_UnsignedEnvelopeOfManyObjects(benchmark::State& state) {
  const std::string doc = padded_envelope(static_cast<int>(state.range(0)));
  kel::test::TestSigner signer;
  for (auto _ : state) benchmark::DoNotOptimize(patchcore::open_envelope(doc, signer.verifying_key()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_UnsignedEnvelopeOfManyObjects)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Unit(benchmark::kMillisecond);

void BM_SignedManifestOfManyFiles(benchmark::State& state) {
  patchcore::json::Value files = patchcore::json::Value::object();
  for (int i = 0; i < state.range(0); ++i) {
    files["data/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".bin"] = {
        {"size", i}, {"sha256", std::string(64, 'a')}};
  }
  kel::test::TestSigner signer;
  const std::string doc = signer.sign_json({{"version", "1.0.0"}, {"cliver", 1}, {"files", files}});
  for (auto _ : state) benchmark::DoNotOptimize(patchcore::open_json<patchcore::Manifest>(doc, signer.verifying_key()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SignedManifestOfManyFiles)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
