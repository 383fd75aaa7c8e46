#include "zolt_client/rich_send/text.hpp"

#include <mutex>
#include <utility>

#include "rich_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"

namespace zolt_client::rich_send {
namespace {
constexpr std::string_view kWaitsBehind = "an earlier message of this conversation is still waiting";
constexpr std::string_view kNoAnswer = "the server gives no answer";
}  // namespace

std::expected<Typed, Error> keep_typed(State& state, std::string conversation, std::string text,
                                       std::optional<std::string> reply_to, std::optional<OutRich> rich) {
  if (auto ok = check_can_post(state, conversation); !ok) return std::unexpected(ok.error());
  std::string id = random_hex(8);
  // The sender's copy waits in the outbox before anything can wait, so a device stopped at any
  // point still has the text and sends it again under the same id (which the recipients take
  // once). A full outbox sends without that copy. Committed here and flushed before any wait,
  // without the lock.
  const bool kept = outbox_keep_text(state, id, conversation, text, reply_to, rich);
  std::optional<PendingSave> copy;
  if (kept) {
    auto taken = state.snapshot();
    if (!taken) {
      outbox_remove(state, id);
      return std::unexpected(std::move(taken.error()));
    }
    copy.emplace(std::move(*taken));
  }
  Typed typed{id,
              conversation,
              std::move(text),
              std::move(reply_to),
              std::move(rich),
              kept,
              std::move(copy),
              std::make_unique<ConversationTurn>(state, conversation),
              OutboxClaim(state.device_id, id)};
  return typed;
}

namespace {

// The copy on disk now, the lock released meanwhile where the operation allows it.
std::expected<void, Error> flush_copy(State& state, Typed& typed) {
  if (!typed.copy) return {};
  PendingSave copy = std::move(*typed.copy);
  typed.copy.reset();
  LockReleased released(state);
  return std::move(copy).write();
}

// Whether the post's own flush, right before its payload leaves, is the first wait after the
// turn: nothing of the conversation goes first (an earlier message, a kept handshake).
bool posts_first(const State& state, const Typed& typed) {
  return !outbox_waits(state, typed.conversation) && !has_unsent_handshakes(state, typed.conversation);
}

}  // namespace

std::expected<void, Error> take_turn(State& state, Typed& typed) {
  const bool free = typed.turn->take_if_free();
  if (free && posts_first(state, typed)) return {};
  if (auto flushed = flush_copy(state, typed); !flushed) {
    // Nothing was sent: the copy waits in the outbox to be sent again.
    Error queued = outbox_queue_kept(state, typed.id, flushed.error());
    return std::unexpected(queued.kind() == Error::Kind::NotFound ? std::move(flushed.error())
                                                                  : std::move(queued));
  }
  if (!free) typed.turn->wait();
  return {};
}

namespace {

std::expected<Message, Error> post_typed(State& state, const net::Client& api, Typed& typed,
                                         std::optional<PendingSave>* later) {
  // A text does not overtake an earlier one of its conversation that still waits (kept after a
  // failure, or failing meanwhile): it waits behind it, and the outbox sends them in the order
  // they were typed.
  if (outbox_waits(state, typed.conversation)) {
    if (!typed.kept) return std::unexpected(Error::invalid("too many unsent messages"));
    return std::unexpected(Error::queued(std::string(kWaitsBehind)));
  }
  // While the server gives no answer the text is not tried (it would wait out its time limit
  // first, beside the wait for its turn): it waits, and the outbox sends it as soon as the server
  // answers again.
  if (typed.kept && net::Reach::unanswering(api.base_url()))
    return std::unexpected(outbox_queue_kept(state, typed.id, Error::network(std::string(kNoAnswer))));
  Post post = make_post(state, typed.conversation, typed.text, typed.id, typed.reply_to, typed.rich);
  for (const auto& item : state.rich.outbox)
    if (item.id == typed.id && item.created) post.ts = item.created;
  post.replaces_waiting = typed.kept;
  auto posted = post_message(state, api, std::move(post), later);
  if (posted) return posted;
  // A commit or a flush that failed sent nothing, and a reply that could not be read may have
  // come after the server took it: the copy is sent again (under its id, which the others take
  // once).
  const bool kept_back = typed.kept && posted.error().kind() == Error::Kind::Storage;
  const bool unknown = posted.error().kind() == Error::Kind::Protocol;
  if (!posted.error().is_retryable() && !kept_back && !unknown) {
    // Refused for good: the copy stays with the refusal, never sent again by itself, until the
    // person retries, edits or deletes it; nothing the person wrote disappears.
    if (typed.kept) {
      outbox_refused(state, typed.id, posted.error());
      if (auto saved = state.save(); !saved)
        log::warn(kRichTarget, "rich: save: " + saved.error().to_string());
    }
    return posted;
  }
  if (typed.kept) {
    Error queued = outbox_queue_kept(state, typed.id, posted.error());
    if (queued.kind() != Error::Kind::NotFound) return std::unexpected(std::move(queued));
  }
  if (typed.rich)
    return std::unexpected(outbox_add_rich(state, typed.id, typed.conversation, typed.text, typed.reply_to,
                                           *typed.rich, posted.error()));
  return std::unexpected(
      outbox_add_text(state, typed.id, typed.conversation, typed.text, typed.reply_to, posted.error()));
}

}  // namespace

std::expected<Message, Error> send_typed(State& state, const net::Client& api, Typed& typed,
                                         std::optional<PendingSave>* later) {
  auto sent = post_typed(state, api, typed, later);
  // The copy is on disk before the answer: a later save written then takes it with it.
  if (typed.copy) {
    if (later && !*later)
      later->emplace(std::move(*typed.copy));
    else if (!later)
      if (auto written = std::move(*typed.copy).write(); !written)
        log::warn(kRichTarget, "rich: save: " + written.error().to_string());
    typed.copy.reset();
  }
  return sent;
}

std::expected<void, Error> set_disappearing(const state::ClientHandle& session, std::string_view conversation,
                                            std::optional<std::uint64_t> timer) {
  std::lock_guard lock(session.state->lock);
  State& state = session.state->state;
  // The settings payload leaves without the lock, in the conversation's turn; what it changes is
  // recorded once it went out.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, std::string(conversation));
  turn.wait();
  auto preset = timer_preset(timer);
  if (!preset) return std::unexpected(preset.error());
  if (auto ok = check_can_post(state, conversation); !ok) return ok;
  const std::uint64_t now = now_ms();
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  const crypto::Bytes bytes = Payload{payload::Settings{1, *preset, now}}.serialize();
  if (auto sent = post_to_conversation(state, *session.client, **group, bytes); !sent) return sent;
  const std::string id(conversation);
  if (auto it = state.conversations.find(id); it != state.conversations.end()) {
    it->second.ttl = *preset;
    it->second.ttl_set_at = now;
    state.rich.ttl_announced.erase(id);
  }
  push_system_line(state, conversation, "You set disappearing messages to " + duration_text(*preset), now);
  return state.save();
}

}  // namespace zolt_client::rich_send
