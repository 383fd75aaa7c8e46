/*
 * Answers who may administer or post in a channel from a team's replayed log state, and finds
 * which team's rules govern a conversation. A caller gets a Governed from a conversation id,
 * fetches that team's rules with state_of, then asks the permission checks.
 */
#include "zolt_client/state/governance.hpp"

#include <algorithm>

namespace zolt_client::inline state {

bool is_channel_admin(const LogState& rules, std::string_view channel, const std::string& account) {
  if (is_admin_role(role_of(rules.roles, account))) return true;
  auto it = rules.channels.find(std::string(channel));
  return it != rules.channels.end() &&
         std::ranges::find(it->second.admins, account) != it->second.admins.end();
}

// A channel absent from the rules is open to all, the same as one set to everyone.
bool may_post(const LogState& rules, std::string_view channel, const std::string& account) {
  auto it = rules.channels.find(std::string(channel));
  if (it == rules.channels.end() || it->second.posting == Allowed::everyone) return true;
  return is_channel_admin(rules, channel, account);
}

// Null when the team has no log or an empty chain; otherwise the pointer borrows from state.
const LogState* state_of(const State& state, std::string_view team) {
  const auto& logs = state.teams.log.logs;
  auto it = logs.find(std::string(team));
  if (it == logs.end() || it->second.chain.empty()) return nullptr;
  return &it->second.state;
}

Governed team_of_conversation(const State& state, std::string_view conversation) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return {};
  const auto& conv = it->second;
  if (conv.kind == ConvKind::team) {
    if (state_of(state, conversation)) return {Governed::Kind::workspace, std::string(conversation), {}};
    return {};
  }
  if (!conv.team) return {};
  const auto* rules = state_of(state, *conv.team);
  // A team's conversation counts as a channel only once the team's log lists it.
  if (!rules || !rules->channels.contains(std::string(conversation))) return {};
  return {Governed::Kind::channel, *conv.team, std::string(conversation)};
}

}  // namespace zolt_client::inline state
