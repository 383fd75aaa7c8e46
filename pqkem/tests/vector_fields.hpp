#pragma once
// Hex fields of a vector entry as bytes, and secrets as plain vectors for comparison.

#include "crypto/bytes.hpp"
#include "zolt_testing/vectors.hpp"

namespace pqkem_testing {

inline std::vector<std::uint8_t> field(const nlohmann::json& j, const char* name) {
  return zolt_testing::hex(j.at(name).get<std::string>());
}

inline std::vector<std::uint8_t> vec(crypto::ByteView v) {
  return {v.begin(), v.end()};
}

}  // namespace pqkem_testing
