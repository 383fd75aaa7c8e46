#pragma once
// Own-device sync of the account-wide workspace preferences: after every local change the whole
// record goes to the account's other devices, which keep it only when it is newer than theirs.

#include <expected>
#include <string>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conv_prefs.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team::workspace_mode {

// Sends the stored `WorkspacePrefs` whole as a "ws_prefs" record. Called with the client state
// locked, after the change was stored and stamped; a failed send is logged by the sending and
// the stored preferences stay.
void sync_prefs(State& state, const net::Client& api);

// Replaces one conversation's preferences (already cleaned), stamped past the stored stamp (the
// page's own stamp is not taken: a later change on this device always wins), and sends them to
// the account's other devices without the lock; saved. "not found" for an unknown conversation.
[[nodiscard]] std::expected<void, Error> set_conv_prefs(State& state, const net::Client& api,
                                                        const std::string& conversation, ConvPrefs prefs);

}  // namespace zolt_client::team::workspace_mode
