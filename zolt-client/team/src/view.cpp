/*
 * Builds the picture of a workspace that is handed out as JSON, reading the state without changing
 * it. team_info merges two sources of channels, the workspace's directory and the channels this
 * device is in, into rows keyed by id. Where a log state exists, it decides roles and channel
 * rules; without one, the directory and open defaults stand in. The record tables at the end fix
 * the field names of the JSON form.
 */
#include "zolt_client/team/view.hpp"

#include <algorithm>

#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/checks.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team {

namespace {

bool is_default(const LogState& st, const std::string& id) {
  const auto& d = st.settings.default_channels;
  return std::find(d.begin(), d.end(), id) != d.end();
}

// Caps at the largest value; a plain cast would wrap a bigger count to a small one.
std::uint32_t count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

}  // namespace

// Without a log state there are no roles to go by, and the user counts as admin.
TeamRole my_role(const State& state, std::string_view team) {
  const LogState* st = state::state_of(state, team);
  if (!st) return TeamRole::admin;
  return team_log::role_of(*st, state.my_user_id());
}

std::optional<TeamInfo> team_info(const State& state, std::string_view team) {
  if (!is_team_group(state, team)) return std::nullopt;
  // Dereferenced without a check because is_team_group has just accepted this id.
  const ConversationInfo& ws = state.conversations.find(std::string(team))->second;
  const std::uint64_t now = now_ms();
  const std::string own = state.my_user_id();
  const LogState* log = state::state_of(state, team);
  const TeamRole role = my_role(state, team);

  std::map<std::string, ChannelView> rows;
  // The directory part: public channels the user could join. A guest gets none of these rows and
  // sees only the channels already joined.
  if (role != TeamRole::guest) {
    for (const auto& [id, e] : ws.team_dir) {
      if (!e.public_) continue;
      ChannelView row;
      if (log) {
        auto rules = log->channels.find(id);
        // With a log, a channel must be public in both places: an entry the log does not know, or
        // no longer has as public, is left out whatever the directory says.
        if (rules == log->channels.end() || !rules->second.public_) continue;
        row.archived = rules->second.archived;
        row.posting = rules->second.posting;
        row.default_ = is_default(*log, id);
        row.admin = team_log::is_channel_admin(*log, id, own);
      } else {
        row.archived = e.archived;
        row.posting = Allowed::everyone;
        row.default_ = e.default_;
        row.admin = false;
      }
      row.id = id;
      row.name = e.name;
      row.topic = e.topic;
      row.members = e.members;
      row.public_ = true;
      row.joined = false;
      auto p = state.teams.pending.find(id);
      if (p != state.teams.pending.end() && p->second.team == team) {
        // A request stamped ahead of this clock is taken as made now, so the unsigned subtraction
        // cannot wrap. The row stops being pending once pending_join_ms have passed, even if no
        // answer came.
        const std::uint64_t asked = std::min(p->second.ts, now);
        row.pending = now - asked < pending_join_ms;
      }
      rows[id] = std::move(row);
    }
  }

  std::uint32_t unread = 0;
  // The joined part comes second on purpose: its rows are written over directory rows with the
  // same id, so a joined channel appears once, with joined set and the member count of the
  // conversation itself.
  for (const ConversationInfo* ch : channels_of(state, team)) {
    ChannelView row;
    row.id = ch->id;
    row.name = ch->title;
    row.topic = ch->topic;
    row.public_ = ch->public_;
    row.archived = ch->archived;
    row.members = count(ch->members.size());
    row.joined = true;
    row.pending = false;
    if (log) {
      auto rules = log->channels.find(ch->id);
      // A joined channel the log has no rules for is open for posting to everyone.
      row.posting = rules != log->channels.end() ? rules->second.posting : Allowed::everyone;
      row.default_ = is_default(*log, ch->id);
      row.admin = team_log::is_channel_admin(*log, ch->id, own);
    } else {
      row.posting = Allowed::everyone;
      auto e = ws.team_dir.find(ch->id);
      row.default_ = e != ws.team_dir.end() && e->second.default_;
      row.admin = true;
    }
    // Adds up to a ceiling: UINT32_MAX - unread is the room left, and a count larger than that
    // sets the total to the maximum instead of wrapping.
    unread = ch->unread > UINT32_MAX - unread ? UINT32_MAX : unread + ch->unread;
    rows[ch->id] = std::move(row);
  }

  TeamInfo info;
  info.id = std::string(team);
  info.name = ws.title;
  info.topic = ws.topic;
  info.members = ws.members;
  for (auto& [_, row] : rows) info.channels.push_back(std::move(row));
  // The rows arrive in id order from the map, and the stable sort keeps that order between rows
  // that channel_row_before ranks alike, so the list does not jump between calls.
  std::stable_sort(info.channels.begin(), info.channels.end(),
                   [](const ChannelView& a, const ChannelView& b) { return channel_row_before(a, b); });
  info.created = ws.created;
  info.unread = unread;
  info.enforced = log != nullptr;
  info.role = role;
  // Without a log these fields keep their defaults; enforced tells the reader which of the two
  // cases it has.
  if (log) {
    info.roles = log->roles;
    info.settings = log->settings;
    info.banned.assign(log->bans.begin(), log->bans.end());
    info.groups = log->groups;
  }
  // Two kinds of outstanding work in one number: log entries not yet sent and removals still owed.
  // They are added at full width and capped afterwards.
  info.unsent = count(log_flows::unsent(state, team).size() + owed_removals(state, team));
  info.removing = removing(state, team);
  info.waiting = waiting_line(state, team);
  return info;
}

// The records of this area, compiled once here.
auto TeamMember::json_table() {
  using jsonrec::field;
  using M = TeamMember;
  // The return type is deduced, so the body has to stand before any use of json_table; keep each
  // table above its JSONREC_DEFINE line.
  return jsonrec::record<M>("TeamMember", field("account", &M::account), field("role", &M::role),
                            field("profile", &M::profile), field("presence", &M::presence));
}
JSONREC_DEFINE(TeamMember)
auto ChannelView::json_table() {
  using jsonrec::field;
  using C = ChannelView;
  // The names in quotes are the JSON form and differ from the members where those end in an
  // underscore, such as "public" and "default". Renaming a member is free; renaming a quoted name
  // changes what readers get.
  return jsonrec::record<C>(
      "ChannelView", field("id", &C::id), field("name", &C::name), field("topic", &C::topic),
      field("public", &C::public_), field("archived", &C::archived), field("default", &C::default_),
      field("members", &C::members), field("joined", &C::joined), field("pending", &C::pending),
      field("posting", &C::posting), field("admin", &C::admin));
}
JSONREC_DEFINE(ChannelView)
auto TeamInfo::json_table() {
  using jsonrec::field;
  using T = TeamInfo;
  return jsonrec::record<T>(
      "TeamInfo", field("id", &T::id), field("name", &T::name), field("topic", &T::topic),
      field("members", &T::members), field("channels", &T::channels), field("created", &T::created),
      field("unread", &T::unread), field("enforced", &T::enforced), field("role", &T::role),
      field("roles", &T::roles), field("settings", &T::settings), field("banned", &T::banned),
      field("groups", &T::groups), field("unsent", &T::unsent), field("removing", &T::removing),
      field("waiting", &T::waiting).or_default().skip_if_absent());
}
JSONREC_DEFINE(TeamInfo)
}  // namespace zolt_client::team
