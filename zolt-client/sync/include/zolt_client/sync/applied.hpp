#pragma once
// The inbox items applied most recently, kept among the engine's client records ("sync.applied") so that any
// save holding their effect holds this list too (an item is listed before it is applied). When the process
// ends after that save and before the acknowledgement, the server sends the items again; the next round finds
// them here and acknowledges them without applying them a second time (an MLS message cannot be decrypted
// twice, and a Welcome cannot be joined twice: both would become alerts). The same bytes arriving as another
// item (a message delivered both sealed and signed) are found by their digest and skipped the same way.

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zolt_client/base/fwd.hpp"

namespace zolt_client::inline sync {

struct AppliedItem {
  std::int64_t id = 0;
  // The first 16 bytes of SHA-256 of the item's payload text: an id the server hands out again
  // for another item (a server that lost its data) is not mistaken for an applied one.
  std::array<std::uint8_t, 16> digest{};
  friend bool operator==(const AppliedItem&, const AppliedItem&) = default;
  friend auto operator<=>(const AppliedItem&, const AppliedItem&) = default;
};

AppliedItem applied_item(std::int64_t id, std::string_view payload);

// The stored list; empty when there is none or it does not read.
std::vector<AppliedItem> applied_items(const MlsAccess& engine);
// Replaces the stored list; written to the state database by the next save.
void record_applied(MlsAccess& engine, const std::vector<AppliedItem>& items);

}  // namespace zolt_client::inline sync
