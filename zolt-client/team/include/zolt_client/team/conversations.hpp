#pragma once
// What this account changes of one conversation for everyone: its title and topic, who is in it,
// its workspace's public channels it asks to join. Each runs under the caller's client-state lock
// and sends without it (network_wait.hpp): what the send needs is on disk before it leaves, and
// what was read before the wait is looked up again after it.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// The title or topic of a conversation, told to every member as its details. A workspace's own
// name and topic are its log's: the change is judged by the log's rule (admins only, "not
// allowed: renaming the workspace (admins only)") and goes into the log first.
[[nodiscard]] std::expected<void, Error> set_details(State& state, const net::Client& api,
                                                     const std::string& conversation,
                                                     const ConvDetails& change);

// Takes the accounts out of a conversation in one commit; in a channel of a workspace with roles
// only its channel and workspace admins may ("use team_remove for a workspace" for the workspace's
// own group). The people who really left are audited; saved. With `waiting`, a commit whose answer
// is not known waits (team::workspace_mode::remove_members) and nothing is audited yet.
[[nodiscard]] std::expected<void, Error> remove_from_conversation(
    State& state, const net::Client& api, const std::string& conversation,
    const std::vector<std::string>& accounts, std::optional<std::string>* waiting = nullptr);

// Asks the workspace's group to let this account into one of its public channels: pending
// (`TeamState::pending`) until a member adds it; nothing to do when already in it.
[[nodiscard]] std::expected<void, Error> ask_to_join_channel(State& state, const net::Client& api,
                                                             const std::string& team,
                                                             const std::string& channel);

// Makes a channel of a workspace public or private: its log's record first (checked as any log
// change), then its details and the workspace's directory; with the record kept, details that
// could not go now fail nothing. Takes the lock itself.
[[nodiscard]] std::expected<void, Error> set_channel_public(const state::ClientHandle& client,
                                                            const std::string& channel, bool public_);

// Archives (or unarchives) a conversation for everyone; a channel of a workspace with roles only
// by its channel and workspace admins ("only channel or workspace admins may archive this
// channel"), through its log's record first. Takes the lock itself.
[[nodiscard]] std::expected<void, Error> set_archived(const state::ClientHandle& client,
                                                      const std::string& conversation, bool archived);

}  // namespace zolt_client::team
