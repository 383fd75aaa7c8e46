#pragma once
// Shared helpers of the vector tests: reading the interop files and the suites we run them for.

#include <gtest/gtest.h>

#include <string>

#include "mls/cipher_suite.hpp"
#include "mls/messages.hpp"
#include "zolt_testing/vectors.hpp"

namespace mls_test {

inline mls::Bytes hx(const nlohmann::json& v) {
  return zolt_testing::hex(v.get<std::string>());
}
inline mls::SecretBytes secret_hx(const nlohmann::json& v) {
  mls::Bytes b = hx(v);
  return mls::SecretBytes(b.begin(), b.end());
}
inline mls::Bytes plain(const mls::SecretBytes& s) {
  return mls::Bytes(s.begin(), s.end());
}

// An MLSMessage from its hex form; a failure to decode fails the test.
inline mls::MlsMessage message_hx(const nlohmann::json& v) {
  auto m = mls::deserialize<mls::MlsMessage>(hx(v), "MLSMessage");
  EXPECT_TRUE(m) << m.error().text;
  return m ? *m : mls::MlsMessage{};
}

// Suites 1 and 3 are the ones whose vectors we run; the rest belong to other primitives.
inline bool runs_suite(const nlohmann::json& c) {
  auto s = c["cipher_suite"].get<int>();
  return s == 1 || s == 3;
}

inline mls::CipherSuite suite_of(const nlohmann::json& c) {
  return *mls::CipherSuite::create(static_cast<std::uint16_t>(c["cipher_suite"].get<int>()));
}

}  // namespace mls_test

#define MLS_VECTORS(var, file)                                            \
  ZOLT_VECTORS(var##_path, std::string("mls-implementations/") + (file)); \
  auto var = zolt_testing::read_json(var##_path)

// Tests that need HPKE report themselves skipped in a build without the HPKE library.
#define MLS_REQUIRE_HPKE(suite) \
  if (!(suite).hpke().available()) GTEST_SKIP() << "no HPKE for suite " << (suite).id() << " in this build"
