#pragma once
// Changes to stored messages and conversations that arrive beside texts: reactions, timer changes,
// edits, deletions and pins, and the system lines that record them. The newest change wins; a
// time a peer sends is first taken as the smaller of it and now. Under the client-state lock; no
// saving.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

// Appends a system line (fresh 16-hex-digit id, empty body and sender) and answers a copy.
Message push_system_line(State& state, std::string_view conversation, std::string text, std::uint64_t time);

// "off", "5 minutes", "1 hour", "1 day", "1 week", "4 weeks" or "{n} seconds".
std::string duration_text(std::optional<std::uint64_t> secs);

// An account's reaction (none removes it) unless a newer one is stored; false when nothing
// changed or the message is not held.
bool apply_reaction(State& state, std::string_view conversation, std::string_view message,
                    const std::string& account, std::optional<std::string> emoji, std::uint64_t time);
// A received reaction of the sending account: an emoji must be 1..48 bytes, at most 12
// characters, none below U+00A0.
std::vector<ClientEvent> apply_reaction_payload(const Received& in, std::string_view message,
                                                std::optional<std::string> emoji, std::uint64_t ts);

// A received timer change; in an announcement channel only from those who may post there.
std::vector<ClientEvent> apply_timer(const Received& in, std::optional<std::uint64_t> ttl, std::uint64_t ts);

// Sets the preview of every stored reply to `message` in the conversation.
void refresh_reply_previews(State& state, std::string_view conversation, std::string_view message,
                            const std::string& preview);
// The author's new text for a message: only the account that wrote it edits it.
std::vector<ClientEvent> apply_edit(const Received& in, std::string_view message, const std::string& body,
                                    std::uint64_t ts);
// A deletion by the author, or by a channel admin of a governed workspace (audited); anyone else
// in such a channel is reported, elsewhere ignored.
std::vector<ClientEvent> apply_delete(const Received& in, std::string_view message);

// Pins: a list of at most 100 ids, each change stamped under "pin:{id}" in `meta_ts`.
bool pin_keys(State& state, std::string_view conversation, std::string_view message, bool on,
              std::uint64_t time);
std::string pin_line(const State& state, std::string_view conversation, std::string_view actor,
                     std::string_view message, bool on);
// A received pin change; in an announcement channel only from those who may post there.
std::vector<ClientEvent> apply_pin(const Received& in, std::string_view message, bool on, std::uint64_t ts);

// Appends an audit entry stamped now to the workspace's trail (newest 2000 kept).
void push_audit(State& state, std::string_view team, std::string_view conversation, std::string_view by,
                std::string_view action, std::string_view detail);
// A refused change: the line "{} tried an unauthorised change: {}", an audit entry, and an
// "alert" and a "settings" event. At most five reports per author and workspace a minute: beyond
// that nothing is written or told.
std::vector<ClientEvent> report_unauthorised(State& state, std::string_view team,
                                             std::string_view conversation, std::string_view account,
                                             std::string_view reason);
}  // namespace zolt_client::inline state_ops
