#pragma once
// Lists other members share with this device: a conversation's bookmarks and accounts' profile
// pictures. The newest change wins, by the stamps as their senders wrote them (one too far ahead
// of this clock is dropped, base/stamps.hpp). Under the client-state
// lock; no saving.

#include <cstdint>
#include <jsonrec/generic.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {
// Merges a received bookmark list (at most 100 items, each read and checked on its own). In an
// announcement channel only those who may post change it. Each change is recorded as made by
// the sending account, whatever the item claims.
std::vector<ClientEvent> apply_bookmarks(const Received& in, const std::vector<nlohmann::json>& items);

// A received profile picture (or its removal): base64 of at most 49152 bytes of JPEG, PNG or
// WebP. Pictures from the account's own other devices become its own.
std::vector<ClientEvent> apply_profile(const Received& in, const std::optional<std::string>& avatar,
                                       std::uint64_t ts);

}  // namespace zolt_client::inline state_ops
