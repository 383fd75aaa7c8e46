/*
 * Finds the ops that end an account's elevated roles in a workspace, both for this account and for
 * members who have gone. own_role_endings returns the ops and leaves state untouched.
 * end_departed_roles compares the current members with the list stored in kSeenRecord, keeps valid
 * ops in the log through log_flows::keep and raises one Team event per changed workspace. Both
 * build on channel_admin_endings and then look at the workspace role.
 */
#include "zolt_client/team/departed.hpp"

#include <algorithm>
#include <map>

#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team {

namespace {

// Each workspace's members as this device last saw them: who is gone since.
constexpr ClientRecord<std::map<std::string, std::vector<std::string>>> kSeenRecord("team.seen_members",
                                                                                    kTeamTarget,
                                                                                    "workspace members seen");

template <class T>
Op op_of(T value) {
  Op op;
  op.value = std::move(value);
  return op;
}

bool lists(const std::vector<std::string>& list, const std::string& account) {
  return std::find(list.begin(), list.end(), account) != list.end();
}

// Gives one op with false for each channel whose admin list holds the account, in the order of
// st.channels. An admin of two out of five channels gets two ops; an account with no channel post
// gets an empty list.
std::vector<Op> channel_admin_endings(const LogState& st, const std::string& account) {
  std::vector<Op> out;
  for (const auto& [channel, rules] : st.channels)
    if (lists(rules.admins, account)) out.push_back(op_of(Op::ChannelAdmin{channel, account, false}));
  return out;
}

}  // namespace

// The result is in the order it has to be applied: channel posts, then the transfer, then the
// account's own step down to member, so an heir is named before the owner role is dropped. An
// unknown team gives an empty list.
std::vector<Op> own_role_endings(const State& state, std::string_view team) {
  const LogState* st = state::state_of(state, team);
  auto w = state.conversations.find(std::string(team));
  if (!st || w == state.conversations.end()) return {};
  const std::string own = state.my_user_id();
  std::vector<Op> ops = channel_admin_endings(*st, own);
  const TeamRole role = team_log::role_of(*st, own);
  if (role == TeamRole::owner) {
    const auto& members = w->second.members;
    // The heir is the first other owner in the order of st->roles who is not banned and is still a
    // member. The binary search relies on members being sorted.
    const auto heir = std::find_if(st->roles.begin(), st->roles.end(), [&](const auto& r) {
      return r.second == TeamRole::owner && r.first != own && !st->bans.contains(r.first) &&
             std::binary_search(members.begin(), members.end(), r.first);
    });
    // Without an heir the owner role stays as it is, and just the channel admin endings are
    // returned.
    if (heir == st->roles.end()) return ops;
    ops.push_back(op_of(Op::Transfer{heir->first}));
  }
  if (role == TeamRole::owner || role == TeamRole::admin)
    ops.push_back(op_of(Op::Role{own, TeamRole::member}));
  return ops;
}

void end_departed_roles(State& state, std::vector<ClientEvent>& events) {
  auto seen = kSeenRecord.read_or_empty(state.mls.get());
  const auto before = seen;
  const std::string own = state.my_user_id();
  for (const auto& team : team_groups(state)) {
    if (!state::state_of(state, team)) continue;
    const std::vector<std::string> members = state.conversations.at(team).members;
    // A workspace met for the first time gets an empty list here, so nobody counts as gone and
    // this pass merely records the starting members.
    auto& last = seen[team];
    std::vector<std::string> gone;
    for (const auto& a : last)
      if (!std::binary_search(members.begin(), members.end(), a) && a != own) gone.push_back(a);
    // Stored before the checks below, so this device looks at a departure once, whichever way they
    // turn out. With last {a, b, c} and members {a, c}, gone is {b}, and the next pass starts from
    // {a, c}.
    last = members;
    if (gone.empty()) continue;
    auto group = load_group(state, team);
    if (!group ||
        !team_log::is_first_fixer(state::state_of(state, team), (*group)->members(), "", state.device_id))
      continue;
    group = {};
    bool changed = false;
    for (const auto& a : gone) {
      // Fetched again for each account, because keep() takes the state as mutable and may have
      // altered it for the one before.
      const LogState* st = state::state_of(state, team);
      if (!st) break;
      std::vector<Op> ops = channel_admin_endings(*st, a);
      const TeamRole role = team_log::role_of(*st, a);
      // An owner or admin who left drops to member, or to guest when banned; other roles need no
      // op.
      if (role == TeamRole::owner || role == TeamRole::admin)
        ops.push_back(op_of(Op::Role{a, st->bans.contains(a) ? TeamRole::guest : TeamRole::member}));
      for (const auto& op : ops) {
        // The ops were built together, so each is checked against the log state as it stands after
        // the earlier ones were kept.
        const LogState* now = state::state_of(state, team);
        if (!now || team_log::validate(*now, own, op)) continue;
        // Kept here; the round's step without the lock posts it.
        if (auto kept = log_flows::keep(state, team, op); !kept)
          log::warn(kTeamTarget, "team: ending a departed member's role: " + kept.error().to_string());
        else
          changed = true;
      }
    }
    if (changed) events.push_back(ClientEvent{ClientEvent::Team{team}});
  }
  // A kept op implies that someone was gone, which makes seen differ from before, so the save
  // below also covers the kept ops.
  if (seen != before) {
    kSeenRecord.write(state.mls.get(), seen);
    if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
  }
}

}  // namespace zolt_client::team
