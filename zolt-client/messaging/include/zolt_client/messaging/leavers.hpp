#pragma once
// Leavers this device is to take out of a conversation once the conversation's turn is free.
//
// On a leave, the first of the other members' devices commits the leaver's removal. When the
// leave comes while a sender of this device holds the conversation's turn, that commit would go
// into the group the sender is using, so it is kept with the state (across a restart too) and
// made here instead.

#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// Each kept removal in its conversation's turn when nobody is ahead (otherwise it stays for a
// later round), on the group as it stands then: a leaver out already, a conversation left, or
// another device now first of the others leaves nothing to do. A commit made is sent without the
// lock and the stored members follow; a "members" event for each. Saves when anything was done.
std::vector<ClientEvent> remove_kept_leavers(const state::ClientHandle& client);
// The same for a caller that holds the lock (its waits release it where the caller allows).
std::vector<ClientEvent> remove_kept_leavers(State& state, const net::Client& api);

}  // namespace zolt_client::inline messaging
