#pragma once
// May this account post into a conversation now? Asked before anything is sent into one; the
// workspace lookups beside it serve mentions of user groups and the checks of incoming changes.
// Read-only; the caller holds the client-state lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state_ops {

// The refusals in order: "not found"; `kMustRejoinText` (state/age.hpp) for a conversation that
// went on without this device's restored copy; "you are no longer in this conversation"; the
// archive text; "only admins post in this announcement channel" (Security); the recovery text.
[[nodiscard]] std::expected<void, Error> check_can_post(const State& state, std::string_view conversation);

struct TeamRules {
  std::string team;
  LogState rules;  // a copy
};
// The governed workspace of a channel (not of a workspace group), with a copy of its rules.
std::optional<TeamRules> team_of(const State& state, std::string_view conversation);

// Members of the user group `handle` (exact bytes, no "@") of the workspace that governs the
// conversation (its own group or its channel's workspace).
std::optional<std::vector<std::string>> group_members(const State& state, std::string_view conversation,
                                                      std::string_view handle);

// Whether an incoming change of `account` to a channel's shared settings passes its posting
// rule: only those allowed to post change an announcement channel.
bool sender_may_post(const State& state, std::string_view conversation, const std::string& account);

}  // namespace zolt_client::inline state_ops
