#pragma once
// A message changed, deleted or pinned for everyone: the payload goes to the conversation first (without
// the client-state lock, in the conversation's turn: network_wait.hpp), then the change is applied
// here by the same rule that applies it when it arrives from another member, and saved. Under the
// caller's lock.

#include <expected>
#include <string>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

inline constexpr std::size_t max_edit_bytes = 16384;

// Only its author edits a message (not a system line, not one deleted); 1..16384 bytes. The
// edited message as the page shows it (its file key left out).
[[nodiscard]] std::expected<Message, Error> edit_message(State& state, const net::Client& api,
                                                         const std::string& device_id,
                                                         const std::string& conversation,
                                                         const std::string& message, const std::string& text);

// Its author deletes a message for everyone, and so may a channel or workspace admin in a
// workspace channel; system lines are only hidden here. Nothing to do once it is deleted.
[[nodiscard]] std::expected<void, Error> delete_message(State& state, const net::Client& api,
                                                        const std::string& device_id,
                                                        const std::string& conversation,
                                                        const std::string& message);

// Pins (`on`) or unpins a message for everyone, stamped past the stored stamp of its pin so the
// last change wins alike on every device; a line when the pins changed here.
[[nodiscard]] std::expected<void, Error> pin_message(State& state, const net::Client& api,
                                                     const std::string& conversation,
                                                     const std::string& message, bool on);

}  // namespace zolt_client::team
