#pragma once
// The removal from a workspace group that `team::remove_people` makes, shared with the round's
// kept removals: the checks, the commit, then the log, the audit trail and the directory.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// The caller holds the client-state lock (let go at the network where it allows). With `waiting`,
// a commit whose answer is not known is kept and the call succeeds with the person's line there:
// what the removal owes once merged (`after_workspace_removal`) is kept with the removal, for the
// round; asked again meanwhile, the same removal waits with it.
[[nodiscard]] std::expected<void, Error> remove_from_workspace_group(
    State& state, const net::Client& api, const std::string& ws, const std::vector<std::string>& people,
    std::optional<std::string>* waiting = nullptr);

// What a removal from the workspace group owes once its commit is merged: the log keeps the people
// removed as guests (unless banned, or guests already), the audit trail says they left, the
// directory is told.
[[nodiscard]] std::expected<void, Error> after_workspace_removal(State& state, const net::Client& api,
                                                                 const std::string& ws,
                                                                 const std::vector<std::string>& people);

}  // namespace zolt_client::team
