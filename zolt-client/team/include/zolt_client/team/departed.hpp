#pragma once
// The roles of people who are gone from a workspace. Whoever leaves keeps no role in its log, as
// someone removed keeps none: what they sign afterwards is nobody's with a role, and anyone who
// may invite can bring them back as a member. The leaving device ends its own roles before it
// goes; the remaining device that repairs first (the highest role, then the smallest identity)
// ends what is left once it sees them gone, also when the leaver's own records lost a race or
// never went out. The caller holds the client-state lock.

#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/op.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// The log changes that end this account's own roles in the workspace, in order: its channel admin
// listings, then (an owner handing ownership to another owner still in the workspace, since an
// owner may not drop their own role) its role made member. None without a log, for a member with
// no listing, a guest, or an owner with no other owner left in the workspace.
std::vector<Op> own_role_endings(const State& state, std::string_view team);

// Sync-round step: for each workspace with a log, the accounts gone from its group since this
// device last looked; on the device that repairs first, each one's channel admin listings and
// role (an owner's or admin's, made member, or guest when banned) are ended through the log,
// where the rules let this account do so: kept and marked as not yet sent, for the round's step
// without the lock to post. No network. Failures are warnings; a `team` event per workspace
// changed.
void end_departed_roles(State& state, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team
