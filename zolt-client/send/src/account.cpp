#include "zolt_client/send/account.hpp"

#include <mutex>

#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/client.hpp"

namespace zolt_client {

std::vector<ConversationInfo> conversations(const net::ClientHandle& session) {
  std::lock_guard lock(session.state->lock);
  return conversations_newest_first(session.state->state.conversations);
}

std::optional<std::vector<KeyText>> recovery_phrase(const net::ClientHandle& session) {
  std::lock_guard lock(session.state->lock);
  const auto& phrase = session.state->state.backup.phrase;
  if (!phrase) return std::nullopt;
  return phrase->words;
}

std::expected<void, Error> register_push(const net::ClientHandle& session, std::string_view provider,
                                         std::string_view target) {
  std::lock_guard lock(session.state->lock);
  return net::push_register(*session.client,
                            net::PushRegisterBody{std::string(provider), std::string(target)});
}

std::expected<void, Error> unregister_push(const net::ClientHandle& session) {
  std::lock_guard lock(session.state->lock);
  return net::push_register(*session.client, std::nullopt);
}

}  // namespace zolt_client
