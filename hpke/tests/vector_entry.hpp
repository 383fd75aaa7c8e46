/*
 * Replays one vector entry against both ends of an HPKE exchange and compares the results with the
 * recorded bytes. The hex fields are decoded first, then a sender and a receiver context are set
 * up and run in step through the encryptions, and the exports come last. Both contexts count
 * messages, so the encryptions must be replayed in the order of the file.
 */
#pragma once
// Reading one HPKE vector entry and replaying its setup, encryptions and exports on both sides.

#include <gtest/gtest.h>

#include "hpke/hpke.hpp"
#include "zolt_testing/vectors.hpp"

namespace hpke_testing {

// A missing or non-string field throws, which fails the test instead of comparing with empty
// bytes.
inline std::vector<std::uint8_t> field(const nlohmann::json& entry, const char* name) {
  return zolt_testing::hex(entry.at(name).get<std::string>());
}

inline std::vector<std::uint8_t> vec(crypto::ByteView v) {
  return {v.begin(), v.end()};
}

// Sender from pkRm and ikmE, receiver from enc and skRm; then every encryption in order and every export.
inline void replay(const hpke::Suite& suite, const nlohmann::json& entry) {
  const auto info = field(entry, "info");
  // The ephemeral key comes from ikmE instead of fresh randomness, which is what makes enc and the
  // ciphertexts reproducible.
  auto sender = hpke::setup_base_s_derand(suite, field(entry, "pkRm"), info, field(entry, "ikmE"));
  // A fatal assertion returns from replay only; the calling test carries on.
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->enc, field(entry, "enc"));
  // Checks the KEM alone, so a mismatch here points at decapsulation and not at the key schedule.
  EXPECT_EQ(vec(*suite.kem.decap(sender->enc, field(entry, "skRm"))), field(entry, "shared_secret"));
  auto receiver = hpke::setup_base_r(suite, field(entry, "enc"), field(entry, "skRm"), info);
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
  if (suite.aead == hpke::Aead::ExportOnly) {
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
}

}  // namespace hpke_testing
