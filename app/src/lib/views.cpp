/*
 * Prepares conversations and messages from the client state for display, leaving the state itself
 * as it is.
 */
#include "app/lib/views.hpp"

#include "zolt_client/send/account.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/incoming.hpp"

namespace app {

using zolt_client::ConversationInfo;
using zolt_client::Message;
using zolt_client::State;

std::vector<ConversationInfo> conversation_list(const State& state) {
  std::vector<ConversationInfo> out = zolt_client::conversations_newest_first(state.conversations);
  for (auto& copy : out) zolt_client::check_team_link(state, copy);
  return out;
}

// A message without an expiry or timer does not expire; one whose time is exactly now already has.
bool expired_since_saved(const Message& m) {
  // The sweep's own rule: an expiry, else the sending time and timer.
  const auto up = zolt_client::Messages::time_up(m);
  return up && *up <= zolt_client::now_ms();
}

// The attachment's key is emptied, so the returned message does not carry it.
Message for_page(const State& state, Message m) {
  zolt_client::explain_request_block(state, m);
  if (m.att) m.att->key.clear();
  return m;
}

}  // namespace app
