#pragma once
// Undoing membership changes made without the right to make them. By the time a member device
// can judge a commit the group has changed, so a refused change is repaired instead: the devices
// added without right are removed and the accounts removed without right are added back. The
// commit checker records the job; one device repairs at once, the others when the job falls due
// or when the repairer's commits reach them and the group is as it should be. The caller holds
// the client-state lock for the whole call, network sends included, and saves afterwards; none of
// these fails towards its caller.

#include <cstdint>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team::log_flows {

// Tries repairing a job this many times (failed or unfinished attempts) before giving it up.
inline constexpr std::uint8_t max_recovery_tries = 9;
inline constexpr std::uint64_t recovery_retry_ms = 15000;
inline constexpr std::uint64_t recovery_conflict_retry_ms = 1000;

// The completion test after a commit of `conversation` (governed by workspace `team`), with the
// group as it now is: a finished job is closed with a line, an audit entry and a "settings"
// event; an unfinished one that is due gets a repair attempt. No events without a job.
std::vector<ClientEvent> undo(State& state, const net::Client& api, std::string_view conversation,
                              std::string_view team, const MlsConversation& group);

// One repair attempt of the conversation's job: removes the devices to drop, adds back the
// accounts missing, then runs the completion test. Failures are logged and counted in the job.
std::vector<ClientEvent> recover_step(State& state, const net::Client& api, std::string_view conversation);

// The sync round's step: an attempt for every job due at `now`, in ascending conversation order.
std::vector<ClientEvent> run_due_recoveries(State& state, const net::Client& api, std::uint64_t now);

}  // namespace zolt_client::team::log_flows
