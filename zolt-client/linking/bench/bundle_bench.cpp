// The history bundle of 50 conversations of 50 messages each: exported, written, sealed and cut
// into chunks on the existing device; opened, put together, read and imported on the new one.
#include <benchmark/benchmark.h>

#include "history.hpp"
#include "zolt_client/linking/import.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_drop/drop.hpp"

namespace {

namespace link = zolt_client::link;

// The sending half of the transfer, used by both benchmarks: the exported state becomes one JSON
// text, which is cut into pieces, and each piece is sealed on its own to the public key. Only
// BM_ExportSealChunk times it; BM_OpenImport calls it as setup.
std::vector<crypto::Bytes> sealed_bundle(const zolt_client::State& s, const zolt_drop::KeyPair& key) {
  const auto json =
      zolt_client::sync::fitting_bundle_json(link::export_bundle(s, zolt_client::sync::kBundleMessages));
  // Rounds up so that a partial last piece gets its own chunk: one byte more than kChunkBytes
  // gives 2 chunks, exactly kChunkBytes gives 1.
  const std::size_t count =
      (json.size() + zolt_client::sync::kChunkBytes - 1) / zolt_client::sync::kChunkBytes;
  std::vector<crypto::Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = i * zolt_client::sync::kChunkBytes;
    const crypto::ByteView piece(json.data() + at,
                                 std::min(zolt_client::sync::kChunkBytes, json.size() - at));
    auto plain = zolt_client::sync::chunk_plaintext(static_cast<std::uint16_t>(i),
                                                    static_cast<std::uint16_t>(count), piece);
    // The expiry lies far beyond the time 1'000'000'000 that BM_OpenImport opens with, so the
    // result does not depend on the clock of the machine.
    out.push_back(*zolt_drop::seal(key.public_bytes(), plain, 4'000'000'000));
  }
  return out;
}

void BM_ExportSealChunk(benchmark::State& st) {
  const auto s = bench_history::account_with_history(50, 50);
  const auto key = *zolt_drop::KeyPair::generate();
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto chunks = sealed_bundle(s, key);
    // Starts again in each iteration, so the counter reports the size of one bundle and not the
    // sum over the run.
    bytes = 0;
    for (const auto& c : chunks) bytes += c.size();
    benchmark::DoNotOptimize(chunks);
  }
  st.counters["sealed_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportSealChunk)->Unit(benchmark::kMillisecond);

void BM_OpenImport(benchmark::State& st) {
  const auto key = *zolt_drop::KeyPair::generate();
  const auto chunks = sealed_bundle(bench_history::account_with_history(50, 50), key);
  for (auto _ : st) {
    crypto::SecretBytes json;
    // The pieces are plain slices of one JSON text, so they must be appended in index order before
    // anything can be parsed.
    for (std::uint16_t i = 0; i < chunks.size(); ++i) {
      auto opened = zolt_drop::open(key, chunks[i], 1'000'000'000);
      auto chunk = zolt_client::sync::parse_chunk(*opened, i);
      json.insert(json.end(), chunk->second.begin(), chunk->second.end());
    }
    // A new state for each iteration: in a reused one import_bundle would find the messages
    // already held and add none.
    zolt_client::State fresh;
    fresh.device_id = "alice@zolt.test/laptop";
    auto imported = zolt_client::linking::import_bundle(fresh, *zolt_client::Bundle::from_json(json),
                                                        zolt_client::linking::Origin::own_device);
    benchmark::DoNotOptimize(imported);
  }
}
BENCHMARK(BM_OpenImport)->Unit(benchmark::kMillisecond);

}  // namespace
