#pragma once
// Join requests of people outside a workspace, asked through a 1:1 conversation with a member:
// the member's first device forwards them into the workspace group, every member device keeps
// them until someone who may invite decides, and the relaying member's first device answers in
// the 1:1. Here: the receiving ends of the forward and the answer, the upkeep before listing,
// and the other person of a direct conversation. The caller holds the client-state lock; the
// received messages never fail, a failed check changes nothing and gives no event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::team::team_asks {

inline constexpr std::size_t max_note_chars = 500;
inline constexpr std::size_t max_name_chars = 80;

// The other person of a stored, active direct conversation with exactly two accounts; none when
// both are this account.
std::optional<std::string> direct_peer(const State& state, std::string_view conversation);

// Whether `device` sorts first among the identities of `members` (sorted group member
// identities) that belong to `account`: the one device of an account that forwards and answers.
bool is_first_device(const std::vector<std::string>& members, std::string_view account,
                     std::string_view device);

// A forwarded request of `asker` that arrived in a workspace group from a member account: stored
// under the asker unless the asker is a member, banned by an established log, not in its
// normal form, its note is not one line of at most 500 characters, or the workspace already
// holds 200 other requests. One "team" event when stored; `ts` is capped at the clock.
std::vector<ClientEvent> receive_forward(const Received& in, std::string_view asker, std::string_view note,
                                         std::uint64_t ts);

// The answer to this account's own request, in the 1:1 conversation it was sent through, from
// that conversation's other person: the request's state and the workspace's name (without
// control characters, at most 80), a line, and one "settings" event.
std::vector<ClientEvent> receive_reply(const Received& in, std::string_view team, std::string_view name,
                                       bool approved);

// Before the requests are listed: drops received requests of accounts now in the workspace and of
// workspaces gone or left, and marks own pending requests approved once their workspace group is
// here. Saves nothing.
void tidy(State& state);

}  // namespace zolt_client::team::team_asks
