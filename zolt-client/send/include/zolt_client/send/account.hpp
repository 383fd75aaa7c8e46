#pragma once
// What the application shell needs of the signed-in account without reaching into the client
// state: the conversation list, the kept recovery phrase and the push registration. The readers
// take the client-state lock for their run; the push requests read nothing of the state and wait
// on the network without it.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/state/backup.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

// Clears the copy's `team` unless the workspace it names is stored, active and of kind team, and
// that workspace has no established log or its log registers this conversation as a channel.
void check_team_link(const State& state, ConversationInfo& copy);

// Copies of the stored conversations, newest `last_ts` first, equal times in id order, each with
// its workspace link checked.
std::vector<ConversationInfo> conversations(const state::ClientHandle& session);
// The recovery phrase's words while this device keeps the phrase.
std::optional<std::vector<KeyText>> recovery_phrase(const state::ClientHandle& session);
[[nodiscard]] std::expected<void, Error> register_push(const state::ClientHandle& session,
                                                       std::string_view provider, std::string_view target);
[[nodiscard]] std::expected<void, Error> unregister_push(const state::ClientHandle& session);

}  // namespace zolt_client::inline send
