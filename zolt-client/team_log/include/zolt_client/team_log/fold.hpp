// Folding a workspace's records into one chain and state, the same on every device that holds
// the same records: from the genesis, at every fork the child with the lowest record id that the
// rules allow at that point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zolt_client/records/team/log_store.hpp"

namespace zolt_client::team_log {

// Rebuilds `log.chain` and `log.state` from `log.recs` (which it leaves alone). The log's memo of
// its last re-fold lets this start where the records inserted since can change the outcome (the
// entry after the earliest chained parent they name), with the same result as folding from the
// genesis: a record's id is the hash of its body, so records only come and go, and a chained one
// gone, or a memo that does not match the chain, makes it fold from the genesis.
void refold(TeamLog& log);
// Folds from the genesis whatever the memo holds, and renews the memo.
void refold_full(TeamLog& log);

// The state that a record naming `id` as its parent was made against: the chain applied up to
// and including `id`; none when `id` is not in the chain or a body on the way does not parse.
// Taken from the memo's states along the chain when it matches the chain.
std::optional<LogState> state_before(const TeamLog& log, const std::string& id);
// Position of `id` in the chain.
std::optional<std::size_t> chain_position(const TeamLog& log, const std::string& id);

// Record ids of `log.recs` whose ancestry reaches no genesis held in `log.recs`, ascending.
std::vector<std::string> unrooted(const TeamLog& log);
// Keeps at most `max_per_author` records per author among those whose ancestry reaches no held
// genesis, removing the oldest (lowest `ts`, then lowest id). Returns the removed ids.
std::vector<std::string> prune_unrooted(TeamLog& log, std::size_t max_per_author);

// The action word and the readable detail of an operation, for lines and the audit view.
std::pair<std::string, std::string> op_text(const Op& op);

}  // namespace zolt_client::team_log
