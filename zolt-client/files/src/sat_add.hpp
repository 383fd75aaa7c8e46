#pragma once
// Sizes and instants that a sender chose, added without wrapping.

#include <cstdint>
#include <limits>

namespace zolt_client::attachments {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace zolt_client::attachments
