#pragma once
// Taking the person out of a conversation and removing it from this device.

#include <expected>
#include <string_view>

#include "zolt_client/base/error.hpp"

namespace zolt_client {

struct State;
namespace net {
class Client;
}

// Posts the leave (the other members remove this account's devices on it), deletes the group,
// and removes the conversation with its messages, their attachment files, its queued and
// scheduled sends and its reminders; then saves. When the leave could not be posted, the
// account's other devices are told by an own-device sync. An id that is not even-length hex is
// "not found" and changes nothing. The caller holds the client-state lock.
std::expected<void, Error> forget_conversation(State& state, const net::Client& api,
                                               std::string_view conversation_id);

}  // namespace zolt_client
