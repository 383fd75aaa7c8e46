#pragma once
// The removal from a workspace group that `team::remove_people` makes, shared with the round's
// kept removals: the checks, the commit, then the log, the audit trail and the directory.

#include <expected>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// The caller holds the client-state lock (let go at the network where it allows).
std::expected<void, Error> remove_from_workspace_group(State& state, const net::Client& api,
                                                       const std::string& ws,
                                                       const std::vector<std::string>& people);

}  // namespace zolt_client::team
