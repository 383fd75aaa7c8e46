#pragma once
// Own-device sync of the account-wide workspace preferences: after every local change the whole
// record goes to the account's other devices, which keep it only when it is newer than theirs.

#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team::workspace {

// Sends the stored `WorkspacePrefs` whole as a "ws_prefs" record. Called with the client state
// locked, after the change was stored and stamped; a failed send is logged by the sending and
// the stored preferences stay.
void sync_prefs(State& state, const net::Client& api);

}  // namespace zolt_client::team::workspace

// Last, so that the module paths see every declaration above.
#include "zolt_client/team/paths.hpp"
