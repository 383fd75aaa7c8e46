#pragma once
// Reply references as every device builds them from its own copy of the answered message, and the
// short previews of messages in lines and quotes.

#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/message/reply.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

// The first 140 characters of the body, or of the caption, or of the attachment's one-line
// description, with "…" when the source was longer.
std::string reply_preview(const Message& m);
// The reference to the first stored message `message` of the conversation, or none.
std::optional<ReplyRef> reply_ref(const State& state, std::string_view conversation,
                                  std::string_view message);

// The first 60 characters of `text`, with "…" when it was longer.
std::string message_preview(std::string_view text);

}  // namespace zolt_client::inline state_ops
