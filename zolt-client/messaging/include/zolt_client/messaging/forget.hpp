#pragma once
// Taking the person out of a conversation and removing it from this device.
//
// A leave keeps its promise: the other members learn of it even when it cannot be posted at
// once. Until it is posted the group stays on this device, hidden, following the others' commits
// so the leave can still be read, and each sync round posts it again; the account's other
// devices, told by an own-device sync, leave as well.

#include <expected>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// Posts the leave (the other members remove this account's devices on it), deletes the group,
// and removes the conversation with its messages, their attachment files, its queued and
// scheduled sends and its reminders; then saves. When the leave could not be posted, it stays
// pending (see above) and the account's other devices are told by an own-device sync. An id that
// is not even-length hex is "not found" and changes nothing. The caller holds the client-state
// lock; the leave waits for the conversation's turn (a commit at work there is answered first).
[[nodiscard]] std::expected<void, Error> forget_conversation(State& state, const net::Client& api,
                                                             std::string_view conversation_id);

// Another device of this account left the conversation, which is still active here: this device
// leaves it too (its leave pending when it cannot be posted) and forgets it. `carrier` is the
// group that brought the request when it is this conversation's. The caller saves.
std::vector<ClientEvent> leave_for_own_device(State& state, const net::Client& api,
                                              std::string_view conversation_id, MlsConversation* carrier);

// Whether the conversation was left here and its leave is not posted yet.
bool leave_pending(const State& state, std::string_view conversation_id);
// Whether any leave waits to be posted.
bool leaves_pending(const State& state);
// One message of a group whose leave is pending: its commits are taken so the leave is written
// in the epoch the others are in; a removal of this device ends the wait. Nothing is shown.
void follow_left_group(State& state, std::string_view conversation_id, crypto::ByteView message);
// The sync-round step: posts every pending leave again, each in its conversation's turn when
// nobody is ahead (otherwise it stays pending for a later round); one that went out, or whose
// group is gone, inactive or joined again, is done. Saves when anything changed.
std::vector<ClientEvent> retry_leaves(State& state, const net::Client& api);

}  // namespace zolt_client::inline messaging
