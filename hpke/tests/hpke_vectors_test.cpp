// RFC 9180 published vectors: base mode, DHKEM(X25519), HKDF-SHA256, every AEAD we build.
#include <gtest/gtest.h>

#include "hpke/hpke.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using zolt_testing::hex;

std::vector<std::uint8_t> field(const nlohmann::json& entry, const char* name) {
  return hex(entry.at(name).get<std::string>());
}

std::vector<std::uint8_t> vec(crypto::ByteView v) { return {v.begin(), v.end()}; }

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

    const auto info = field(entry, "info");
    auto sender = hpke::setup_base_s_derand(*suite, field(entry, "pkRm"), info, field(entry, "ikmE"));
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->enc, field(entry, "enc"));
    auto receiver = hpke::setup_base_r(*suite, field(entry, "enc"), field(entry, "skRm"), info);
    ASSERT_TRUE(receiver);

    for (const auto& e : entry.at("encryptions")) {
      const auto aad = field(e, "aad"), pt = field(e, "pt"), ct = field(e, "ct");
      auto sealed = sender->context.seal(aad, pt);
      ASSERT_TRUE(sealed);
      ASSERT_EQ(*sealed, ct);
      auto opened = receiver->open(aad, ct);
      ASSERT_TRUE(opened);
      ASSERT_EQ(vec(*opened), pt);
    }
    if (aead == 0xFFFF) {
      EXPECT_EQ(sender->context.seal({}, {}).error(), hpke::Error::UnsupportedSuite);
    }

    for (const auto& x : entry.at("exports")) {
      const auto context = field(x, "exporter_context");
      const auto length = x.at("L").get<std::size_t>();
      auto mine = sender->context.export_secret(context, length);
      auto theirs = receiver->export_secret(context, length);
      ASSERT_TRUE(mine && theirs);
      EXPECT_EQ(vec(*mine), field(x, "exported_value"));
      EXPECT_EQ(vec(*theirs), field(x, "exported_value"));
    }
    ++checked;
  }
  // Entries for AES-128-GCM, ChaCha20-Poly1305 and export-only must all be present and run.
  EXPECT_EQ(checked, 3);
}

}  // namespace
