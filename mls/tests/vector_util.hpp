#pragma once
// Shared helpers of the vector tests: reading the interop files and the suites we run them for.

#include <string>

#include <gtest/gtest.h>

#include "mls/cipher_suite.hpp"
#include "zolt_testing/vectors.hpp"

namespace mls_test {

inline mls::Bytes hx(const nlohmann::json& v) { return zolt_testing::hex(v.get<std::string>()); }

// Suites 1 and 3 are the ones whose vectors we run; the rest belong to other primitives.
inline bool runs_suite(const nlohmann::json& c) {
  auto s = c["cipher_suite"].get<int>();
  return s == 1 || s == 3;
}

inline mls::CipherSuite suite_of(const nlohmann::json& c) {
  return *mls::CipherSuite::create(static_cast<std::uint16_t>(c["cipher_suite"].get<int>()));
}

}  // namespace mls_test

#define MLS_VECTORS(var, file) \
  ZOLT_VECTORS(var##_path, std::string("mls-implementations/") + (file)); \
  auto var = zolt_testing::read_json(var##_path)

// Tests that need HPKE report themselves skipped in a build without the HPKE library.
#define MLS_REQUIRE_HPKE(suite) \
  if (!(suite).hpke().available()) GTEST_SKIP() << "no HPKE for suite " << (suite).id() << " in this build"
