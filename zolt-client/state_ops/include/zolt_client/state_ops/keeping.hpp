#pragma once
// What stays and what goes: saved messages, the expiry sweep of disappearing messages, read marks
// where read receipts are off, and the member-list helpers around sends and group changes. Under
// the client-state lock; no saving.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/message/contact.hpp"
#include "zolt_client/records/message/saved.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

// Keeps a copy of an ordinary message (replacing an earlier save of it): "not found", or
// "system lines cannot be saved".
[[nodiscard]] std::expected<SavedItem, Error> save_message(State& state, std::string_view conversation,
                                                           std::string_view message);
// Drops the saved copy, and its file once nothing else refers to it; false when none was saved.
bool unsave_message(State& state, std::string_view message);

// Removes every message whose time is up, blanks quotes of them, queues this device's uploads
// for deletion on the server and deletes files nothing refers to any more. One "expired" event
// per conversation that lost messages, in conversation order.
std::vector<ClientEvent> expire_messages(State& state);
// The sweep before a view of stored messages; its events are not wanted there.
void expire_before_view(State& state);

// Empties the read marks of the conversation (or of every conversation) whose read receipts are off.
void forget_read_marks(State& state, std::optional<std::string_view> conversation);

// The identities without this device's own.
std::vector<std::string> drop_own_device(const State& state, std::vector<std::string> identities);
// Any pinned device of the contact shows a key not yet accepted.
bool key_changed(const Contact& contact);

// Key changes the person refused, per device: kept beside the contact (in the engine's store, so
// saved with the state) while the change itself stays shown and may still be accepted. What the
// device sends under a refused key is dropped unread; a device showing any other key, and the
// account's other devices, are asked about as usual.
//
// The pending changes of the account refused: each changed key of its devices is marked refused.
void refuse_key_changes(State& state, std::string_view account);
// Whether `key` (standard padded base64, as pinned) was refused for the device.
bool key_refused(const State& state, std::string_view device, std::string_view key);
// A pending change of the contact that the person has not refused.
bool unrefused_key_change(const State& state, const Contact& contact);
// The refusals of the account's devices go (their keys accepted since).
void forget_key_refusals(State& state, std::string_view account);

// Whether this device answers for a workspace group to a change made by `account`: among the
// member devices of other accounts, the one of the highest role, then the smallest identity.
bool is_responding_device(const State& state, const std::vector<std::string>& members,
                          std::string_view account, const LogState& rules);
bool is_responding_device(const State& state, const MlsConversation& group, std::string_view account,
                          const LogState& rules);
}  // namespace zolt_client::inline state_ops
