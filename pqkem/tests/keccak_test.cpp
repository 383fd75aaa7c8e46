// Our Keccak sponges against OpenSSL's, across the rate boundaries where padding goes wrong.
#include "../src/keccak.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using pqkem::detail::Sponge;

// The cast keeps the low 8 bits, so i = 8 gives 255 and i = 9 gives 286 - 256 = 30; the fixed
// formula makes a failing length reproducible.
crypto::Bytes pattern(std::size_t n) {
  crypto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

crypto::Bytes run(Sponge s, crypto::ByteView in, std::size_t out_len) {
  // Absorb in two uneven pieces and squeeze in two, so the buffering is exercised too.
  s.absorb(in.first(in.size() / 3));
  // For n = 136 the pieces are 45 and 91 bytes; for n below 3 the first piece is empty.
  s.absorb(in.subspan(in.size() / 3));
  crypto::Bytes out(out_len);
  s.squeeze(std::span(out).first(out_len / 2));
  s.squeeze(std::span(out).subspan(out_len / 2));
  return out;
}

TEST(Keccak, MatchesOpenSslAroundRateBoundaries) {
  // SHA3-256 and SHAKE256 have a rate of 136 bytes, SHAKE128 of 168 and SHA3-512 of 72, hence the
  // lengths just around these; 336 is two full SHAKE128 blocks.
  for (std::size_t n : {0, 1, 71, 72, 135, 136, 137, 167, 168, 169, 336, 1000}) {
    SCOPED_TRACE(n);
    const auto in = pattern(n);
    const auto sha = crypto::sha3_256(in);
    EXPECT_EQ(run(pqkem::detail::sha3_256(), in, 32), crypto::Bytes(sha.begin(), sha.end()));
    // The two squeezes of 250 bytes meet 82 bytes into the second 168-byte block, so the second
    // must resume mid-block.
    EXPECT_EQ(run(pqkem::detail::shake128(), in, 500), crypto::shake128(in, 500));
    EXPECT_EQ(run(pqkem::detail::shake256(), in, 300), crypto::shake256(in, 300));
  }
}

TEST(Keccak, Sha3_512KnownAnswer) {
  Sponge s = pqkem::detail::sha3_512();
  s.absorb(crypto::view("abc"));
  crypto::Bytes out(64);
  s.squeeze(out);
  EXPECT_EQ(crypto::to_hex(out),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

TEST(Keccak, BlockSqueezeEqualsByteSqueeze) {
  const auto in = pattern(34);
  Sponge a = pqkem::detail::shake128();
  a.absorb(in);
  crypto::Bytes blocks(3 * pqkem::detail::kShake128Rate);
  a.squeeze_blocks(std::span(blocks).first(2 * pqkem::detail::kShake128Rate));
  // This call must go on with the third block, not start the output again.
  a.squeeze_blocks(std::span(blocks).subspan(2 * pqkem::detail::kShake128Rate));
  EXPECT_EQ(blocks, crypto::shake128(in, blocks.size()));
}

}  // namespace
