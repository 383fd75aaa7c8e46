#pragma once
// The payloads that act on the group itself rather than on stored state.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/payload/events.hpp"

namespace zolt_client {

struct State;
class MlsConversation;
namespace net {
class Client;
}

// A member announced that they leave. From this account's other device the conversation is
// forgotten here; otherwise the leaver is recorded and the first remaining member removes the
// leaver's devices.
std::expected<std::vector<ClientEvent>, Error> receive_leave(State& state, const net::Client& api,
                                                             std::string_view conversation_id,
                                                             MlsConversation& group,
                                                             const std::string& account);

// Removes everything this device keeps of a conversation but its MLS group: the record, its
// messages and their attachment files, its queued and scheduled sends, its reminders and its
// pending receipts.
void purge_conversation(State& state, std::string_view conversation_id);

}  // namespace zolt_client
