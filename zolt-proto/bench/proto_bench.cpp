/*
 * Times the protocol operations that run often or cost much: safety numbers, request signing,
 * base64 decoding, identity parsing and attestation checks. Inputs are built before each timed
 * loop, so only the operation itself is measured, and DoNotOptimize keeps the compiler from
 * dropping unused results.
 */
#include <benchmark/benchmark.h>

#include "zolt_proto/zolt_proto.hpp"

namespace {

using namespace zolt_proto;

// The safety commands compute two sides per number, each 5201 SHA-512 rounds.
void BM_SafetyNumber(benchmark::State& state) {
  const SafetySide a{"alice@example.com", {crypto::Bytes(32, 1), crypto::Bytes(32, 2)}};
  const SafetySide b{"bob@example.org", {crypto::Bytes(32, 3)}};
  for (auto _ : state) benchmark::DoNotOptimize(safety_number(a, b));
}
BENCHMARK(BM_SafetyNumber);

// Every request to the messaging server is signed right before it is sent.
void BM_SignRequest(benchmark::State& state) {
  const auto key = signing_key_from_bytes(crypto::Bytes(32, 7)).value();
  const crypto::Bytes body(static_cast<std::size_t>(state.range(0)), 0x41);
  for (auto _ : state)
    benchmark::DoNotOptimize(sign_request(key, "alice@example.com/laptop", "POST", "/v1/send", body));
}
// An empty body shows the fixed cost of signing; 64 KiB adds the cost that grows with the body.
BENCHMARK(BM_SignRequest)->Arg(0)->Arg(64 << 10);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = b64_encode(crypto::Bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
  for (auto _ : state) benchmark::DoNotOptimize(b64_decode(text));
  // Throughput counts decoded bytes, not characters: 1216 bytes are read from 1624 characters of
  // text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1216)->Arg(1 << 20);

void BM_ParseIdentity(benchmark::State& state) {
  // The accented letters take two UTF-8 bytes each, so the parser also meets non-ASCII input.
  const std::string text = "alice.example@home.example.com/desktop-\u00e9l\u00e8ve";
  for (auto _ : state) benchmark::DoNotOptimize(parse_identity(text));
}
BENCHMARK(BM_ParseIdentity);

}  // namespace

namespace {

// Every key package claim, group member check and log leaf verifies one attestation.
void BM_VerifyAttestation(benchmark::State& state) {
  const auto home = signing_key_from_bytes(crypto::Bytes(32, 1)).value();
  const auto device = signing_key_from_bytes(crypto::Bytes(32, 2)).value();
  const std::string body =
      R"({"v":1,"home":"example.com","user":"alice","user_id":7,"device":"laptop","auth_key":")" +
      public_key_b64(device) + R"(","mls_key":")" + b64_encode(crypto::Bytes(32, 3)) +
      R"(","issued":1000,"expires":3000})";
  // The signature covers the label, a NUL and these exact body bytes, so the body must not change
  // after this.
  const SignedAttestation att{body, "k1", b64_encode(home.sign(attestation_signing_text(body)))};
  const HomeKeys keys{"example.com", {{"k1", public_key_b64(home)}}};
  for (auto _ : state) {
    // 2000 lies between issued 1000 and expires 3000, so the full check runs through to success.
    auto r = verify_attestation(att, keys, 2000);
    // A refused attestation may stop early and look fast, so it is reported as an error instead of
    // a timing.
    if (!r) state.SkipWithError("attestation does not verify");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyAttestation);

}  // namespace
