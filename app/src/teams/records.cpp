/*
 * Adds up unread counts into one number that stops at the 32-bit maximum instead of wrapping round
 * to a small one.
 */
#include "app/teams/records.hpp"

#include <limits>

namespace app::teams {

std::uint32_t sum_unread(std::span<const std::uint32_t> counts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t total = 0;
  for (auto c : counts) {
    // Summed in 64 bits: 4294967290 plus 10 makes 4294967300, so 4294967295 is returned.
    total += c;
    if (total >= kMax) return static_cast<std::uint32_t>(kMax);
  }
  return static_cast<std::uint32_t>(total);
}

}  // namespace app::teams
