// Checking one inclusion proof in a log of 2^20 leaves, and one consistency proof across it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "merkle/merkle.hpp"
#include "merkle/tree.hpp"
#include "zolt_bench/once.hpp"

namespace {

// 2^12 leaves in the tests.
const std::size_t kLeaves = zolt_bench::sized(std::size_t{1} << 20, std::size_t{1} << 12);

// Holds the leaf hashes together with the root computed over exactly those leaves, so proofs built
// from the list must lead to this root.
struct Log {
  std::vector<merkle::Hash> leaves;
  merkle::Hash root;
};

// The static local is built on the first call and shared by both benchmarks. They call it before
// their timed loops, so hashing the leaves is not measured.
const Log& big_log() {
  static const Log log = [] {
    Log l;
    l.leaves.reserve(kLeaves);
    for (std::size_t i = 0; i < kLeaves; ++i)
      l.leaves.push_back(merkle::leaf_hash(crypto::to_bytes("leaf " + std::to_string(i))));
    l.root = merkle::root(l.leaves);
    return l;
  }();
  return log;
}

void BM_VerifyInclusion_2pow20(benchmark::State& state) {
  const auto& log = big_log();
  // Must stay below kLeaves: 654321 < 1048576, and 2345 < 4096 for the small size.
  const std::uint64_t index = zolt_bench::sized<std::uint64_t>(654321, 2345);
  const auto proof = merkle::inclusion_proof(log.leaves, index);
  for (auto _ : state) {
    auto ok = merkle::verify_inclusion(index, log.leaves.size(), log.leaves[index], proof, log.root);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyInclusion_2pow20);

void BM_VerifyConsistency_2pow20(benchmark::State& state) {
  const auto& log = big_log();
  // Both values are odd, so neither is a power of two: the proof carries its own starting hash and
  // no level is skipped.
  const std::uint64_t old_size = zolt_bench::sized<std::uint64_t>(777777, 3111);
  const auto old_root = merkle::root(std::span(log.leaves).first(old_size));
  const auto proof = merkle::consistency_proof(log.leaves, old_size);
  for (auto _ : state) {
    auto ok = merkle::verify_consistency(old_size, log.leaves.size(), proof, old_root, log.root);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyConsistency_2pow20);

}  // namespace
