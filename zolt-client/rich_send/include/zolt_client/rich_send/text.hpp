#pragma once
// The text send of the page and the disappearing-message timer. Both take the client-state lock
// and hold it to their end, network included.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/rich_send/rich.hpp"
#include "zolt_client/state/client.hpp"

namespace zolt_client::rich_send {

// Sends a text of 1 to 16384 bytes (not only white space), optionally replying to a stored
// message (an unknown one is left out). A retryable failure keeps the text in the outbox under
// the id it was meant to have and answers Queued; other failures queue nothing.
std::expected<Message, Error> send_text(const net::ClientHandle& session, std::string_view conversation,
                                        std::string text, std::optional<std::string> reply_to);

// Sets the conversation's timer to a preset (0 or none is off): tells every member device, then
// stores it with a system line. Nothing changes when the settings payload cannot be sent.
std::expected<void, Error> set_disappearing(const net::ClientHandle& session, std::string_view conversation,
                                            std::optional<std::uint64_t> timer);

}  // namespace zolt_client::rich_send
