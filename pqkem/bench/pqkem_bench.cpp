// ML-KEM-768 and X-Wing key generation, encapsulation and decapsulation.
#include <benchmark/benchmark.h>

#include "pqkem/mlkem768.hpp"
#include "pqkem/xwing.hpp"

namespace {

namespace mlkem = pqkem::mlkem768;
namespace xwing = pqkem::xwing;

// Times each KEM operation on fixed seeds, so every iteration repeats the same work and no random
// generator is measured. Keys and ciphertexts are prepared before the timed loop, and
// DoNotOptimize keeps the compiler from dropping the unused results.
const crypto::Bytes kSeed(32, 0x5a), kSeed64(64, 0x3c);

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::keygen_derand(kSeed, kSeed));
}
void BM_MlKem768Encaps(benchmark::State& state) {
  const auto kp = *mlkem::keygen_derand(kSeed, kSeed);
  // The time includes the check of the encapsulation key, which is part of every call.
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::encaps_derand(kp.encapsulation_key, kSeed));
}
void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = *mlkem::keygen_derand(kSeed, kSeed);
  const auto e = *mlkem::encaps_derand(kp.encapsulation_key, kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decaps(kp.decapsulation_key, e.ciphertext));
}
void BM_XWingKeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(xwing::generate_derand(kSeed));
}
void BM_XWingEncaps(benchmark::State& state) {
  const auto kp = *xwing::generate_derand(kSeed);
  // X-Wing takes 64 bytes here: 32 for the ML-KEM message and 32 for the X25519 ephemeral secret.
  for (auto _ : state) benchmark::DoNotOptimize(xwing::encaps_derand(kp.public_key, kSeed64));
}
void BM_XWingDecaps(benchmark::State& state) {
  const auto kp = *xwing::generate_derand(kSeed);
  const auto e = *xwing::encaps_derand(kp.public_key, kSeed64);
  // The private key is a 32-byte seed, so each call also pays for expanding it into both key
  // pairs.
  for (auto _ : state) benchmark::DoNotOptimize(xwing::decaps(kp.private_key, e.ciphertext));
}

}  // namespace

BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768Encaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768Decaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XWingKeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XWingEncaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XWingDecaps)->Unit(benchmark::kMicrosecond);
