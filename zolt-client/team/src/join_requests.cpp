/*
 * Keeps both sides of asking to join a workspace: requests that members forward into the
 * workspace's conversation, and the replies to this account's own requests. A forward lands in
 * `asks.pending` under the conversation id and then the asker; a reply settles an entry of
 * `asks.mine`. Both handlers return no events for a message they ignore. `tidy` clears or settles
 * what the stored conversations have already decided.
 */
#include "zolt_client/team/join_requests.hpp"

#include <algorithm>

#include "zolt_client/base/text.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team::team_asks {

namespace {

const ConversationInfo* stored(const State& state, std::string_view id) {
  auto it = state.conversations.find(std::string(id));
  return it == state.conversations.end() ? nullptr : &it->second;
}

bool has_member(const ConversationInfo& c, std::string_view account) {
  return std::find(c.members.begin(), c.members.end(), account) != c.members.end();
}

}  // namespace

std::optional<std::string> direct_peer(const State& state, std::string_view conversation) {
  const ConversationInfo* c = stored(state, conversation);
  if (!c || !c->active || c->kind != ConvKind::direct || c->members.size() != 2) return std::nullopt;
  const std::string own = state.my_user_id();
  if (c->members[0] == own) {
    // A conversation listing this account twice has no other side to name.
    if (c->members[1] == own) return std::nullopt;
    return c->members[1];
  }
  return c->members[0];
}

bool is_first_device(const std::vector<std::string>& members, std::string_view account,
                     std::string_view device) {
  // The first entry of the account decides: with two of its devices listed, only the earlier one
  // gets true, so one device can act for the account.
  for (const auto& m : members)
    if (user_id_or_empty(m) == account) return m == device;
  return false;
}

std::vector<ClientEvent> receive_forward(const Received& in, std::string_view asker, std::string_view note,
                                         std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  const ConversationInfo* c = stored(state, conversation);
  if (!c || !c->active || c->kind != ConvKind::team || !has_member(*c, account)) return {};
  if (has_member(*c, asker)) return {};
  // The asker is the key below and is compared as text with members and bans, so a spelling that
  // is not already normal is refused.
  if (auto normal = team_log::normalize_account(asker); !normal || *normal != asker) return {};
  if (!team_log::fits_one_line(note, max_note_chars)) return {};
  if (const LogState* st = state::state_of(state, conversation); st && st->bans.contains(std::string(asker)))
    return {};
  auto& requests = state.teams.asks.pending[std::string(conversation)];
  // A full list still takes a repeat from an asker it holds, which replaces the note, forwarder
  // and time; only new askers are turned away.
  if (!requests.contains(std::string(asker)) && requests.size() >= AskStore::max_pending) return {};
  // A time ahead of this device's clock is cut to now: 500 claimed at 400 is kept as 400.
  requests[std::string(asker)] =
      JoinRequest{std::string(asker), std::string(note), account, std::min(now_ms(), ts)};
  return {ClientEvent{event::Team{std::string(conversation)}}};
}

std::vector<ClientEvent> receive_reply(const Received& in, std::string_view team, std::string_view name,
                                       bool approved) {
  const auto& [state, conversation, device, account] = in;
  const auto peer = direct_peer(state, conversation);
  if (!peer || *peer != account) return {};
  auto& mine = state.teams.asks.mine;
  // Only a pending request sent through this same conversation matches, so a second reply cannot
  // change the first answer.
  auto it = std::find_if(mine.begin(), mine.end(), [&](const MyJoinRequest& r) {
    return r.team == team && r.via == conversation && r.state == JoinState::pending;
  });
  if (it == mine.end()) return {};
  it->state = approved ? JoinState::approved : JoinState::denied;
  // The name comes from the replier, so it is stripped and capped before it is stored and shown.
  it->name = text::strip_control_chars(name, max_name_chars);
  const std::string shown = it->name.empty() ? std::string("the workspace") : it->name;
  push_system_line(
      state, conversation,
      account + ": your request to join " + shown + " was " + (approved ? "approved" : "declined"), now_ms());
  return {ClientEvent{event::Settings{std::string(conversation)}}};
}

void tidy(State& state) {
  auto& pending = state.teams.asks.pending;
  for (auto it = pending.begin(); it != pending.end();) {
    const ConversationInfo* c = stored(state, it->first);
    if (c) std::erase_if(it->second, [&](const auto& entry) { return has_member(*c, entry.first); });
    // `erase` gives the next entry, so the iterator advances only when nothing was erased.
    if (!c || !c->active || it->second.empty())
      it = pending.erase(it);
    else
      ++it;
  }
  // Being active in the workspace counts as approval even if no reply came; denied requests stay
  // denied.
  for (auto& r : state.teams.asks.mine)
    if (r.state == JoinState::pending)
      if (const ConversationInfo* c = stored(state, r.team); c && c->active) r.state = JoinState::approved;
}

}  // namespace zolt_client::team::team_asks
