#pragma once
// Leavers still to be taken out of a conversation.
//
// On a leave, the first of the other members' devices commits the leaver's removal. Every device
// that takes in the leave keeps the leaver with the state (across a restart too) until the
// leaver's devices are out of the group, and after a short delay by its place in the group (one
// after another) any of the others makes the removal unless a commit already did: a removal
// refused, lost to another commit, made beside a sender of this device at work there (it would go
// into the group the sender is using), or left to a device that is away, is still made. The
// server's one commit per epoch settles a race.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// Each kept removal in its conversation's turn when nobody is ahead (otherwise it stays for a
// later round), in the order of the leaves, on the group as it stands then: a leaver out already
// or a conversation left ends it; before it is due, another device first of the others leaves it
// kept; this device first, or any of the others once due, takes the leaver out (a commit of its
// own still unanswered is settled first). A removal this device failed to make is tried again a
// few seconds later, at most 10 tries in all, then given up. A commit made is sent without the
// lock and the stored members follow; a "members" event for each leaver out. Saves when anything
// was done.
std::vector<ClientEvent> remove_kept_leavers(const state::ClientHandle& client);
// The same for a caller that holds the lock (its waits release it where the caller allows).
std::vector<ClientEvent> remove_kept_leavers(State& state, const net::Client& api);
// When the next kept removal of a leaver is due (unix milliseconds), if any is kept: the loop's
// next round comes by then.
std::optional<std::uint64_t> next_leaver_due(const State& state);
// A commit of the conversation's group taken in: a kept leaver it took out (or a group this device
// is out of) is done, so a later add of the same account is never undone.
void settle_kept_leavers(State& state, std::string_view conversation_id, const MlsConversation& group);

}  // namespace zolt_client::inline messaging
