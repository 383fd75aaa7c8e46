#pragma once
// The text send of the page and the disappearing-message timer. Both take the client-state lock;
// the text send releases it at its network waits and while an earlier sender of its conversation
// finishes, and keeps the typed text on disk before either.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/rich/outbox.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/outbox.hpp"

namespace zolt_client::rich_send {

// A typed text on its way out: kept in the outbox and on disk, held by its send (the outbox
// worker leaves it alone), with its place among the conversation's senders.
struct Typed {
  std::string id;
  std::string conversation;
  std::string text;
  std::optional<std::string> reply_to;
  std::optional<OutRich> rich;
  bool kept = false;  // false only when the outbox was full: it is sent without a copy
  std::unique_ptr<ConversationTurn> turn;
  OutboxClaim claim;  // given up before the turn, so the next sender sees it if it still waits
};

// Keeps a typed text that may be posted to the conversation: in the outbox and saved, before
// anything can wait. The caller holds the client-state lock. A refusal of the posting rules, or
// the save's failure, keeps nothing.
std::expected<Typed, Error> keep_typed(State& state, std::string conversation, std::string text,
                                       std::optional<std::string> reply_to, std::optional<OutRich> rich = {});

// Sends a kept text once its turn is held (`typed.turn->wait()`), the lock held and released at
// its network waits: queued behind an earlier message of its conversation that still waits, else
// posted under its id. A retryable failure keeps it queued in its place and answers Queued; any
// other failure drops the copy. With `later` the final save is left for the caller to write.
std::expected<Message, Error> send_typed(State& state, const net::Client& api, Typed& typed,
                                         std::optional<PendingSave>* later);

// Sends a text of 1 to 16384 bytes (not only white space), optionally replying to a stored
// message (an unknown one is left out). A retryable failure keeps the text in the outbox under
// the id it was meant to have and answers Queued; other failures queue nothing.
// `kept`, when given, is told once the text is on disk.
std::expected<Message, Error> send_text(const state::ClientHandle& session, std::string_view conversation,
                                        std::string text, std::optional<std::string> reply_to,
                                        const std::function<void()>& kept = {});

// Sets the conversation's timer to a preset (0 or none is off): tells every member device, then
// stores it with a system line. Nothing changes when the settings payload cannot be sent.
std::expected<void, Error> set_disappearing(const state::ClientHandle& session, std::string_view conversation,
                                            std::optional<std::uint64_t> timer);

}  // namespace zolt_client::rich_send
