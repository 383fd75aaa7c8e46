/*
 * Implements the Keccak permutation and a byte-oriented sponge on top of it. Input is XORed into
 * the first rate_ bytes of the state, and the permutation runs whenever that block is full. The
 * first squeeze pads through finish, after which output is read from the same bytes and the state
 * is permuted again once they are used up. pos_ is the shared cursor for both phases, so all input
 * must be absorbed before the first squeeze.
 */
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

// A count of zero would shift right by the full 64 bits, which is undefined; b0, the one lane with
// no rotation, is therefore written without this helper.
constexpr std::uint64_t rol(std::uint64_t x, unsigned n) {
  return (x << n) | (x >> (64 - n));
}  // 0 < n < 64

}  // namespace

// Lanes are indexed x + 5 * y. Each round is theta, rho and pi together (lane b_i is the rotated
// lane that pi moves to index i), chi and iota. Written out lane by lane so the state stays in
// registers; tests check it against OpenSSL's SHA-3.
void keccak_f1600(std::uint64_t state[25]) {
  std::uint64_t a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4], a5 = state[5],
                a6 = state[6], a7 = state[7], a8 = state[8], a9 = state[9], a10 = state[10], a11 = state[11],
                a12 = state[12], a13 = state[13], a14 = state[14], a15 = state[15], a16 = state[16],
                a17 = state[17], a18 = state[18], a19 = state[19], a20 = state[20], a21 = state[21],
                a22 = state[22], a23 = state[23], a24 = state[24];
  for (int round = 0; round < 24; ++round) {
    const std::uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    // Theta: d for column x combines the parity of column x - 1 with the rotated parity of column
    // x + 1, both mod 5, and goes into every lane of that column.
    const std::uint64_t d0 = c4 ^ rol(c1, 1);
    const std::uint64_t d1 = c0 ^ rol(c2, 1);
    const std::uint64_t d2 = c1 ^ rol(c3, 1);
    const std::uint64_t d3 = c2 ^ rol(c4, 1);
    const std::uint64_t d4 = c3 ^ rol(c0, 1);
    const std::uint64_t b0 = a0 ^ d0;
    // Example of pi: a6 is x = 1, y = 1 and moves to x' = y = 1, y' = 2x + 3y = 5 mod 5 = 0, which
    // is index 1.
    const std::uint64_t b1 = rol(a6 ^ d1, 44);
    const std::uint64_t b2 = rol(a12 ^ d2, 43);
    const std::uint64_t b3 = rol(a18 ^ d3, 21);
    const std::uint64_t b4 = rol(a24 ^ d4, 14);
    const std::uint64_t b5 = rol(a3 ^ d3, 28);
    const std::uint64_t b6 = rol(a9 ^ d4, 20);
    const std::uint64_t b7 = rol(a10 ^ d0, 3);
    const std::uint64_t b8 = rol(a16 ^ d1, 45);
    const std::uint64_t b9 = rol(a22 ^ d2, 61);
    const std::uint64_t b10 = rol(a1 ^ d1, 1);
    const std::uint64_t b11 = rol(a7 ^ d2, 6);
    const std::uint64_t b12 = rol(a13 ^ d3, 25);
    const std::uint64_t b13 = rol(a19 ^ d4, 8);
    const std::uint64_t b14 = rol(a20 ^ d0, 18);
    const std::uint64_t b15 = rol(a4 ^ d4, 27);
    const std::uint64_t b16 = rol(a5 ^ d0, 36);
    const std::uint64_t b17 = rol(a11 ^ d1, 10);
    const std::uint64_t b18 = rol(a17 ^ d2, 15);
    const std::uint64_t b19 = rol(a23 ^ d3, 56);
    const std::uint64_t b20 = rol(a2 ^ d2, 62);
    const std::uint64_t b21 = rol(a8 ^ d3, 55);
    const std::uint64_t b22 = rol(a14 ^ d4, 39);
    const std::uint64_t b23 = rol(a15 ^ d0, 41);
    const std::uint64_t b24 = rol(a21 ^ d1, 2);
    // Chi works on rows of five and wraps inside the row, as in a3 and a4. It reads only the b
    // values, so the a lanes can be overwritten in place.
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a0 ^= kRoundConstants[round];
  }
  state[0] = a0;
  state[1] = a1;
  state[2] = a2;
  state[3] = a3;
  state[4] = a4;
  state[5] = a5;
  state[6] = a6;
  state[7] = a7;
  state[8] = a8;
  state[9] = a9;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

// The state has mixed in seeds and other secrets, so it is wiped rather than left in memory.
Sponge::~Sponge() {
  crypto::wipe(s_, sizeof s_);
}

// Splitting the input over several calls gives the same state as one call with the pieces joined;
// an empty piece changes nothing.
void Sponge::absorb(std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  while (i < data.size()) {
    // The rates 168, 136 and 72 are multiples of 8, so a whole lane never runs past the block and
    // pos_ meets rate_ exactly.
    if (pos_ % 8 == 0 && data.size() - i >= 8) {
      // Whole little-endian lanes while aligned: the common case for keys and ciphertexts.
      std::uint64_t lane = 0;
      for (int b = 0; b < 8; ++b) lane |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
      s_[pos_ / 8] ^= lane;
      pos_ += 8;
      i += 8;
    } else {
      s_[pos_ / 8] ^= static_cast<std::uint64_t>(data[i]) << (8 * (pos_ % 8));
      ++pos_;
      ++i;
    }
    // Permuting as soon as the block fills keeps pos_ below rate_ between calls, which guarantees
    // finish a free byte for the padding.
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  // Padding is XORed in, so both markers may share a byte: with pos_ = rate_ - 1 and domain 0x06
  // that byte receives 0x86.
  s_[pos_ / 8] ^= static_cast<std::uint64_t>(domain_) << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= 0x80ULL << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  for (auto& byte : out) {
    // The next permutation waits until another byte is wanted, so successive calls continue one
    // output stream and ending on a block boundary costs no extra permutation.
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    byte = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

// Reads each block from lane 0 whatever pos_ is, so the sponge must stand at a block boundary, not
// partway through a block after squeeze. A tail shorter than the rate is left unwritten.
void Sponge::squeeze_blocks(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  for (std::size_t off = 0; off + rate_ <= out.size(); off += rate_) {
    if (pos_ == rate_) keccak_f1600(s_);
    for (std::size_t i = 0; i < rate_; ++i)
      out[off + i] = static_cast<std::uint8_t>(s_[i / 8] >> (8 * (i % 8)));
    // Marks the block as used; the next call then permutes first.
    pos_ = rate_;
  }
}

}  // namespace pqkem::detail
