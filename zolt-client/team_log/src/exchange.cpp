/*
 * Received records pass through two steps that share the log: `take_records` checks and inserts
 * them, then `merge` folds the log again and settles what the new chain leaves outside. The caller
 * notes the chain length before the first step and hands it to the second with the accepted
 * records. Own changes that lost are retired in `merge`, and `take_records` skips retired ids, so
 * a relayed copy cannot bring them back. `chain_chunks` goes the other way and cuts the chain into
 * messages to send.
 */
#include "zolt_client/team_log/exchange.hpp"

#include <algorithm>
#include <set>

#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team_log {

std::optional<std::vector<Verified>> take_records(TeamLog& log, const std::string& team,
                                                  const std::vector<nlohmann::json>& recs,
                                                  std::uint64_t now_ms, const HomeKeysFor& keys,
                                                  const InTeam& in_team) {
  if (recs.size() > max_per_message) return std::nullopt;
  // A device without a chain takes the log it is sent, as it comes: it has nothing to judge it by.
  const bool judged = !log.chain.empty();
  std::vector<Verified> accepted;
  for (const auto& value : recs) {
    auto rec = SignedRecord::from_value(value);
    if (!rec) continue;
    // Repeats cost one hash and no signature check or key fetch.
    const std::string id = record_hash(rec->body);
    if (log.recs.contains(id) || log.is_retired(id)) continue;
    if (log.recs.size() >= max_recs) break;
    auto v = verify_received(*rec, team, now_ms, keys);
    if (!v) continue;
    if (judged) {
      const std::string author = author_account(v->body);
      // The roles are those of the last fold, since nothing is folded inside this loop: a role
      // given by an earlier record of the same message does not count yet.
      if (!log.state.roles.contains(author) && !in_team(author)) continue;
    }
    log.recs.emplace(v->id, std::move(*rec));
    accepted.push_back(std::move(*v));
  }
  if (!accepted.empty()) {
    // Pruning may remove records held before as well as ones just taken, so the accepted list is
    // filtered to match the log.
    const auto pruned = prune_unrooted(log, max_unrooted_per_author);
    if (!pruned.empty()) {
      const std::set<std::string> gone(pruned.begin(), pruned.end());
      std::erase_if(accepted, [&](const Verified& v) { return gone.contains(v.id); });
    }
  }
  return accepted;
}

Merged merge(TeamLog& log, const std::string& team, std::size_t old_len,
             const std::vector<Verified>& accepted, const Me& me, std::uint64_t now_ms) {
  Merged out;
  out.old_len = old_len;
  refold(log);

  // Records whose parent is chained but which the state there refuses: removed and reported.
  if (!log.chain.empty()) {
    for (const auto& v : accepted) {
      // A record whose parent is not chained cannot be judged yet and stays held. One that is
      // allowed at its parent but lost the fork stays too.
      if (chain_position(log, v.id) || !chain_position(log, v.body.prev)) continue;
      const LogState st = state_before(log, v.body.prev).value_or(LogState{});
      const std::string author = author_account(v.body);
      if (auto why = validate(st, author, v.body.op)) {
        log.recs.erase(v.id);
        out.refused.emplace_back(author, std::move(*why));
      }
    }
  }

  if (log.chain.size() != old_len) {
    out.grew = true;
    if (old_len != 0)
      out.new_entries.assign(
          log.chain.begin() + static_cast<std::ptrdiff_t>(std::min(old_len, log.chain.size())),
          log.chain.end());
  }

  // Own changes outside the chain never stay held: made anew on the head, or dropped.
  struct Lost {
    std::uint64_t ts;
    std::string id;
    Op op;
  };
  // Collected first because the loop that settles them erases from `log.recs`.
  std::vector<Lost> lost;
  for (const auto& [id, rec] : log.recs) {
    if (chain_position(log, id)) continue;
    auto b = body_of(rec);
    if (!b || b->by != me.device_id || std::holds_alternative<Op::Genesis>(b->op.value)) continue;
    lost.push_back({b->ts, id, std::move(b->op)});
  }
  // Oldest first, so changes that build on each other are made again in their order.
  std::stable_sort(lost.begin(), lost.end(), [](const Lost& a, const Lost& b) { return a.ts < b.ts; });
  out.own_lost = lost.size();
  for (auto& l : lost) {
    // Erasing comes before `make_record`, which refuses a full log: with 5,000 held, this leaves
    // 4,999 and room for the replacement.
    log.recs.erase(l.id);
    log.retire(l.id);
    const LogState st = log.chain.empty() ? LogState{} : log.state;
    if (auto why = validate(st, me.account, l.op)) {
      out.dropped.push_back(std::move(*why));
      continue;
    }
    auto made = make_record(&log, team, me.device_id, me.att, me.auth_seed, l.op, now_ms);
    if (!made) {
      out.reappend_failures.push_back(std::move(made.error()));
      continue;
    }
    log.recs[made->id] = made->rec;
    // The next lost change is validated against, and appended to, a chain that already holds this
    // one.
    refold(log);
    out.reappended.push_back(std::move(*made));
  }

  // Losing branches also leave more records than chain entries, so once there is a chain, the log
  // is asked for only if this message brought a record that is not in it.
  if (log.chain.size() < log.recs.size()) {
    out.want_log = log.chain.empty() || std::any_of(accepted.begin(), accepted.end(), [&](const Verified& v) {
                     return !chain_position(log, v.id);
                   });
  }
  return out;
}

// A chain of 5,000 gives 12 messages of 400 and one of 200; an empty chain gives none.
std::vector<std::vector<SignedRecord>> chain_chunks(const TeamLog& log) {
  std::vector<std::vector<SignedRecord>> out;
  for (const auto& id : log.chain) {
    auto it = log.recs.find(id);
    if (it == log.recs.end()) continue;
    if (out.empty() || out.back().size() >= max_per_message) out.emplace_back();
    out.back().push_back(it->second);
  }
  return out;
}

}  // namespace zolt_client::team_log
