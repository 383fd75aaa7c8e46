/*
 * Adds up unread counts, stopping at the largest 32-bit value, and defines the JSON record of a
 * thread row.
 */
#include "app/workspaces/records.hpp"

#include <limits>

namespace app::workspaces {

std::uint32_t sum_unread(std::span<const std::uint32_t> counts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t total = 0;
  for (auto c : counts) {
    // The 64-bit total stays below `kMax` before each addition, so it cannot wrap: 4294967290 + 10
    // gives 4294967300, and 4294967295 is returned.
    total += c;
    if (total >= kMax) return static_cast<std::uint32_t>(kMax);
  }
  return static_cast<std::uint32_t>(total);
}

// The record, compiled once here.
auto ThreadView::json_table() {
  using jsonrec::field;
  using V = ThreadView;
  return jsonrec::record<V>("ThreadView", field("conversation", &V::conversation), field("root", &V::root),
                            field("preview", &V::preview), field("replies", &V::replies),
                            field("unread", &V::unread), field("last_ts", &V::last_ts));
}
JSONREC_DEFINE(ThreadView)
}  // namespace app::workspaces
