/*
 * Gives a client session its conversation list, its recovery phrase and its push registration. The
 * two reads hold the state lock and return copies, so the caller needs no lock afterwards; team
 * links are checked on the listed copies, leaving the stored records as they were. The push calls
 * go to the server without the lock.
 */
#include "zolt_client/send/account.hpp"

#include <mutex>

#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"

namespace zolt_client::inline send {

// A link to a workspace that is missing, inactive or not of kind team is cleared. Where no log
// state is found for the workspace, the channel list cannot be consulted and the link stays.
void check_team_link(const State& state, ConversationInfo& copy) {
  if (!copy.team) return;
  auto ws = state.conversations.find(*copy.team);
  bool holds = ws != state.conversations.end() && ws->second.active && ws->second.kind == ConvKind::team;
  if (holds)
    if (const LogState* rules = state::state_of(state, *copy.team))
      // The workspace's own group may name itself; its log lists only the channels.
      holds = copy.id == *copy.team || rules->channels.contains(copy.id);
  if (!holds) copy.team.reset();
}

std::vector<ConversationInfo> conversations(const state::ClientHandle& session) {
  std::lock_guard lock(session.state->lock);
  const State& state = session.state->state;
  std::vector<ConversationInfo> list = conversations_newest_first(state.conversations);
  for (auto& c : list) check_team_link(state, c);
  return list;
}

std::optional<std::vector<KeyText>> recovery_phrase(const state::ClientHandle& session) {
  std::lock_guard lock(session.state->lock);
  const auto& phrase = session.state->state.backup.phrase;
  if (!phrase) return std::nullopt;
  return phrase->words;
}

std::expected<void, Error> register_push(const state::ClientHandle& session, std::string_view provider,
                                         std::string_view target) {
  // The registration reads nothing of the state: the request waits without the lock.
  return net::push_register(*session.client,
                            net::PushRegisterBody{std::string(provider), std::string(target)});
}

std::expected<void, Error> unregister_push(const state::ClientHandle& session) {
  // The same call with no body withdraws the registration.
  return net::push_register(*session.client, std::nullopt);
}

}  // namespace zolt_client::inline send
