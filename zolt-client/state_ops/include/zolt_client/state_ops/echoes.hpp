#pragma once
// This device's own texts in a workspace's conversations come back to it: the send names this
// device among the recipients, so its inbox holds each one where the server put it among the
// others' messages. The others refuse what someone the workspace bans or no longer holds sends
// there, so a text of this device that the server took after its removal (a ban, a removal from
// the workspace group or from the conversation) is held by nobody: its copy comes back after the
// removal here too, and the text is told as not delivered, with the reason. A copy that comes back
// before it says nothing. No network; the caller holds the client-state lock and saves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline state_ops {

// What a text nobody got is told with.
inline constexpr std::string_view kRemovedBeforeDelivered =
    "You were removed from this conversation before it was delivered.";

// Whether this device's texts in the conversation come back to it: a conversation a workspace's
// log governs.
bool texts_come_back(const State& state, std::string_view conversation);

// The encrypted `message` of the text `id` is about to leave for the conversation (this device
// among its recipients): its copy is awaited. At most the last 64 per conversation are kept.
void await_copy(State& state, std::string_view conversation, std::string_view id, crypto::ByteView message);

// When `message` is an awaited copy of this device's text: nothing more to do when it came back
// while this device was still in (none events), else the text is marked as not delivered and a
// "receipt" event names it. Nothing when it is not such a copy.
std::optional<std::vector<ClientEvent>> take_copy(State& state, std::string_view conversation,
                                                  crypto::ByteView message);

// The text `id` joins the conversation's list once its send is answered, and its copy may have
// come back meanwhile: the reason it was not delivered when that copy came after this device's
// removal, told once.
std::optional<std::string> copy_verdict(State& state, std::string_view conversation, std::string_view id);

}  // namespace zolt_client::inline state_ops
