#pragma once
// Receipts, answers to task requests, departures and rejoin requests from other devices. Under
// the client-state lock; no saving.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

inline constexpr std::size_t kMaxReceiptIds = 400;

// Marks this account's own messages delivered (kind "d") or read ("r", recorded only while this
// account shares its own read receipts there) by the sending account; the first time of each
// reader stays.
std::vector<ClientEvent> apply_receipt(const Received& in, std::string_view kind,
                                       const std::vector<std::string>& ids, std::uint64_t ts);

// A member's answer to a task request, recorded as the sending device's: the first valid one
// stays; later ones are reported as not accepted, a repeat of the stored one not at all.
std::vector<ClientEvent> apply_task_reply(const Received& in, std::string_view message,
                                          const std::string& key, const std::optional<std::string>& note,
                                          std::uint64_t ts);

// Notes an account that left the conversation (at most 10000 per conversation).
void note_left(State& state, std::string_view conversation, const std::string& account);

// Queues a rejoin request ("ZOLTRJ01" and a `Rejoin`) of a restored device for the back-up step,
// once it is plainly for an active conversation, from a member account, and signed with the
// recovery key that account announced there. At most 200 wait per account; a repeat of a
// waiting request is not queued twice.
void rejoin_from_value(State& state, std::span<const std::uint8_t> bytes);

}  // namespace zolt_client::inline state_ops
