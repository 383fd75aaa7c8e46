#pragma once
// Adding people to a conversation that exists: every device of theirs its group lacks, with one
// commit and a Welcome for the new devices.

#include <expected>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

struct Announcer;

// What an add came to.
struct Added {
  // The accounts whose add waits for the server's answer to this device's commit: kept, and sent
  // again by a later round (or at once when asked again); none when the add is done.
  std::vector<std::string> waiting;
};

// "Adding {accounts joined by ", "}… this finishes when the server answers".
std::string adding_line(const std::vector<std::string>& accounts);

// Checks every named account (as typed: trimmed, A-Z lower-cased) and claims its key packages
// before anything is committed, so a refused claim leaves the group as it was. Adding follows the
// rules of a post; workspace conversations are refused (their members join through the
// workspace's log). Once the commit is merged the stored roster follows the group and is saved,
// and the add has succeeded whether or not the Welcome went out (one that did not is kept and sent
// again until the new devices have it); with a Welcome delivered, the announcer's details go to
// the newcomers at once. A commit whose answer is not known is kept: the add waits (no failure).
// Asked again while it waits, the commit goes out again first and nothing is claimed: the same
// people wait with it, others are refused until it is answered. Asked again for accounts whose
// devices an add brought in while their Welcome still waits, nothing is claimed and the add
// succeeds. The caller holds the client-state lock; where it lets network waits release it, the
// claims, the commit and the Welcome leave without it, in the conversation's turn.
[[nodiscard]] std::expected<Added, Error> add_members(State& state, const net::Client& api,
                                                      const std::string& conversation,
                                                      const std::vector<std::string>& accounts,
                                                      const Announcer* announcer = nullptr);

}  // namespace zolt_client::inline send
