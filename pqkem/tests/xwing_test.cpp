// X-Wing against the draft's vectors, plus round trips and bad inputs.
#include "pqkem/xwing.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "vector_fields.hpp"

namespace {

using pqkem_testing::field;
using pqkem_testing::vec;

TEST(XWingVectors, KeyGenEncapsulationDecapsulation) {
  ZOLT_VECTORS(path, "xwing-kem/test-vectors.json");
  const auto all = zolt_testing::read_json(path);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& v : all) {
    auto kp = pqkem::xwing::generate_derand(field(v, "seed"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(vec(kp->private_key), field(v, "sk"));
    EXPECT_EQ(kp->public_key, field(v, "pk"));
    // Each stage takes its input from the vector rather than from the stage before, so a wrong key
    // pair doesn't also upset the encapsulation and decapsulation checks.
    auto e = pqkem::xwing::encaps_derand(field(v, "pk"), field(v, "eseed"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ciphertext, field(v, "ct"));
    EXPECT_EQ(vec(e->shared_secret), field(v, "ss"));
    auto ss = pqkem::xwing::decaps(field(v, "sk"), field(v, "ct"));
    ASSERT_TRUE(ss);
    EXPECT_EQ(vec(*ss), field(v, "ss"));
  }
}

TEST(XWing, DeriveKeyPairIsShake256OfTheIkm) {
  const auto ikm = crypto::to_bytes("some input keying material of any length");
  auto derived = pqkem::xwing::derive_key_pair(ikm);
  // Hashing the input to a 32-byte seed by hand must lead to the same key pair as derive_key_pair.
  auto direct = pqkem::xwing::generate_derand(crypto::shake256(ikm, 32));
  ASSERT_TRUE(derived && direct);
  EXPECT_EQ(derived->private_key, direct->private_key);
  EXPECT_EQ(derived->public_key, direct->public_key);
  // The public key can be recomputed from the private key alone.
  EXPECT_EQ(*pqkem::xwing::public_key(derived->private_key), derived->public_key);
}

TEST(XWing, RoundTripAndTamperedCiphertexts) {
  auto kp = pqkem::xwing::generate();
  ASSERT_TRUE(kp);
  auto e = pqkem::xwing::encaps(kp->public_key);
  ASSERT_TRUE(e);
  EXPECT_EQ(*pqkem::xwing::decaps(kp->private_key, e->ciphertext), e->shared_secret);
  // A change in either half gives another secret, never an error.
  for (std::size_t at : {std::size_t{5}, std::size_t{1100}}) {
    auto ct = e->ciphertext;
    // The ciphertext is 1088 bytes of ML-KEM and then 32 of X25519, so 5 falls in the first half
    // and 1100 is byte 12 of the second. The flipped top bit there counts; X25519 ignores only
    // that of its last byte, at 1119.
    ct[at] ^= 0x80;
    auto ss = pqkem::xwing::decaps(kp->private_key, ct);
    ASSERT_TRUE(ss);
    EXPECT_NE(*ss, e->shared_secret);
  }
  // A low-order X25519 half is still a ciphertext: the all-zero X25519 output goes into the combiner.
  auto ct = e->ciphertext;
  // Zeroing bytes 1088 to 1119 makes the X25519 point u = 0, which gives an all-zero output for
  // every private key.
  std::fill(ct.begin() + 1088, ct.end(), 0);
  EXPECT_TRUE(pqkem::xwing::decaps(kp->private_key, ct));
}

TEST(XWing, BadInputsFail) {
  auto kp = *pqkem::xwing::generate();
  EXPECT_EQ(pqkem::xwing::generate_derand(crypto::Bytes(31)).error(), pqkem::Error::InvalidLength);
  // A public key is 1184 bytes of ML-KEM and 32 of X25519, 1216 in all.
  EXPECT_EQ(pqkem::xwing::encaps(crypto::Bytes(1215)).error(), pqkem::Error::InvalidLength);
  // Encapsulation needs 64 seed bytes, 32 for each half, so 32 is too short.
  EXPECT_EQ(pqkem::xwing::encaps_derand(kp.public_key, crypto::Bytes(32)).error(),
            pqkem::Error::InvalidLength);
  EXPECT_EQ(pqkem::xwing::decaps(kp.private_key, crypto::Bytes(1119)).error(), pqkem::Error::InvalidLength);
  EXPECT_EQ(pqkem::xwing::decaps(crypto::Bytes(33), crypto::Bytes(1120)).error(),
            pqkem::Error::InvalidLength);
  // ML-KEM half with an out-of-range coefficient.
  auto pk = kp.public_key;
  pk[0] = 0xFF;
  // With the low four bits set, the first coefficient reads 0xFFF = 4095, above the largest
  // allowed 3328; the length stays right, so the key check is what fails.
  pk[1] |= 0x0F;
  EXPECT_EQ(pqkem::xwing::encaps(pk).error(), pqkem::Error::InvalidKey);
}

}  // namespace
