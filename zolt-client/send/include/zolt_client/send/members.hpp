#pragma once
// Adding people to a conversation that exists: every device of theirs its group lacks, with one
// commit and a Welcome for the new devices.

#include <expected>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

// Claims key packages for every named account (as typed: trimmed, A-Z lower-cased) before anything
// is committed, so a refused claim leaves the group as it was. Adding follows the rules of a post;
// workspace conversations are refused (their members join through the workspace's log). Once the
// commit is merged the stored roster follows the group and is saved, and the add has succeeded
// whether or not the Welcome went out (one that did not is kept and sent again until the new
// devices have it); a Welcome whose answer was lost stays behind the commit and goes out with its
// resend. Asked again for accounts whose devices that add brought in while their Welcome still
// waits, nothing is claimed and the add succeeds. The caller holds the client-state lock; where
// it lets network waits release it, the claims, the commit and the Welcome leave without it, in
// the conversation's turn.
std::expected<void, Error> add_members(State& state, const net::Client& api, const std::string& conversation,
                                       const std::vector<std::string>& accounts);

}  // namespace zolt_client::inline send
