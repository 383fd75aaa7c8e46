/*
 * Answers who may post in a conversation and which workspace rules govern it. Every lookup goes
 * from the conversation to its governing workspace and then to the rules held for it. Where no
 * channel rules are found, posting is not restricted by them. check_can_post applies the full set
 * of conditions for this account, while sender_may_post looks at the rules alone and so also
 * serves changes received from others.
 */
#include "zolt_client/state_ops/posting.hpp"

#include "zolt_client/state/age.hpp"
#include "zolt_client/state/governance.hpp"

namespace zolt_client::inline state_ops {

namespace {
// The rules of the governed workspace of a channel, without copying them.
const LogState* channel_rules(const State& state, std::string_view conversation,
                              std::string* team = nullptr) {
  auto g = state::team_of_conversation(state, conversation);
  if (g.kind != state::Governed::Kind::channel) return nullptr;
  const auto* rules = state::state_of(state, g.team);
  // Moved only after the lookup above has used it, and left untouched when there are no rules.
  if (rules && team) *team = std::move(g.team);
  return rules;
}
}  // namespace

std::optional<TeamRules> team_of(const State& state, std::string_view conversation) {
  std::string team;
  const auto* rules = channel_rules(state, conversation, &team);
  if (!rules) return std::nullopt;
  return TeamRules{std::move(team), *rules};
}

std::optional<std::vector<std::string>> group_members(const State& state, std::string_view conversation,
                                                      std::string_view handle) {
  auto g = state::team_of_conversation(state, conversation);
  // Unlike channel_rules, this accepts every governed kind, not just channels.
  if (g.kind == state::Governed::Kind::none) return std::nullopt;
  const auto* rules = state::state_of(state, g.team);
  if (!rules) return std::nullopt;
  auto it = rules->groups.find(std::string(handle));
  if (it == rules->groups.end()) return std::nullopt;
  return it->second;
}

bool sender_may_post(const State& state, std::string_view conversation, const std::string& account) {
  const auto* rules = channel_rules(state, conversation);
  // Without channel rules everyone may post, which covers ungoverned conversations.
  return !rules || may_post(*rules, conversation, account);
}

std::expected<void, Error> check_can_post(const State& state, std::string_view conversation) {
  // The first failing check decides the error the user sees, so having to rejoin is reported ahead
  // of being inactive or archived.
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return std::unexpected(Error::not_found());
  if (must_rejoin(state, conversation)) return std::unexpected(Error::invalid(std::string(kMustRejoinText)));
  if (!it->second.active) return std::unexpected(Error::invalid("you are no longer in this conversation"));
  if (it->second.archived)
    return std::unexpected(Error::invalid("this conversation is archived (read-only); unarchive it to post"));
  if (!sender_may_post(state, conversation, state.my_user_id()))
    return std::unexpected(Error::security("only admins post in this announcement channel"));
  if (state.teams.log.recover.contains(std::string(conversation)))
    return std::unexpected(
        Error::invalid("this conversation is undoing an unauthorised change; try again in a moment"));
  return {};
}

}  // namespace zolt_client::inline state_ops
