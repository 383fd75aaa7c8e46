#pragma once
// This account's own steps into and out of workspaces: asking to join one through a member,
// deciding another person's request, leaving one. Each takes the client-state lock itself, or
// runs under the caller's, and sends without it (network_wait.hpp): what a send needs is on disk
// before it leaves.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// A new workspace of this account named `name` (normal form) with `topic`, for `others` (normal
// form, this account left out): its group with only this account's devices, its signed log,
// "general" and the settings naming it, all before anyone else is welcomed, so a creation cut
// short leaves either nothing anyone else holds, or all of it (the round settles it). A failure
// before the welcome forgets what was made; a welcome whose commit or Welcome may have reached
// the server waits and is finished by the round, and the same creation asked again meanwhile (the
// same name, topic and people) is that workspace, its commit sent again first. The workspace id.
// Takes the lock itself, step by step.
[[nodiscard]] std::expected<std::string, Error> create_workspace(const state::ClientHandle& client,
                                                                 const std::string& name,
                                                                 const std::string& topic,
                                                                 const std::vector<std::string>& others);

// Renames the workspace (`name` in normal form; a topic to set, "" to clear it): for its admins
// through its log where it has one, then as its details; with a log, details that could not go
// now fail nothing the round will not mend. Takes the lock itself.
[[nodiscard]] std::expected<void, Error> rename_workspace(const state::ClientHandle& client,
                                                          const std::string& team, const std::string& name,
                                                          std::optional<std::string> topic);

// Asks to join `team` (trimmed; 32 hex digits) through the direct conversation with one of its
// members, with a note of one line of at most 500 characters; the request is kept as this
// account's own, pending, in place of an earlier one for that workspace (the oldest going past 100). Under
// the caller's lock.
[[nodiscard]] std::expected<void, Error> ask_to_join(State& state, const net::Client& api,
                                                     const std::string& conversation, std::string_view team,
                                                     std::string_view note);

// Whether this account may see and decide the workspace's requests: anyone without a log.
bool may_decide(const State& state, std::string_view team);

// Decides the pending request of `account` (normal form): approved, the account is invited as a
// member first; then the decision goes to the workspace group and is applied here as every
// member applies it. An invite whose commit waits for the server's answer answers its line and
// the request stays (it goes from the lists once they are in). Takes the lock itself.
[[nodiscard]] std::expected<std::optional<std::string>, Error> decide_join_request(
    const state::ClientHandle& client, const std::string& team, const std::string& account, bool approve);

// Leaves the workspace (and with `leave_channels` its channels): its only owner may not while
// others are in it; this account's roles are ended first, told before it is gone; then each
// conversation is left and what this device kept of the workspace goes. Takes the lock itself.
[[nodiscard]] std::expected<void, Error> leave_workspace(const state::ClientHandle& client,
                                                         const std::string& team, bool leave_channels);

}  // namespace zolt_client::inline messaging
