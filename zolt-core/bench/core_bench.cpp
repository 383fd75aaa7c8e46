// Export and restore of a key store holding 200 conversations of 10 members each, as one blob.
#include <benchmark/benchmark.h>

#include "zolt_core/conversation.hpp"

namespace {

using namespace zolt_core;

// The engine and nine peers make the ten members. Each group takes a fresh key package from every
// peer, 1800 in all, and is merged before the next. The blob is exported last so that it holds all
// 200 groups.
struct Store {
  MlsEngine engine = MlsEngine::create("alice@example.org/laptop").value();
  crypto::SecretBytes blob;
  Store() {
    std::vector<MlsEngine> peers;
    for (int i = 0; i < 9; ++i)
      peers.push_back(MlsEngine::create("peer" + std::to_string(i) + "@example.org/d").value());
    for (int g = 0; g < 200; ++g) {
      auto c = engine.create_conversation().value();
      std::vector<crypto::Bytes> kps;
      for (auto& p : peers) kps.push_back(p.key_package().value());
      (void)c.add_members(engine, kps).value();
      (void)c.merge_pending(engine).value();
    }
    blob = engine.export_state().value();
  }
};

// Built on the first call, which both benchmarks make before their timed loop, so the costly setup
// is shared and not measured.
Store& store() {
  static Store s;
  return s;
}

void BM_ExportState(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(s.engine.export_state().value());
  // The size comes from the blob exported during setup, not from the timed exports.
  state.counters["blob_bytes"] = static_cast<double>(s.blob.size());
}
BENCHMARK(BM_ExportState)->Unit(benchmark::kMillisecond);

void BM_RestoreState(benchmark::State& state) {
  Store& s = store();
  auto key = s.engine.signature_public_key();
  for (auto _ : state)
    benchmark::DoNotOptimize(MlsEngine::restore("alice@example.org/laptop", key, s.blob).value());
}
BENCHMARK(BM_RestoreState)->Unit(benchmark::kMillisecond);

}  // namespace
