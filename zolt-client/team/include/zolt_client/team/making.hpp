#pragma once
// Channels this device is making. A channel is marked before its group exists and the mark goes
// when its creation ends either way. A creation lets go of the client-state lock at its network
// waits, so the round leaves the marks of creations still running in this process alone: a mark
// it settles belongs to a creation cut short (the program killed).

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// Stored with the engine's records, so the next save writes it.
void mark_making(State& state, const std::string& channel, const std::string& team);
void clear_making(State& state, const std::string& channel);
// The creation that marked the channel has ended in this process, whatever came of it.
void done_making(const std::string& channel);
// Whether a creation of the workspace or channel runs in this process now.
bool making_now(const std::string& id);

// Workspaces this device is making, each with the people to welcome once it is whole (its log,
// its "general" and its settings). Marked before its group exists, cleared in the save that keeps
// the operation welcoming its people (kept_ops.hpp); a creation cut short before that is settled
// by the round (`settle_cut_workspaces`).
void mark_making_workspace(State& state, const std::string& team, const std::vector<std::string>& accounts);
void clear_making_workspace(State& state, const std::string& team);
// The creation that marked it has ended in this process, whatever came of it: from now on a mark
// still kept is the round's to settle. Until then the round leaves it alone.
void done_making_workspace(const std::string& team);

// Sync-round step, after the handshakes were sent again: a workspace whose creation was cut short
// before it was whole is forgotten with its channels and its log, as nobody else knows it (one
// whose group already holds another account's device is carried on as a kept operation); one that
// still waits for a commit to be sent again waits for a later round. Saves when it settled
// something; never fails.
void settle_cut_workspaces(State& state, const net::Client& api, std::vector<ClientEvent>& events);

// Sync-round step: each channel whose creation was cut short (not running here) is settled. One whose group
// holds nobody but this account is forgotten (a leave to this account's other devices, its group and record
// dropped); one that already welcomed others is kept, since its log record went first. Saves when it settled
// something; never fails.
void settle_cut_creations(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team
