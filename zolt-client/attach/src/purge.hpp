#pragma once
// The posting rule and the thread counts of the messaging core, as far as the rich sends need
// them until the messaging core's own operations take their place.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/lib/error.hpp"
#include "zolt_client/lib/state.hpp"
#include "zolt_client/payload/events.hpp"

namespace zolt_client::rich::detail {

// Unknown: NotFound; left, archived or being repaired: Invalid with the texts the page shows.
std::expected<void, Error> check_can_post(const State& state, std::string_view conversation);

// After a message joined the conversation: its thread's root counts one more reply, and its own
// count is the number of messages that name it as their thread.
void recount_thread_replies(State& state, std::string_view conversation, std::string_view id);

// The quoted form of a stored message of the conversation, or none.
std::optional<ReplyRef> reply_ref(const State& state, std::string_view conversation, std::string_view id);

// Keeps a text whose send failed for a passing reason: Queued with the failure's text once it is
// saved, the save's error, or Invalid "too many unsent messages" with nothing kept.
Error outbox_add_text(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, const Error& failure);

// Appends a system line at `ts` to the conversation; a copy of it.
Message push_system_line(State& state, std::string_view conversation, std::string text, std::uint64_t ts);

// "off", "5 minutes", "1 hour", "1 day", "1 week", "4 weeks", or "{} seconds".
std::string duration_text(std::optional<std::uint64_t> seconds);

// Removes every message whose deadline has come (`expires_ms`, else `ts` + `ttl`), empties the
// previews quoting them, lists own uploaded blobs for deletion and deletes store files nothing
// else uses; one `expired` event per conversation that lost messages.
std::vector<ClientEvent> purge_expired(State& state);

}  // namespace zolt_client::rich::detail
