// Folding a workspace's records into one chain and state, the same on every device that holds
// the same records: from the genesis, at every fork the child with the lowest record id that the
// rules allow at that point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolt_client/team_records/log_store.hpp"

namespace zolt_client::team_log {

// What one re-fold learnt, kept so that the state before any chain entry is found without
// applying the chain from the genesis each time: the chain's parsed bodies and the state after
// every `stride`-th entry.
class Fold {
 public:
  static constexpr std::size_t stride = 32;

  // The state after applying the chain up to and including `id`; none when `id` is not chained.
  std::optional<LogState> state_after(const std::string& id) const;
  // Position of `id` in the chain.
  std::optional<std::size_t> position(const std::string& id) const;

 private:
  friend Fold refold(TeamLog& log);
  struct Entry {
    std::string author;
    Op op;
  };
  std::vector<Entry> chain_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<LogState> checkpoints_;  // checkpoints_[k]: after entry k * stride + stride - 1
};

// Rebuilds `log.chain` and `log.state` from `log.recs` (which it leaves alone).
Fold refold(TeamLog& log);

// The state that a record naming `id` as its parent was made against: the chain applied up to
// and including `id`; none when `id` is not in the chain or a body on the way does not parse.
std::optional<LogState> state_before(const TeamLog& log, const std::string& id);

// Record ids of `log.recs` whose ancestry reaches no genesis held in `log.recs`, ascending.
std::vector<std::string> unrooted(const TeamLog& log);
// Keeps at most `max_per_author` records per author among those whose ancestry reaches no held
// genesis, removing the oldest (lowest `ts`, then lowest id). Returns the removed ids.
std::vector<std::string> prune_unrooted(TeamLog& log, std::size_t max_per_author);

// The action word and the readable detail of an operation, for lines and the audit view.
std::pair<std::string, std::string> op_text(const Op& op);

}  // namespace zolt_client::team_log
