#pragma once
// The drop fuzz target's fixed recipient and its seed corpus: envelopes sealed to that recipient,
// so the fuzzer starts past the header and the HPKE layers. Made the same way on every run.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zolt_drop/drop.hpp"

namespace zolt_drop::fuzz {

// The time the fuzz target opens envelopes at.
inline constexpr std::uint64_t kNow = 1'700'000'000;

const KeyPair& recipient();

struct Seed {
  std::string name;
  crypto::Bytes envelope;
  std::expected<crypto::Bytes, DropError> opened;  // what `open` gives at kNow
};

// Well-formed envelopes of every bucket up to 16384 and around their edges, expired ones, and
// authentic ones whose plaintext breaks the length or padding rules.
std::vector<Seed> seeds();

}  // namespace zolt_drop::fuzz
