// RFC 9180 published vectors: base mode, DHKEM(X25519), HKDF-SHA256, every AEAD we build.
#include "vector_entry.hpp"

namespace {

using hpke_testing::field;
using hpke_testing::vec;

TEST(HpkeRfc9180Vectors, BaseModeX25519Sha256) {
  ZOLT_VECTORS(path, "rfc9180-hpke/test-vectors.json");
  const auto all = zolt_testing::read_json(path);
  int checked = 0;
  for (const auto& entry : all) {
    if (entry.at("mode") != 0 || entry.at("kem_id") != 0x20 || entry.at("kdf_id") != 1) continue;
    const auto aead = entry.at("aead_id").get<std::uint16_t>();
    if (aead == 0x0002) continue;  // AES-256-GCM is not built
    auto suite = hpke::suite_for_ids(0x20, 1, aead);
    ASSERT_TRUE(suite) << "aead " << aead;
    SCOPED_TRACE("aead " + std::to_string(aead));

    auto recipient = hpke::derive_key_pair(*suite, field(entry, "ikmR"));
    ASSERT_TRUE(recipient);
    EXPECT_EQ(vec(recipient->private_key), field(entry, "skRm"));
    EXPECT_EQ(recipient->public_key, field(entry, "pkRm"));
    auto ephemeral = hpke::derive_key_pair(*suite, field(entry, "ikmE"));
    ASSERT_TRUE(ephemeral);
    EXPECT_EQ(vec(ephemeral->private_key), field(entry, "skEm"));

    hpke_testing::replay(*suite, entry);
    ++checked;
  }
  // Entries for AES-128-GCM, ChaCha20-Poly1305 and export-only must all be present and run.
  EXPECT_EQ(checked, 3);
}

}  // namespace
