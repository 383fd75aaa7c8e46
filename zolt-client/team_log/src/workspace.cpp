/*
 * Applies a workspace's folded log to the local conversation list, builds its audit trail, and
 * decides which member device acts on an offender. The folded state drives the conversation fields
 * and the ranks, while the trail is put together on each call from the chained records plus
 * entries kept in the local audit store. Membership changes add such entries with the local clock
 * and user.
 */
#include "zolt_client/team_log/workspace.hpp"

#include <algorithm>
#include <tuple>

#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team_log {

void sync_conversations(State& state, const std::string& team) {
  const LogState* st = state_of(state, team);
  if (!st) return;
  if (auto it = state.conversations.find(team); it != state.conversations.end()) {
    it->second.kind = ConvKind::team;
    it->second.title = st->name;
    it->second.topic = st->topic;
  }
  // Runs even when the workspace's own conversation is absent. Channels without a local
  // conversation are skipped, not created.
  for (const auto& [id, rules] : st->channels) {
    auto it = state.conversations.find(id);
    if (it == state.conversations.end()) continue;
    // A channel whose details came before the log registered it, made by the one who registered
    // it: the workspace's from now on (its details could not take it in then).
    if (!it->second.team && !it->second.meta_ts.contains("team") && !rules.creator.empty() &&
        maker_of(state, id) == rules.creator && it->second.kind != ConvKind::team)
      it->second.team = team;
    // Being registered in this log is not enough: a conversation that belongs to another
    // workspace, or still to none, keeps its kind and flags.
    if (it->second.team != team) continue;
    it->second.kind = ConvKind::channel;
    it->second.archived = rules.archived;
    it->second.public_ = rules.public_;
  }
}

std::vector<AuditEntry> audit(const State& state, const std::string& team) {
  std::vector<AuditEntry> out;
  const auto& store = state.teams.log;
  if (auto it = store.logs.find(team); it != store.logs.end()) {
    const TeamLog& log = it->second;
    // Walks the chain rather than all records, so changes that lost a fork or were refused leave
    // no entry.
    for (const auto& id : log.chain) {
      auto rec = log.recs.find(id);
      if (rec == log.recs.end()) continue;
      auto b = body_of(rec->second);
      if (!b) continue;
      auto [action, detail] = op_text(b->op);
      // Workspace-wide changes are filed under the workspace id; the two channel operations
      // replace it with their channel's id.
      std::string conversation = team;
      if (const auto* c = std::get_if<Op::Channel>(&b->op.value)) conversation = c->id;
      if (const auto* c = std::get_if<Op::ChannelAdmin>(&b->op.value)) conversation = c->channel;
      out.push_back(
          AuditEntry{b->ts, author_account(*b), std::move(action), std::move(detail), conversation});
    }
  }
  if (auto it = store.audit.find(team); it != store.audit.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  // Stability matters for equal times: chained entries at 5 and 9 plus a stored one at 5 come out
  // as chained 5, stored 5, chained 9.
  std::stable_sort(out.begin(), out.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.ts < b.ts; });
  return out;
}

// Picks the highest-ranked device outside the offender's account, the lowest id breaking ties, so
// devices with the same inputs choose the same one whatever the member order. Without a state all
// count as members and the lowest id wins.
bool is_first_fixer(const LogState* st, const std::vector<std::string>& members, const std::string& offender,
                    const std::string& my_device) {
  const std::string* best = nullptr;
  int best_rank = -1;
  for (const auto& m : members) {
    const std::string account = user_id_or_empty(m);
    if (account == offender) continue;
    const int r = rank(st ? role_of(*st, account) : TeamRole::member);
    if (!best || r > best_rank || (r == best_rank && m < *best)) {
      best = &m;
      best_rank = r;
    }
  }
  // With nobody but the offender left, or an empty list, no device is chosen.
  return best && *best == my_device;
}

std::expected<void, Error> ensure_allowed(bool allowed, const std::string& refusal) {
  if (allowed) return {};
  return std::unexpected(Error::security(refusal));
}

void audit_member_changes(State& state, const std::string& conversation,
                          const std::vector<std::string>& added, const std::vector<std::string>& removed) {
  const Governed gov = team_of_conversation(state, conversation);
  // Conversations under no workspace get no entries.
  if (gov.kind == Governed::Kind::none) return;
  const std::string by = state.my_user_id();
  auto push = [&](const std::string& action, const std::string& detail) {
    state.teams.log.push_audit(gov.team, AuditEntry{now_ms(), by, action, detail, conversation});
  };
  for (const auto& a : added) push("member_added", "added " + a);
  // A leaver taken out left, as every other member's trail says of the same commit.
  const auto left = state.teams.log.left.find(conversation);
  for (const auto& a : removed)
    push("member_removed",
         left != state.teams.log.left.end() && left->second.contains(a) ? a + " left" : "removed " + a);
}
}  // namespace zolt_client::team_log
