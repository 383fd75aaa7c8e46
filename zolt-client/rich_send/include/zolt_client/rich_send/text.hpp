#pragma once
// The steps of a typed text's send, which the outbox's `send_text` takes under the client-state
// lock (the typed text kept on disk before any network wait or earlier sender, the lock released
// at both), and the disappearing-message timer, which takes the lock itself.

#include <cstdint>
#include <expected>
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

// A typed text on its way out: kept in the outbox, held by its send (the outbox worker leaves it
// alone), with its place among the conversation's senders.
struct Typed {
  std::string id;
  std::string conversation;
  std::string text;
  std::optional<std::string> reply_to;
  std::optional<OutRich> rich;
  bool kept = false;  // false only when the outbox was full: it is sent without a copy
  // The copy's commit while it is not known to be on disk yet: it is flushed before anything
  // waits, by `take_turn` or by the post's own flush before the payload leaves.
  std::optional<PendingSave> copy;
  std::unique_ptr<ConversationTurn> turn;
  OutboxClaim claim;  // given up before the turn, so the next sender sees it if it still waits
};

// Keeps a typed text that may be posted to the conversation: in the outbox and committed, before
// anything can wait (`take_turn` has it on disk before any wait). The caller holds the
// client-state lock. A refusal of the posting rules, or the commit's failure, keeps nothing.
[[nodiscard]] std::expected<Typed, Error> keep_typed(State& state, std::string conversation, std::string text,
                                                     std::optional<std::string> reply_to,
                                                     std::optional<OutRich> rich = {});

// Takes the kept text's turn in its conversation, its copy on disk before anything waits: flushed
// with the lock released (where the operation allows it) before the turn is waited for when an
// earlier sender holds it, or when something may wait before the post's own flush (an earlier
// message or a kept handshake of the conversation to send first); else that one flush, right
// before the payload leaves, takes the copy with it. A flush that fails sends nothing and answers
// its error: the copy stays in the outbox and is sent again.
[[nodiscard]] std::expected<void, Error> take_turn(State& state, Typed& typed);

// Sends a kept text once its turn is held (`take_turn`), the lock held and released at its
// network waits: queued behind an earlier message of its conversation that still waits, else
// posted under its id. A retryable failure, or a commit or flush that failed before anything
// left, keeps it queued in its place and answers Queued (or the failure to keep that); any other
// failure is a refusal for good, answered as it is, and the copy stays failed with it for the
// person to retry, edit or delete. With `later` the final save is left for the caller to write
// (the copy's commit when nothing later was taken).
[[nodiscard]] std::expected<Message, Error> send_typed(State& state, const net::Client& api, Typed& typed,
                                                       std::optional<PendingSave>* later);

// Sets the conversation's timer to a preset (0 or none is off): tells every member device, then
// stores it with a system line. Nothing changes when the settings payload cannot be sent.
[[nodiscard]] std::expected<void, Error> set_disappearing(const state::ClientHandle& session,
                                                          std::string_view conversation,
                                                          std::optional<std::uint64_t> timer);

}  // namespace zolt_client::rich_send
