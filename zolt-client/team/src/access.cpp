#include "zolt_client/team/access.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "removing.hpp"
#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team {

namespace {

bool listed(const std::vector<std::string>& list, const std::string& account) {
  return std::find(list.begin(), list.end(), account) != list.end();
}

// A removal from a workspace group this device started, kept from before its commit is made until
// the group has it.
struct KeptRemoval {
  std::string team;
  std::string account;
  bool ban = false;  // owed by a ban: nothing is owed once the ban is lifted
  // Its commit was made (or is made now): what the removal owes once it is merged is still to do.
  bool after = false;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptRemoval>("KeptRemoval", field("team", &KeptRemoval::team),
                                        field("account", &KeptRemoval::account),
                                        field("ban", &KeptRemoval::ban).or_default(),
                                        field("after", &KeptRemoval::after).or_default().skip_if_default());
  }
  bool same(const KeptRemoval& other) const { return team == other.team && account == other.account; }
};

constexpr ClientRecord<std::vector<KeptRemoval>> kKeptRemovals("team.removing", kTeamTarget,
                                                               "removals from workspaces");
// What bans owed before every removal was kept: workspace to accounts, each owed by a ban.
constexpr ClientRecord<std::map<std::string, std::vector<std::string>>> kBansOwed("team.removals",
                                                                                  kTeamTarget,
                                                                                  "removals that bans owe");

// When this device takes people out of a group of a workspace whose removal is not its own
// command's: keyed by the conversation id, a space and the account. The device that acts, and the
// first of the others, do it at once; every other member device after a short delay by its place
// in the group, one after another, unless a commit already did. The server's one commit per epoch
// settles a race.
struct Due {
  std::uint64_t at = 0;     // unix milliseconds
  std::uint32_t tries = 0;  // failed tries so far

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Due>("Due", field("at", &Due::at), field("tries", &Due::tries).or_default());
  }
};
constexpr ClientRecord<std::map<std::string, Due>> kDue("team.removals_due", kTeamTarget, "removals due");
// The delay of the others: the second of the devices that may from the first of these on, within
// the spread, each later one a step after the one before it (at most so many steps): one after
// another, so the first commit reaches the later ones before they are due and spares them theirs,
// where all at once they would race for the epoch and all but one be refused.
constexpr std::uint64_t kDelayMs = 500;
constexpr std::uint64_t kDelayStepMs = 1000;
constexpr std::uint64_t kMaxDelaySteps = 8;
constexpr std::uint64_t kDelaySpreadMs = 500;
// Tried again by the next round after a first failure, then this long after each, doubling to the
// last; a second after a commit that lost its epoch to another's, which comes next and may have
// done it.
constexpr std::uint64_t kRetryMs = 3000;
constexpr std::uint64_t kMaxRetryMs = 60000;
constexpr std::uint64_t kConflictRetryMs = 1000;
// Looked at again this long after when this device's log records have not reached the server yet.
constexpr std::uint64_t kHeldBackMs = 2000;

std::string due_key(std::string_view conversation, std::string_view account) {
  std::string key(conversation);
  key += ' ';
  key += account;
  return key;
}

// The delay of the device at `place` among those that may (0 the first, who goes at once).
std::uint64_t delay_at(std::size_t place) {
  const std::uint64_t steps = std::min<std::uint64_t>(place > 0 ? place - 1 : 0, kMaxDelaySteps);
  return kDelayMs + steps * kDelayStepMs + random_below(kDelaySpreadMs);
}

// This device's place among the group's member devices that `may` (their count when it is not one).
std::size_t place_among(const State& state, const std::vector<std::string>& members,
                        const std::function<bool(const std::string&)>& may) {
  std::size_t place = 0;
  for (const auto& m : members) {
    if (!may(m)) continue;
    if (m == state.device_id) return place;
    ++place;
  }
  return place;
}

// The people's removal from the conversation due at once (`at_once`), or after the delay of this
// device's `place` when not due yet; the earliest time among them.
std::uint64_t note_due(State& state, const std::string& conversation, const std::vector<std::string>& people,
                       bool at_once, std::size_t place) {
  auto due = kDue.read_or_empty(state.mls.get());
  const std::uint64_t now = now_ms();
  std::uint64_t earliest = UINT64_MAX;
  bool changed = false;
  for (const auto& a : people) {
    auto [it, added] = due.try_emplace(due_key(conversation, a), Due{});
    if (added || (at_once && it->second.tries == 0 && it->second.at > now)) {
      it->second.at = at_once ? now : now + delay_at(place);
      changed = true;
    }
    earliest = std::min(earliest, it->second.at);
  }
  if (changed) kDue.write(state.mls.get(), due);
  return earliest;
}

// Nobody of the conversation (or only those not in `keep`) is due any more.
void clear_due(State& state, std::string_view conversation, const std::vector<std::string>& keep = {}) {
  if (!kDue.stored(state.mls.get())) return;
  auto due = kDue.read_or_empty(state.mls.get());
  const std::string prefix = due_key(conversation, "");
  if (std::erase_if(due, [&](const auto& e) {
        return e.first.starts_with(prefix) && !listed(keep, e.first.substr(prefix.size()));
      }) > 0)
    kDue.write(state.mls.get(), due);
}

// The people's removal from the conversation failed: tried again later (`conflict`: another
// commit took the epoch, which comes next).
void due_again(State& state, const std::string& conversation, const std::vector<std::string>& people,
               bool conflict) {
  auto due = kDue.read_or_empty(state.mls.get());
  for (const auto& a : people) {
    Due& d = due[due_key(conversation, a)];
    // The first failure goes again with the next round, the later ones further apart.
    const std::uint64_t wait = conflict       ? kConflictRetryMs
                               : d.tries == 0 ? 0
                                              : std::min(kMaxRetryMs, kRetryMs << std::min(d.tries - 1, 5u));
    d.at = now_ms() + wait;
    d.tries = d.tries == UINT32_MAX ? d.tries : d.tries + 1;
  }
  kDue.write(state.mls.get(), due);
}

// The people's removal from the conversation waits for this device's log records: looked at again
// in a little while.
void postpone_due(State& state, const std::string& conversation, const std::vector<std::string>& people) {
  auto due = kDue.read_or_empty(state.mls.get());
  for (const auto& a : people) due[due_key(conversation, a)].at = now_ms() + kHeldBackMs;
  kDue.write(state.mls.get(), due);
}

std::vector<KeptRemoval> load_kept(const State& state) {
  auto kept = kKeptRemovals.read_or_empty(state.mls.get());
  if (kBansOwed.stored(state.mls.get()))
    for (const auto& [team, accounts] : kBansOwed.read_or_empty(state.mls.get()))
      for (const auto& a : accounts) {
        KeptRemoval k{team, a, true, false};
        if (std::none_of(kept.begin(), kept.end(), [&](const KeptRemoval& o) { return o.same(k); }))
          kept.push_back(std::move(k));
      }
  return kept;
}

void store_kept(State& state, const std::vector<KeptRemoval>& kept) {
  kKeptRemovals.write(state.mls.get(), kept);
  kBansOwed.erase(state.mls.get());
}

bool kept_here(const State& state, std::string_view team, const std::string& account) {
  const auto kept = load_kept(state);
  return std::any_of(kept.begin(), kept.end(),
                     [&](const KeptRemoval& k) { return k.team == team && k.account == account; });
}

Op ban_op(const std::string& account) {
  Op op;
  op.value = Op::Ban{account, true};
  return op;
}

// The devices of the people `gone` names taken out of the conversation's group in
// one commit, on the group as it stands now (a commit of this device still waiting for its answer
// settled first, so nobody is removed twice). The accounts taken out; none when nobody was left.
std::expected<std::vector<std::string>, Error> take_out_of_group(
    State& state, const net::Client& api, const std::string& id,
    const std::function<bool(const std::string&)>& gone) {
  auto loaded = load_group(state, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MlsConversation& group = **loaded;
  if (!group.active()) return std::vector<std::string>{};
  if (group.has_pending_commit() || has_unsent_handshakes(state, group))
    if (auto resent = resend_handshakes(state, api, group); !resent)
      return std::unexpected(std::move(resent.error()));
  std::vector<std::string> devices;
  std::set<std::string> named;
  for (auto& m : group.members())
    if (std::string a = user_id_or_empty(m); gone(a)) {
      devices.push_back(std::move(m));
      named.insert(std::move(a));
    }
  if (devices.empty()) return std::vector<std::string>{};
  const std::vector<std::string> to = recipients(state, group);
  auto commit = group.remove_members(devices);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  // Audited once merged: now, or by the send that gets the kept commit through.
  if (auto sent = send_handshake(state, api, group, to, *commit, {}, CommitLines{{}, {}, true}); !sent)
    return std::unexpected(std::move(sent.error()));
  state.refresh_members(id, group);
  return std::vector<std::string>(named.begin(), named.end());
}

// The kept removals from the workspace groups, in the order kept.
void work_kept(State& state, const net::Client& api, std::vector<ClientEvent>& events) {
  const std::vector<KeptRemoval> kept = load_kept(state);
  for (const auto& k : kept) {
    // Settled meanwhile, by the command that kept it or an earlier pass.
    if (!kept_here(state, k.team, k.account)) continue;
    auto w = state.conversations.find(k.team);
    const LogState* st = state::state_of(state, k.team);
    // Nothing left to do: the workspace is gone from here, or the ban was lifted meanwhile.
    bool done = w == state.conversations.end() || !w->second.active || w->second.kind != ConvKind::team ||
                (k.ban && (!st || !st->bans.contains(k.account)));
    // The log's records reach the others before the removal they ask for: this device's records
    // the server does not hold yet go first, in the round's step without the lock.
    if (!done && !log_flows::unsent(state, k.team).empty()) continue;
    bool out_of_group = false;
    if (!done) {
      auto group = load_group(state, k.team);
      if (!group) continue;
      // A commit of this device there still waits for its answer (this removal's, or another
      // change's): the handshakes step sends it again; a later round goes on from its outcome.
      if (commit_unanswered(state, **group)) continue;
      const auto members = (*group)->members();
      out_of_group = std::none_of(members.begin(), members.end(),
                                  [&](const std::string& m) { return user_id_or_empty(m) == k.account; });
      done = out_of_group;
    }
    // The round does not wait for a sender of the workspace: a later round removes.
    ConversationTurn turn(state, k.team);
    if (!turn.take_if_free()) continue;
    bool carried = out_of_group;
    if (!done) {
      std::optional<std::string> waiting;
      auto removed = remove_from_workspace_group(state, api, k.team, {k.account}, &waiting);
      if (removed && waiting) continue;  // its commit waits for the server's answer
      carried = removed.has_value();
      if (!removed && worth_retrying(removed.error())) {
        log::warn(kTeamTarget, "team: removing " + k.account + ": " + removed.error().to_string());
        continue;
      }
      if (!removed)
        log::warn(kTeamTarget, "team: removing " + k.account + ": " + removed.error().to_string());
    } else if (out_of_group && k.after) {
      // Its commit was merged after the command that made it answered, or ended: what it owes now.
      if (auto owed = after_workspace_removal(state, api, k.team, {k.account}); !owed)
        log::warn(kTeamTarget, "team: after removing " + k.account + ": " + owed.error().to_string());
    }
    settle_removal(state, k.team, k.account);
    if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
    events.push_back(ClientEvent{ClientEvent::Team{k.team}});
    // The rest of the command's removal: every channel of the workspace this device is in, at once.
    if (carried) {
      auto more = take_out_of_channels(state, api, k.team, true);
      events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
}

// The people a ban of the workspace's log holds who are still in its group, and whose removal this
// device does not keep as its own command's: taken out by the first device of the group whose
// account may ban them at once, by every other member device after the delay, unless a commit
// already did. Anyone in the workspace may carry out a ban its log holds.
// Without `api` the removal is only noted as due.
void take_out_banned(State& state, const net::Client* api, const std::string& ws,
                     std::vector<ClientEvent>& events) {
  const LogState* st = state::state_of(state, ws);
  const std::string own = state.my_user_id();
  if (!st || st->bans.contains(own)) return clear_due(state, ws);
  std::vector<std::string> members;
  if (auto group = load_group(state, ws); group && (*group)->active()) members = (*group)->members();
  std::vector<std::string> banned;
  for (const auto& m : members)
    if (std::string a = user_id_or_empty(m);
        a != own && st->bans.contains(a) && !listed(banned, a) && !kept_here(state, ws, a))
      banned.push_back(std::move(a));
  clear_due(state, ws, banned);
  if (banned.empty()) return;
  // The first device that may ban the first of them goes at once.
  const auto first = std::find_if(members.begin(), members.end(), [&](const std::string& m) {
    const std::string a = user_id_or_empty(m);
    return !st->bans.contains(a) && !team_log::validate(*st, a, ban_op(banned.front()));
  });
  const bool at_once = first != members.end() && *first == state.device_id;
  // The others in the group's order after that one, who may carry out the ban.
  const std::size_t place = at_once ? 0 : 1 + place_among(state, members, [&](const std::string& m) {
                                            return (first == members.end() || m != *first) &&
                                                   !st->bans.contains(user_id_or_empty(m));
                                          });
  if (note_due(state, ws, banned, at_once, place) > now_ms() || !api) return;
  ConversationTurn turn(state, ws);
  if (!turn.take_if_free()) return;
  auto out = take_out_of_group(state, *api, ws, [&](const std::string& a) { return listed(banned, a); });
  if (!out) {
    log::warn(kTeamTarget, "team: removing a banned account: " + out.error().to_string());
    due_again(state, ws, banned, out.error().kind() == Error::Kind::Conflict);
    return;
  }
  clear_due(state, ws);
  if (out->empty()) return;
  audit_merged(state);
  if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
  events.push_back(ClientEvent{ClientEvent::Members{ws, state.conversations.at(ws).members}});
  events.push_back(ClientEvent{ClientEvent::Team{ws}});
}

}  // namespace

namespace {

// `k` kept, or `merge` applied to the removal kept of its account in its workspace.
template <class Merge>
void keep_or_merge(State& state, KeptRemoval k, Merge merge) {
  auto kept = load_kept(state);
  if (auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptRemoval& o) { return o.same(k); });
      it != kept.end())
    merge(*it);
  else
    kept.push_back(std::move(k));
  store_kept(state, kept);
}

}  // namespace

void keep_removal(State& state, const std::string& team, const std::string& account, bool ban) {
  keep_or_merge(state, KeptRemoval{team, account, ban, false}, [&](KeptRemoval& o) { o.ban = o.ban && ban; });
}

void owe_after_removal(State& state, const std::string& team, const std::string& account) {
  keep_or_merge(state, KeptRemoval{team, account, true, true}, [](KeptRemoval& o) { o.after = true; });
}

void settle_removal(State& state, const std::string& team, const std::string& account) {
  auto kept = load_kept(state);
  if (std::erase_if(kept, [&](const KeptRemoval& k) { return k.team == team && k.account == account; }) > 0 ||
      kBansOwed.stored(state.mls.get()))
    store_kept(state, kept);
}

std::size_t owed_removals(const State& state, std::string_view team) {
  const auto kept = load_kept(state);
  return static_cast<std::size_t>(
      std::count_if(kept.begin(), kept.end(), [&](const KeptRemoval& k) { return k.team == team; }));
}

bool departed(const State& state, std::string_view team, const std::string& account) {
  if (account.empty() || account == state.my_user_id()) return false;
  if (const LogState* st = state::state_of(state, team); st && st->bans.contains(account)) return true;
  auto w = state.conversations.find(std::string(team));
  if (w == state.conversations.end() || !w->second.active || w->second.kind != ConvKind::team) return false;
  if (std::binary_search(w->second.members.begin(), w->second.members.end(), account)) return false;
  // Taken out without the right to: the others bring them back.
  if (auto job = state.teams.log.recover.find(std::string(team));
      job != state.teams.log.recover.end() && job->second.re_add.contains(account))
    return false;
  return true;
}

std::vector<std::string> removing(const State& state, std::string_view team) {
  std::set<std::string> out;
  for (const auto& k : load_kept(state))
    if (k.team == team) out.insert(k.account);
  if (is_team_group(state, team)) {
    if (const LogState* st = state::state_of(state, team))
      for (const auto& a : state.conversations.at(std::string(team)).members)
        if (st->bans.contains(a)) out.insert(a);
    for (const ConversationInfo* c : channels_of(state, team))
      for (const auto& m : c->members)
        if (departed(state, team, m)) out.insert(m);
  }
  out.erase(state.my_user_id());
  return {out.begin(), out.end()};
}

std::optional<std::string> refused_by_workspace(const State& state, std::string_view conversation,
                                                const std::string& account) {
  const state::Governed governed = state::team_of_conversation(state, conversation);
  if (governed.kind == state::Governed::Kind::none || !departed(state, governed.team, account))
    return std::nullopt;
  const LogState* st = state::state_of(state, governed.team);
  return st && st->bans.contains(account) ? "banned from the workspace" : "no longer in the workspace";
}

namespace {

// Without `api` the removals are only noted as due.
std::vector<ClientEvent> channels_step(State& state, const net::Client* api, const std::string& team,
                                       bool at_once) {
  std::vector<ClientEvent> events;
  if (!is_team_group(state, team)) return events;
  if (const LogState* st = state::state_of(state, team); st && st->bans.contains(state.my_user_id()))
    return events;
  // The others judge a channel's removal by their logs: this device's records (a ban) reach them
  // first, in the round's step without the lock; the removals are noted as due meanwhile.
  const bool held_back = !log_flows::unsent(state, team).empty();
  std::vector<std::string> ids;
  for (const ConversationInfo* c : channels_of(state, team)) ids.push_back(c->id);
  bool changed = false;
  for (const auto& id : ids) {
    // Looked up each time: an earlier channel's send let others in.
    auto c = state.conversations.find(id);
    if (c == state.conversations.end() || !c->second.active) {
      clear_due(state, id);
      continue;
    }
    std::vector<std::string> gone;
    for (const auto& m : c->second.members)
      if (departed(state, team, m)) gone.push_back(m);
    clear_due(state, id, gone);
    if (gone.empty()) continue;
    // The first of the channel's other devices goes at once, like the device that acts; the rest
    // by their place after it.
    std::size_t place = at_once ? 0 : 1;
    if (!at_once)
      if (auto group = load_group(state, id); group && (*group)->active())
        place = place_among(state, (*group)->members(), [&](const std::string& m) {
          return !departed(state, team, user_id_or_empty(m));
        });
    if (note_due(state, id, gone, place == 0, place) > now_ms() || !api) continue;
    if (held_back) {
      postpone_due(state, id, gone);
      continue;
    }
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) continue;
    auto out =
        take_out_of_group(state, *api, id, [&](const std::string& a) { return departed(state, team, a); });
    if (!out) {
      log::warn(kTeamTarget, "team: taking someone out of a channel: " + out.error().to_string());
      due_again(state, id, gone, out.error().kind() == Error::Kind::Conflict);
      continue;
    }
    clear_due(state, id);
    if (out->empty()) continue;
    audit_merged(state);
    if (auto now = state.conversations.find(id); now != state.conversations.end())
      events.push_back(ClientEvent{ClientEvent::Members{id, now->second.members}});
    changed = true;
  }
  if (changed) {
    events.push_back(ClientEvent{ClientEvent::Team{team}});
    if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
  }
  return events;
}

}  // namespace

std::vector<ClientEvent> take_out_of_channels(State& state, const net::Client& api, const std::string& team,
                                              bool at_once) {
  return channels_step(state, &api, team, at_once);
}

void note_removals(State& state) {
  std::vector<ClientEvent> none;
  for (const auto& team : team_groups(state)) {
    take_out_banned(state, nullptr, team, none);
    (void)channels_step(state, nullptr, team, false);
  }
}

std::vector<ClientEvent> work_removals(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  work_kept(state, api, events);
  std::set<std::string> groups;
  for (const auto& team : team_groups(state)) {
    groups.insert(team);
    for (const ConversationInfo* c : channels_of(state, team)) groups.insert(c->id);
    take_out_banned(state, &api, team, events);
    auto more = channels_step(state, &api, team, false);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Due in a group this device no longer holds as a workspace's: nothing to do there.
  if (kDue.stored(state.mls.get())) {
    auto due = kDue.read_or_empty(state.mls.get());
    if (std::erase_if(
            due, [&](const auto& e) { return !groups.contains(e.first.substr(0, e.first.find(' '))); }) > 0)
      kDue.write(state.mls.get(), due);
  }
  return events;
}

std::optional<std::uint64_t> next_removal_due(const State& state) {
  std::optional<std::uint64_t> next;
  for (const auto& [_, d] : kDue.read_or_empty(state.mls.get())) next = std::min(next.value_or(d.at), d.at);
  return next;
}

bool removals_kept(const State& state) {
  return !load_kept(state).empty();
}

}  // namespace zolt_client::team
