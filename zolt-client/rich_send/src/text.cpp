#include "zolt_client/rich_send/text.hpp"

#include <mutex>

#include "rich_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"

namespace zolt_client::rich_send {
namespace {
constexpr std::string_view kWaitsBehind = "an earlier message of this conversation is still waiting";
}  // namespace

std::expected<Message, Error> send_text(const net::ClientHandle& session, std::string_view conversation,
                                        std::string text, std::optional<std::string> reply_to) {
  if (auto ok = check_text(text); !ok) return std::unexpected(ok.error());
  // The state with the sent message is sealed and written after the lock is released, and the
  // message is answered only once it is on disk.
  std::optional<PendingSave> later;
  auto sent = [&]() -> std::expected<Message, Error> {
    std::lock_guard lock(session.state->lock);
    State& state = session.state->state;
    const std::string id = random_hex(8);
    const std::string conv(conversation);
    // A text does not overtake an earlier one of its conversation that still waits: it waits
    // behind it, and the outbox sends them in the order they were typed.
    if (outbox_waits(state, conv)) {
      if (auto ok = check_can_post(state, conv); !ok) return std::unexpected(ok.error());
      if (!outbox_keep_text(state, id, conv, std::move(text), std::move(reply_to)))
        return std::unexpected(Error::invalid("too many unsent messages"));
      if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
      return std::unexpected(Error::queued(std::string(kWaitsBehind)));
    }
    std::optional<ReplyRef> reply;
    if (reply_to) reply = reply_ref(state, conversation, *reply_to);
    // The sender's copy waits in the outbox before the message leaves the device (the send saves
    // the state before its ciphertext goes out), so a device stopped in the middle of the send
    // still has it, and sends it again under the same id (which the recipients take once). A full
    // outbox sends without that copy.
    const bool kept = outbox_keep_text(state, id, conv, text, reply_to);
    Post post;
    post.conversation = conv;
    post.from = session.device_id;
    post.body = text;
    post.reply = std::move(reply);
    post.id = id;
    post.replaces_waiting = kept;
    auto posted = post_message(state, *session.client, std::move(post), &later);
    if (posted) return posted;
    if (kept) outbox_remove(state, id);
    if (!posted.error().is_retryable()) {
      // Not sent and not to be sent again: the waiting copy the send may have saved goes.
      if (kept)
        if (auto saved = state.save(); !saved)
          log::warn(kRichTarget, "rich: save: " + saved.error().to_string());
      return posted;
    }
    return std::unexpected(
        outbox_add_text(state, id, conv, std::move(text), std::move(reply_to), posted.error()));
  }();
  if (later)
    if (auto saved = std::move(*later).write(); !saved)
      log::warn(kRichTarget, "rich: save: " + saved.error().to_string());
  return sent;
}

std::expected<void, Error> set_disappearing(const net::ClientHandle& session, std::string_view conversation,
                                            std::optional<std::uint64_t> timer) {
  std::lock_guard lock(session.state->lock);
  State& state = session.state->state;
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
