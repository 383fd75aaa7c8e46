/*
 * Posts text messages and changes the disappearing-message timer of a conversation. Both take the
 * state lock themselves, so a caller must not already hold it. A text that fails in a retryable
 * way goes to the outbox instead of being lost, while a timer change that fails to send is simply
 * returned as an error.
 */
#include "zolt_client/attach/text.hpp"

#include <mutex>

#include "zolt_client/attach/post.hpp"
#include "zolt_client/attach/rules.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/ops/changes.hpp"
#include "zolt_client/ops/outbox.hpp"
#include "zolt_client/ops/posting.hpp"
#include "zolt_client/ops/replies.hpp"
#include "zolt_client/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"

namespace zolt_client::rich {

std::expected<Message, Error> send_text(const net::ClientHandle& session, std::string_view conversation,
                                        std::string text, std::optional<std::string> reply_to) {
  if (auto ok = check_text(text); !ok) return std::unexpected(ok.error());
  // The state with the sent message is sealed and written after the lock is released, and the
  // message is answered only once it is on disk.
  std::optional<PendingSave> later;
  // The lambda bounds the lock: it is released on return, before the pending save below is
  // written.
  auto sent = [&]() -> std::expected<Message, Error> {
    std::lock_guard lock(session.state->lock);
    State& state = session.state->state;
    std::optional<ReplyRef> reply;
    if (reply_to) reply = reply_ref(state, conversation, *reply_to);
    // Chosen before posting, so that an outbox entry carries the same id as the failed attempt.
    const std::string id = random_hex(8);
    Post post;
    post.conversation = std::string(conversation);
    post.from = session.device_id;
    // Copied, not moved, because the outbox branch still needs the text.
    post.body = text;
    post.reply = std::move(reply);
    post.id = id;
    auto posted = post_message(state, *session.client, std::move(post), &later);
    // Success and final errors go straight back; only a retryable error reaches the outbox, whose
    // own result then becomes the answer.
    if (posted || !posted.error().is_retryable()) return posted;
    return std::unexpected(outbox_add_text(state, id, std::string(conversation), std::move(text),
                                           std::move(reply_to), posted.error()));
  }();
  // A failed write is only logged, and the result of the send stands.
  if (later)
    if (auto saved = std::move(*later).write(); !saved)
      log::warn("zolt_client::rich", "rich: save: " + saved.error().to_string());
  return sent;
}

std::expected<void, Error> set_disappearing(const net::ClientHandle& session, std::string_view conversation,
                                            std::optional<std::uint64_t> timer) {
  std::lock_guard lock(session.state->lock);
  State& state = session.state->state;
  auto preset = timer_preset(timer);
  if (!preset) return std::unexpected(preset.error());
  if (auto ok = check_can_post(state, conversation); !ok) return ok;
  // One reading serves the payload, ttl_set_at and the system line, so all three agree.
  const std::uint64_t now = now_ms();
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  const crypto::Bytes bytes = Payload{payload::Settings{1, *preset, now}}.serialize();
  // Sending comes first: on failure the local timer stays as it was and no system line appears.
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

}  // namespace zolt_client::rich
