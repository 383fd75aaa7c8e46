#pragma once
// Removal ends access. Someone banned from a workspace, removed from it or gone from it leaves
// every group of it: its own and every channel's. The device that bans or removes someone keeps
// the removal from the workspace group (before anything is sent) until the group has it, and the
// round makes it again while it does not; then it takes them out of every channel of the
// workspace it is in, at once. From then on the workspace no longer holds the person, and every
// device that sees them still in a group of it where they have no place (a channel, or the
// workspace group while its log bans them) takes them out: the first of the group's other devices
// at once, every other member device after a short delay by its place in the group, one after
// another, unless a commit already did, the server's one commit per epoch settling a race. So a
// removal is finished whoever is online, also when the device that started it, or the one that
// made the channel, is gone. Receivers refuse what such a person sends in any of the workspace's
// groups, and check each such commit against the log.
// The caller holds the client-state lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// Keeps the removal of `account` from the workspace group until the group has it (`ban`: owed by
// a ban, and given up once the ban is lifted). Saved by the caller's next save.
void keep_removal(State& state, const std::string& team, const std::string& account, bool ban);
// Its commit is made now, or was and waits for the server's answer: once the group no longer
// holds the account, the round does what the removal owes then (the log, the audit trail, the
// directory), also after a restart that came before the command did it.
// Kept as owed by a ban when it was not kept before (a banned account the round takes out).
void owe_after_removal(State& state, const std::string& team, const std::string& account);
// Ends a kept removal (made, or refused for good).
void settle_removal(State& state, const std::string& team, const std::string& account);
// How many removals from the workspace group this device keeps.
std::size_t owed_removals(const State& state, std::string_view team);

// The workspace bans the account, or no longer holds it in its group (this device being in it),
// and no refused removal of it is being undone. Never this account.
bool departed(const State& state, std::string_view team, const std::string& account);
// The people being taken out of the workspace as this device sees it, ascending: its kept
// removals, and those the workspace bans or no longer holds who still have a device in one of its
// groups here.
std::vector<std::string> removing(const State& state, std::string_view team);

// Why a conversation a workspace's log governs refuses what `account` sends there: the workspace
// bans the account or no longer holds it. Nothing when it may.
std::optional<std::string> refused_by_workspace(const State& state, std::string_view conversation,
                                                const std::string& account);

// Takes the people the workspace no longer holds out of each of its channels this device is in:
// at once (`at_once`, the device that acts, or the first of the channel's other devices), else
// once their removal is due, each channel in its turn when free (else a later round does), the
// network waits letting the lock go where the caller allows it. A warning for each failure, the
// removal due again a little later. A "members" event for each channel changed and a "team"
// event for the workspace.
std::vector<ClientEvent> take_out_of_channels(State& state, const net::Client& api, const std::string& team,
                                              bool at_once);

// Notes as due the removals this device is to make in the groups of its workspaces, with no
// network: the round's items may have brought someone's ban or removal.
void note_removals(State& state);

// The round's part: each kept removal made, or settled when nothing is left to do (the person out
// of the workspace group, the ban lifted, the workspace gone from here), then the channels of its
// workspace at once; someone banned still in a workspace group and someone gone still in a
// channel taken out once due. Failures are warnings, tried again by later rounds.
std::vector<ClientEvent> work_removals(State& state, const net::Client& api);

// When the next removal noted as due is (unix milliseconds), if any: the loop's next round comes
// by then.
std::optional<std::uint64_t> next_removal_due(const State& state);
// Whether this device keeps a removal of its own command that is not made yet.
bool removals_kept(const State& state);

}  // namespace zolt_client::team
