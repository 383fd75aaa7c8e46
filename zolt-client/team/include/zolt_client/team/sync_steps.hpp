#pragma once
// The workspace steps of the sync round, run in this order after the settings announcement: each
// workspace's channel directory kept published, the due channel join jobs worked, its stale join
// requests cleared; then the due repairs after unauthorised changes and its signed log sent to the
// group after a roster change. One device announces per roster change, the group's first member;
// the others only record the roster. The round holds the client-state lock, network calls
// included; failures are warnings.

#include <cstdint>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// A channel join this account asked for is given up after this long.
inline constexpr std::uint64_t pending_join_expiry_ms = 86'400'000;

// Directory snapshots where the own entries or, on the first member, the roster changed; then the
// join jobs due, with their events; then the pending joins that were answered, expired or lost
// their workspace, each with a `team` event. Saves when it changed something ("team: save: {}").
void sync_step(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team

namespace zolt_client::team::log_flows {

// The repairs due, with their events (saved when any ran); the removals bans still owe, once
// the server holds the ban (this device's records it does not hold yet are posted again by
// `resend_unsent`, without the lock); then the whole log of each workspace sent again
// from its first member after a roster change, so a repaired roster gets it in the same round;
// the others record the roster. The log sends do not save: the round's next save takes them.
void sync_step(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team::log_flows
