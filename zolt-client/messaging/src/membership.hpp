#pragma once
// The payloads that act on the group itself rather than on stored state.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/messaging/asks.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::inline messaging {

// Keeps a post into `conversation` for `send_kept_asks`, which posts it there in the
// conversation's turn: a call's answer or notice as soon as the turn is free, else by a later
// round.
void keep_post(State& state, std::string conversation, const Payload& payload);

// The sending account announced that it leaves. From this account's other device the
// conversation is forgotten here; otherwise the leaver is recorded and the first remaining member
// removes the leaver's devices.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> receive_leave(const Received& in,
                                                                           const net::Client& api,
                                                                           MlsConversation& group);

// A member of the workspace group the payload came through asks to be added to one of its public
// channels.
// From this account's other device the join waits here for the channel's Welcome; otherwise the
// channel's first device that is in the workspace group adds the asker at once, and every other
// device queues a fallback job 20 to 30 seconds later.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> receive_team_join(const Received& in,
                                                                               const net::Client& api,
                                                                               MlsConversation& group,
                                                                               const payload::TeamJoin& join);

// The other person of a direct conversation asks to join a workspace: the relay is recorded, and
// this account's first device in the workspace group keeps the request's forward for
// `send_kept_asks`, which posts it there and takes it in.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> receive_team_ask(const Received& in,
                                                                              const payload::TeamAsk& ask);

// Removes everything this device keeps of a conversation but its MLS group: the record, its
// messages and their attachment files, its queued and scheduled sends, its reminders and its
// pending receipts; and its unsent commits unless `keep_handshakes` (the group still has a leave
// to post, which must not overtake them).
void purge_conversation(State& state, std::string_view conversation_id, bool keep_handshakes = false);

}  // namespace zolt_client::inline messaging
