// Round trips, failures and limits of the HPKE contexts over DHKEM(X25519).
#include "hpke/hpke.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"

namespace {

using hpke::Aead;
using hpke::Error;

// Only the AEAD varies in these tests; the KEM and KDF stay fixed.
hpke::Suite suite_with(Aead aead) {
  return {hpke::dhkem_x25519(), hpke::Kdf::HkdfSha256, aead};
}

const crypto::Bytes kInfo = crypto::to_bytes("test info");
const crypto::Bytes kAad = crypto::to_bytes("header");

// Runs its tests once per AEAD, with a new recipient key pair for each test. The suite must stay
// declared before the recipient, because members are initialised in that order and key generation
// reads the suite.
class HpkeContexts : public ::testing::TestWithParam<Aead> {
 protected:
  hpke::Suite suite = suite_with(GetParam());
  hpke::KeyPair recipient = *hpke::generate_key_pair(suite);
};

TEST_P(HpkeContexts, SingleShotRoundTripAndFreshEncapsulation) {
  const auto message = crypto::to_bytes("a message of some length");
  auto a = hpke::seal_base(suite, recipient.public_key, kInfo, kAad, message);
  auto b = hpke::seal_base(suite, recipient.public_key, kInfo, kAad, message);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext.size(), message.size() + hpke::kAeadTagSize);
  // Sealing the same message twice must give different encapsulations, since a new ephemeral key
  // is drawn per call.
  EXPECT_NE(a->enc, b->enc);
  auto opened = hpke::open_base(suite, a->enc, recipient.private_key, kInfo, kAad, a->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(crypto::Bytes(opened->begin(), opened->end()), message);
}

// Changes one input at a time and expects the same error for each, so the caller learns only that
// opening failed.
TEST_P(HpkeContexts, WrongInfoAadOrKeyFailsToOpen) {
  auto sealed = hpke::seal_base(suite, recipient.public_key, kInfo, kAad, crypto::to_bytes("x"));
  ASSERT_TRUE(sealed);
  auto other = *hpke::generate_key_pair(suite);
  auto tampered = sealed->ciphertext;
  // One flipped bit in the first byte hits the encrypted message, not the tag, which both AEADs
  // put at the end.
  tampered[0] ^= 1;
  const auto other_info = crypto::to_bytes("other info");
  EXPECT_EQ(hpke::open_base(suite, sealed->enc, recipient.private_key, other_info, kAad, sealed->ciphertext)
                .error(),
            Error::OpenFailed);
  EXPECT_EQ(hpke::open_base(suite, sealed->enc, recipient.private_key, kInfo, {}, sealed->ciphertext).error(),
            Error::OpenFailed);
  // A wrong private key of the right length still decapsulates, only to another shared secret, so
  // the failure first shows at the tag check.
  EXPECT_EQ(hpke::open_base(suite, sealed->enc, other.private_key, kInfo, kAad, sealed->ciphertext).error(),
            Error::OpenFailed);
  EXPECT_EQ(hpke::open_base(suite, sealed->enc, recipient.private_key, kInfo, kAad, tampered).error(),
            Error::OpenFailed);
  // One byte too short to hold even a tag. This must be reported as OpenFailed and not as
  // InvalidLength.
  auto cut = crypto::ByteView(sealed->ciphertext).first(hpke::kAeadTagSize - 1);
  EXPECT_EQ(hpke::open_base(suite, sealed->enc, recipient.private_key, kInfo, kAad, cut).error(),
            Error::OpenFailed);
}

// A receiver advances its sequence number only when a message opens. If the failed attempt
// counted, the first message would be tried under number 1 and the stream could not recover.
TEST_P(HpkeContexts, FailedOpenKeepsTheSequenceNumber) {
  auto sender = hpke::setup_base_s(suite, recipient.public_key, kInfo);
  ASSERT_TRUE(sender);
  auto receiver = hpke::setup_base_r(suite, sender->enc, recipient.private_key, kInfo);
  ASSERT_TRUE(receiver);
  auto first = *sender->context.seal(kAad, crypto::to_bytes("first"));
  auto second = *sender->context.seal(kAad, crypto::to_bytes("second"));
  EXPECT_EQ(sender->context.sequence(), 2u);
  // Out of order: the second message does not open under sequence number 0.
  EXPECT_EQ(receiver->open(kAad, second).error(), Error::OpenFailed);
  EXPECT_EQ(receiver->sequence(), 0u);
  EXPECT_TRUE(receiver->open(kAad, first));
  EXPECT_TRUE(receiver->open(kAad, second));
  EXPECT_EQ(receiver->sequence(), 2u);
}

// ExportOnly is left out because its contexts cannot seal or open.
INSTANTIATE_TEST_SUITE_P(Aeads, HpkeContexts, ::testing::Values(Aead::ChaCha20Poly1305, Aead::Aes128Gcm));

TEST(Hpke, WrongLengthsFailWithInvalidLength) {
  const auto suite = suite_with(Aead::ChaCha20Poly1305);
  auto kp = *hpke::generate_key_pair(suite);
  auto sealed = *hpke::seal_base(suite, kp.public_key, kInfo, kAad, {});
  // One byte below and one above the 32 bytes that X25519 uses for public keys, private keys and
  // encapsulations.
  const crypto::Bytes short_key(31, 7), long_key(33, 7);
  EXPECT_EQ(hpke::seal_base(suite, short_key, kInfo, kAad, {}).error(), Error::InvalidLength);
  EXPECT_EQ(hpke::seal_base(suite, long_key, kInfo, kAad, {}).error(), Error::InvalidLength);
  EXPECT_EQ(hpke::open_base(suite, short_key, kp.private_key, kInfo, kAad, sealed.ciphertext).error(),
            Error::InvalidLength);
  EXPECT_EQ(hpke::open_base(suite, sealed.enc, short_key, kInfo, kAad, sealed.ciphertext).error(),
            Error::InvalidLength);
  // Here the short input is the seed for the ephemeral key, which is length-checked too.
  EXPECT_EQ(hpke::setup_base_s_derand(suite, kp.public_key, kInfo, short_key).error(), Error::InvalidLength);
  EXPECT_EQ(suite.kem.public_key(long_key).error(), Error::InvalidLength);
}

// The point has the right length, so the refusal must come from the key agreement and not from a
// size check. Both directions are tried: as the recipient's public key and as the received
// encapsulation.
TEST(Hpke, LowOrderPointsAreRefused) {
  const auto suite = suite_with(Aead::ChaCha20Poly1305);
  auto kp = *hpke::generate_key_pair(suite);
  const crypto::Bytes zero(32, 0);
  EXPECT_EQ(hpke::seal_base(suite, zero, kInfo, kAad, {}).error(), Error::InvalidKey);
  // InvalidKey, not OpenFailed, shows that the setup stops before the ciphertext is looked at.
  EXPECT_EQ(hpke::open_base(suite, zero, kp.private_key, kInfo, kAad, crypto::Bytes(16)).error(),
            Error::InvalidKey);
}

TEST(Hpke, ExportLengthLimit) {
  const auto suite = suite_with(Aead::ExportOnly);
  auto kp = *hpke::generate_key_pair(suite);
  auto sender = hpke::setup_base_s(suite, kp.public_key, kInfo);
  ASSERT_TRUE(sender);
  // HKDF-SHA256 yields at most 255 blocks of 32 bytes, so 8160 is the longest export.
  EXPECT_EQ(sender->context.export_secret({}, 255 * 32)->size(), 255u * 32);
  // 8161 still fits the two-byte length field in labeled_expand, so it is the HKDF block limit
  // that refuses it.
  EXPECT_EQ(sender->context.export_secret({}, 255 * 32 + 1).error(), Error::ExportTooLong);
  // The one-shot calls must agree on the secret with nothing but enc passed from sender to
  // receiver.
  auto exported = hpke::send_export_base(suite, kp.public_key, kInfo, kAad, 48);
  ASSERT_TRUE(exported);
  auto received = hpke::receive_export_base(suite, exported->enc, kp.private_key, kInfo, kAad, 48);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, exported->secret);
}

TEST(Hpke, DeriveKeyPairIsDeterministicAndMatchesPublicKey) {
  const auto suite = suite_with(Aead::ChaCha20Poly1305);
  const crypto::Bytes ikm(32, 0x42);
  auto a = hpke::derive_key_pair(suite, ikm), b = hpke::derive_key_pair(suite, ikm);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->private_key, b->private_key);
  // Recomputes the public key from the private one, so a pair whose halves do not belong together
  // is caught.
  EXPECT_EQ(*suite.kem.public_key(a->private_key), a->public_key);
}

TEST(Hpke, UnknownIdsAreUnsupported) {
  // Each of the three calls departs from 0x0020, 1, 3 in a single id: first the KEM, then the KDF,
  // then the AEAD.
  EXPECT_EQ(hpke::suite_for_ids(0x0021, 1, 3).error(), Error::UnsupportedSuite);
  EXPECT_EQ(hpke::suite_for_ids(0x0020, 3, 3).error(), Error::UnsupportedSuite);
  EXPECT_EQ(hpke::suite_for_ids(0x0020, 1, 2).error(), Error::UnsupportedSuite);
  EXPECT_EQ(hpke::name(Error::OpenFailed), "open failed");
}

}  // namespace
