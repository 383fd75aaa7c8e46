// HPKE single-shot seal and open of 1 KiB over X-Wing, HKDF-SHA256 and ChaCha20-Poly1305.
#include <benchmark/benchmark.h>

#include "hpke/hpke.hpp"

namespace {

// Each benchmark below passes this one suite and the inputs beneath it, so seal and open are
// measured on equal terms.
const hpke::Suite kSuite{hpke::xwing(), hpke::Kdf::HkdfSha256, hpke::Aead::ChaCha20Poly1305};
const crypto::Bytes kMessage(1024, 0x61), kInfo(54, 0x69), kAad(5, 0x41);

void BM_HpkeXWingSeal1KiB(benchmark::State& state) {
  const auto kp = *hpke::generate_key_pair(kSuite);
  // Each pass runs a full encapsulation and key schedule besides the AEAD, so the time is not that
  // of the cipher alone.
  for (auto _ : state)
    benchmark::DoNotOptimize(hpke::seal_base(kSuite, kp.public_key, kInfo, kAad, kMessage));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}

void BM_HpkeXWingOpen1KiB(benchmark::State& state) {
  const auto kp = *hpke::generate_key_pair(kSuite);
  // One ciphertext can be opened over and over because open_base builds a new receiver, starting
  // at sequence number 0, on each call.
  const auto sealed = *hpke::seal_base(kSuite, kp.public_key, kInfo, kAad, kMessage);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        hpke::open_base(kSuite, sealed.enc, kp.private_key, kInfo, kAad, sealed.ciphertext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage.size()));
}

}  // namespace

BENCHMARK(BM_HpkeXWingSeal1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HpkeXWingOpen1KiB)->Unit(benchmark::kMicrosecond);
