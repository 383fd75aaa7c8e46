#pragma once
// Adding people to the MLS groups of a workspace's conversations: the devices of given accounts
// to one group, and the queue that serves people who ask to join a public channel. Any member
// device may be offline, so the device the request names serves it at once and every other one
// queues a fallback job; whichever runs first adds the asker, later runs find nothing to do.
// The caller holds the client-state lock for the whole call, network sends included.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/team_state.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// Conflict retries of one join request on one device, after its first attempt.
inline constexpr std::uint8_t max_join_retries = 5;
inline constexpr std::uint64_t join_retry_ms = 1000;

// Adds every device of `accounts` not yet in the group of `conversation` with one commit, welcomes
// them, refreshes the stored members, audits once merged (unless not `audited`: the first members
// of a new channel are no change) and saves. The number of devices that joined; 0 (nothing sent) when none
// was missing. "not found" for an id that is not even-length hex, the engine's text as Crypto,
// or the failing claim, send or save. While this device's last commit in the group waits for the
// server's answer it goes out again first and nothing else is committed: asked for the people it
// brings in, with `waiting`, 0 and those accounts in `waiting`; otherwise refused. With `waiting`,
// a commit of its own whose answer is not known waits the same way (kept, settled by a round).
[[nodiscard]] std::expected<std::size_t, Error> add_to_channels(State& state, const net::Client& api,
                                                                std::string_view conversation,
                                                                const std::vector<std::string>& accounts,
                                                                bool audited = true,
                                                                std::vector<std::string>* waiting = nullptr);

// Writes the changes of members that commits marked for the audit trail made once merged
// (`take_members_changed`) into their workspaces' trails; whether there were any. The caller saves.
bool audit_merged(State& state);

// Queues a join job in place of any queued for the same channel and account (whatever its
// workspace); dropped when 500 others are queued.
void add_join_job(State& state, JoinJob job);

// Serves one request of `account` to join public channel `channel` of workspace `team`. Never
// fails: a conflict is queued again a second later (at most five times), anything else is logged
// and dropped. A "members" and a "team" event when someone was added.
std::vector<ClientEvent> run_join_jobs(State& state, const net::Client& api, const std::string& team,
                                       const std::string& channel, const std::string& account,
                                       std::uint8_t tries);

// The sync round's step: takes the jobs due at `now` out of the queue, in order, and serves each.
std::vector<ClientEvent> run_due_join_jobs(State& state, const net::Client& api, std::uint64_t now);

}  // namespace zolt_client::team
