// HPKE over X-Wing (0x647A) with HKDF-SHA256 and ChaCha20-Poly1305.
#include "crypto/crypto.hpp"
#include "vector_entry.hpp"

namespace {

using hpke_testing::field;
using hpke_testing::vec;

// The vectors derive skRm from ikmR in another way than our DeriveKeyPair, so they start from skRm.
TEST(HpkeXWingVectors, BaseModeFromGivenPrivateKey) {
  ZOLT_VECTORS(path, "hpke-pq/test-vectors.json");
  const auto all = zolt_testing::read_json(path);
  int checked = 0;
  for (const auto& entry : all) {
    // The file holds entries for other modes and suites as well; only base mode with this exact
    // suite is replayed.
    if (entry.at("mode") != 0 || entry.at("kem_id") != 0x647A || entry.at("kdf_id") != 1 ||
        entry.at("aead_id") != 3)
      continue;
    auto suite = hpke::suite_for_ids(0x647A, 1, 3);
    ASSERT_TRUE(suite);
    // With no key derivation to compare, this ties the given private key to the public key that
    // the replay seals to.
    EXPECT_EQ(*suite->kem.public_key(field(entry, "skRm")), field(entry, "pkRm"));
    hpke_testing::replay(*suite, entry);
    ++checked;
  }
  // Without this count, a vector file with no matching entry would pass without testing anything.
  EXPECT_EQ(checked, 1);
}

class HpkeXWing : public ::testing::Test {
 protected:
  // Declared ahead of recipient, whose initialiser uses it.
  hpke::Suite suite{hpke::xwing(), hpke::Kdf::HkdfSha256, hpke::Aead::ChaCha20Poly1305};
  hpke::KeyPair recipient = *hpke::generate_key_pair(suite);
  const crypto::Bytes info = crypto::to_bytes("info"), aad = crypto::to_bytes("ZOLD\x01");
};

TEST_F(HpkeXWing, SealOpenAndSizes) {
  EXPECT_EQ(recipient.private_key.size(), 32u);
  // 1184 bytes of ML-KEM-768 key followed by 32 of X25519. The encapsulation below is likewise
  // 1088 + 32 = 1120.
  EXPECT_EQ(recipient.public_key.size(), 1216u);
  auto sealed = hpke::seal_base(suite, recipient.public_key, info, aad, crypto::to_bytes("hello"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->enc.size(), 1120u);
  auto opened = hpke::open_base(suite, sealed->enc, recipient.private_key, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(vec(*opened), crypto::to_bytes("hello"));
}

TEST_F(HpkeXWing, TamperedEncOrWrongKeyFailsToOpen) {
  auto sealed = *hpke::seal_base(suite, recipient.public_key, info, aad, crypto::to_bytes("hello"));
  // Byte 0 lies in the ML-KEM ciphertext and byte 1119 is the last of the X25519 part, so both
  // halves are shown to matter. Neither change makes decapsulation fail: it yields a different
  // shared secret, and the AEAD then rejects the message.
  for (std::size_t at : {std::size_t{0}, std::size_t{1119}}) {
    auto enc = sealed.enc;
    enc[at] ^= 1;
    EXPECT_EQ(hpke::open_base(suite, enc, recipient.private_key, info, aad, sealed.ciphertext).error(),
              hpke::Error::OpenFailed);
  }
  auto other = *hpke::generate_key_pair(suite);
  EXPECT_EQ(hpke::open_base(suite, sealed.enc, other.private_key, info, aad, sealed.ciphertext).error(),
            hpke::Error::OpenFailed);
  // Inputs one byte short are refused by length, unlike the altered ones above, which keep their
  // size.
  EXPECT_EQ(hpke::open_base(suite, crypto::ByteView(sealed.enc).first(1119), recipient.private_key, info, aad,
                            sealed.ciphertext)
                .error(),
            hpke::Error::InvalidLength);
  EXPECT_EQ(hpke::seal_base(suite, crypto::ByteView(recipient.public_key).first(1215), info, aad, {}).error(),
            hpke::Error::InvalidLength);
}

}  // namespace
