#include "keccak.hpp"

#include <algorithm>

#include "crypto/bytes.hpp"

namespace pqkem::detail {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

inline std::uint64_t rol(std::uint64_t x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

}  // namespace

// Lanes are indexed x + 5 * y. Each round is theta, rho and pi together, chi, iota.
void keccak_f1600(std::uint64_t a[25]) {
  // Rotation for the lane that pi moves to index i, and the source lane of index i.
  static constexpr unsigned kRho[25] = {0,  44, 43, 21, 14, 28, 20, 3,  45, 61, 1,  6,  25,
                                        8,  18, 27, 36, 10, 15, 56, 62, 55, 39, 41, 2};
  static constexpr unsigned kPiSource[25] = {0,  6,  12, 18, 24, 3,  9,  10, 16, 22, 1,  7, 13,
                                             19, 20, 4,  5,  11, 17, 23, 2,  8,  14, 15, 21};
  std::uint64_t b[25];
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5], d[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) b[i] = rol(a[kPiSource[i]] ^ d[kPiSource[i] % 5], kRho[i]);
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    a[0] ^= kRoundConstants[round];
  }
}

Sponge::~Sponge() { crypto::wipe(s_, sizeof s_); }

void Sponge::absorb(std::span<const std::uint8_t> data) {
  for (std::uint8_t byte : data) {
    s_[pos_ / 8] ^= static_cast<std::uint64_t>(byte) << (8 * (pos_ % 8));
    if (++pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  s_[pos_ / 8] ^= static_cast<std::uint64_t>(domain_) << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  for (auto& byte : out) {
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    byte = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

void Sponge::squeeze_blocks(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  for (std::size_t off = 0; off + rate_ <= out.size(); off += rate_) {
    if (pos_ == rate_) keccak_f1600(s_);
    for (std::size_t i = 0; i < rate_; ++i) out[off + i] = static_cast<std::uint8_t>(s_[i / 8] >> (8 * (i % 8)));
    pos_ = rate_;
  }
}

}  // namespace pqkem::detail
