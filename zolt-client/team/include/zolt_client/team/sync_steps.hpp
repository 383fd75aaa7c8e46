#pragma once
// The workspace steps of the sync round: each workspace's channel directory kept published, its
// stale join requests cleared, and its signed log sent to the group after a roster change. One
// device announces per roster change, the group's first member; the others only record the
// roster. The round holds the client-state lock, network calls included; failures are warnings.

#include <cstdint>
#include <vector>

#include "zolt_client/payload/events.hpp"

namespace zolt_client {
struct State;
namespace net {
class Client;
}
}  // namespace zolt_client

namespace zolt_client::team {

// A channel join this account asked for is given up after this long.
inline constexpr std::uint64_t pending_join_expiry_ms = 86'400'000;

// Directory snapshots where the own entries or, on the first member, the roster changed; then the
// pending joins that were answered, expired or lost their workspace, each with a `team` event.
// Saves when it changed something ("team: save: {}").
void sync_step(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team

namespace zolt_client::team_log {

// The whole log of each workspace sent again from its first member after a roster change; the
// others record the roster. Does not save: the round's next save takes it.
void sync_step(State& state, const net::Client& api, std::vector<ClientEvent>& events);

}  // namespace zolt_client::team_log
