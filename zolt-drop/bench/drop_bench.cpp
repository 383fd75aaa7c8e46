// Sealing and opening one drop envelope of each bucket size.
#include <benchmark/benchmark.h>

#include "zolt_drop/drop.hpp"

namespace {

// The pair is generated on the first call and then kept, so key generation runs outside the timed
// loops and both benchmarks work with the same key.
const zolt_drop::KeyPair& recipient() {
  static const zolt_drop::KeyPair pair = zolt_drop::KeyPair::generate().value();
  return pair;
}

// The longest message that still fits the bucket, leaving no padding: bucket 1024 gives 1024 - 12
// = 1012 bytes.
std::size_t message_size(std::size_t bucket) {
  return bucket - zolt_drop::kPlainHeaderSize;
}

void BM_DropSeal(benchmark::State& state) {
  const crypto::Bytes message(message_size(static_cast<std::size_t>(state.range(0))), 0x5A);
  const auto key = recipient().public_bytes();
  for (auto _ : state) {
    auto envelope = zolt_drop::seal(key, message, 2000000000);
    benchmark::DoNotOptimize(envelope);
  }
  // Throughput counts message bytes, not the larger envelope, so the figures for sealing and
  // opening compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_DropOpen(benchmark::State& state) {
  const crypto::Bytes message(message_size(static_cast<std::size_t>(state.range(0))), 0x5A);
  const auto envelope = zolt_drop::seal(recipient().public_bytes(), message, 2000000000).value();
  for (auto _ : state) {
    // Time 1000 lies well before the sealed expiry, so the call runs through to the final copy of
    // the message.
    auto opened = zolt_drop::open(recipient(), envelope, 1000);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void Buckets(benchmark::internal::Benchmark* b) {
  for (std::size_t bucket : zolt_drop::kBuckets) b->Arg(static_cast<std::int64_t>(bucket));
}

BENCHMARK(BM_DropSeal)->Apply(Buckets);
BENCHMARK(BM_DropOpen)->Apply(Buckets);

}  // namespace
