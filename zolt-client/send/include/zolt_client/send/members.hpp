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
struct KeptOp;

// What an add came to.
struct Added {
  // The accounts whose add waits for the server's answer to this device's commit: kept, and sent
  // again by a later round (or at once when asked again); none when the add is done.
  std::vector<std::string> waiting;
  // A step of it is still to be done (the Welcome sent again, the details told): a later round
  // does it.
  bool under_way = false;
};

// "Adding {accounts joined by ", "}… this finishes when the server answers".
std::string adding_line(const std::vector<std::string>& accounts);

// Checks every named account (as typed: trimmed, A-Z lower-cased) and claims its key packages
// before anything is committed, so a refused claim leaves the group as it was; "they are already
// in this conversation" when the group holds every device of each of them. Adding follows the rules of a
// post; workspace conversations are refused (their members join through the workspace's log). The add is a
// kept operation (kept_ops.hpp) from before its commit leaves: its commit, the Welcome of the devices it
// brings in, then the conversation's details told to them. Once the commit is merged the stored
// roster follows the group and is saved, and the add has succeeded whether or not the Welcome
// went out (one that did not is kept and sent again until the new devices have it). A commit whose
// answer is not known (or met a refusal of the moment) is kept: the add waits (no failure); details
// whose post fails are told later; the round carries on what is left (`carry_on_adds`). Asked again
// while it is under way or just done, it is that add, taken on from where it stands, and nothing
// is claimed; while another add's commit waits, others are refused until it is answered. The
// caller holds the client-state lock; where it lets network waits release it, the claims, the
// commit and the Welcome leave without it, in the conversation's turn.
[[nodiscard]] std::expected<Added, Error> add_members(State& state, const net::Client& api,
                                                      const std::string& conversation,
                                                      const std::vector<std::string>& accounts,
                                                      const Announcer* announcer = nullptr);

// Where a kept add stands once taken on.
enum class AddState { commit_waits, welcome_waits, details_wait, done, gone };
// Takes the kept add as far as it goes now, under the caller's lock in its conversation's turn,
// and saves.
AddState carry_on_add(State& state, const net::Client& api, const Announcer& announcer, const KeptOp& op);
// The round's part: each add under way whose conversation's turn is free, taken on.
void carry_on_adds(State& state, const net::Client& api, const Announcer& announcer);

}  // namespace zolt_client::inline send
