#pragma once
// Applying a text another member (or another device of this account) sent into a conversation.
// Runs under the client-state lock; no saving, no network.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

inline constexpr std::size_t kMaxBodyBytes = 16384;
inline constexpr std::uint64_t kMaxTtlSecs = 31536000;
inline constexpr std::size_t kMaxMentions = 50;

// Stores the text and answers a "message" event and, when the user is to be told, a "notify"
// event. An expired or repeated message is dropped with no events; only a body over 16384 bytes
// fails ("protocol: oversized message"). The message is stored as the sending device's, with
// the time it arrived in place of a stamp it cannot have been sent at (`message_stamp`).
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> apply_text(const Received& in,
                                                                        payload::Text text);

// Whether an account may put task requests to this account.
struct SystemGate {
  enum class Kind : std::uint8_t { allowed, not_granted, refused };
  Kind kind = Kind::not_granted;
  std::string refusal;  // for `refused`
  friend bool operator==(const SystemGate&, const SystemGate&) = default;
};
SystemGate system_gate(const State& state, std::string_view account);

// Sets `request_blocked` of someone else's message with a request anew, for display.
void explain_request_block(const State& state, Message& m);

// After message `id` was added: its thread root counts one more reply, and its own count is the
// number of messages in its thread.
void count_thread_reply(State& state, std::string_view conversation, std::string_view id);

}  // namespace zolt_client::inline state_ops
