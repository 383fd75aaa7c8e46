#include "zolt_client/rich_send/post.hpp"

#include <algorithm>

#include "rich_target.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state_ops/echoes.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"
#include "zolt_proto/clock.hpp"

namespace zolt_client::rich_send {
namespace {

// The first member, in the group's order, whose account has a pinned device with a changed key
// the person has not accepted yet.
std::optional<std::string> changed_member(const State& state, const MlsConversation& group) {
  for (const auto& member : group.member_keys()) {
    const std::string account = user_id_or_empty(member.identity);
    if (account.empty()) continue;
    auto contact = state.contacts.find(account);
    if (contact == state.contacts.end()) continue;
    if (key_changed(contact->second)) return account;
  }
  return std::nullopt;
}

// Renews this device's keys in the group when the last renewal is over the interval old. Never
// stops the message: a failure is logged and the next message tries again.
void refresh_keys_when_due(State& state, const net::Client& api, MlsConversation& group,
                           const std::string& conversation, std::uint64_t last_refresh) {
  const std::uint64_t now = zolt_proto::unix_now();
  const std::uint64_t elapsed = now > last_refresh ? now - last_refresh : 0;
  if (elapsed <= kRefreshInterval) return;
  // A commit of this device still waits for the server's answer: the renewal waits for it.
  if (group.has_pending_commit()) return;
  auto commit = group.self_update();
  if (!commit) {
    log::warn(kRichTarget,
              "key refresh deferred: " + Error::from_core_text(std::move(commit.error())).to_string());
    return;
  }
  if (auto sent = send_handshake(state, api, group, recipients(state, group), *commit); !sent) {
    log::warn(kRichTarget, "key refresh deferred: " + sent.error().to_string());
    return;
  }
  if (auto it = state.conversations.find(conversation); it != state.conversations.end())
    it->second.last_refresh = zolt_proto::unix_now();
}

Payload text_payload(const Message& m) {
  payload::Text t;
  t.id = m.id;
  t.ts = m.ts;
  t.body = m.body;
  t.ttl = m.ttl;
  t.reply = m.reply;
  if (m.att) t.att = attachments::clone_for_payload(*m.att);
  if (m.forwarded) t.fwd = true;
  t.thread = m.thread;
  t.mentions = m.mentions;
  t.request = m.request;
  return Payload{std::move(t)};
}

}  // namespace

Post make_post(const State& state, std::string conversation, std::string body, std::optional<std::string> id,
               const std::optional<std::string>& reply_to, const std::optional<OutRich>& rich) {
  Post post;
  if (reply_to) post.reply = reply_ref(state, conversation, *reply_to);
  post.conversation = std::move(conversation);
  post.from = state.device_id;
  post.body = std::move(body);
  post.id = std::move(id);
  if (rich) {
    post.thread = rich->thread;
    post.mentions = rich->mentions;
    post.request = rich->request;
  }
  return post;
}

std::expected<Message, Error> post_message(State& state, const net::Client& api, Post post,
                                           std::optional<PendingSave>* later) {
  if (auto ok = check_can_post(state, post.conversation); !ok) return std::unexpected(ok.error());
  auto conv = state.conversations.find(post.conversation);
  if (conv == state.conversations.end()) return std::unexpected(Error::not_found());
  const ConversationInfo info = conv->second;

  auto loaded = load_group(state, post.conversation);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MlsConversation& group = **loaded;

  if (auto account = changed_member(state, group))
    return std::unexpected(Error::key_changed(std::move(*account)));
  refresh_keys_when_due(state, api, group, post.conversation, info.last_refresh);
  // The server gave that renewal, or another request meanwhile, no answer: the message does not
  // wait out a second time limit behind it, and goes again once the server answers.
  if (net::Reach::unanswering(api.base_url()))
    return std::unexpected(Error::network("the server gives no answer"));

  Message m;
  // A text sent again keeps the time it was typed, on every device; never one ahead of now.
  const std::uint64_t now = now_ms();
  m.ts = post.ts ? std::min(*post.ts, now) : now;
  m.id = post.id ? std::move(*post.id) : random_hex(8);
  m.from = std::move(post.from);
  m.body = std::move(post.body);
  m.mine = true;
  m.ttl = info.ttl;
  m.expires_ms = expiry_ms(m.ts, m.ttl);
  m.att = std::move(post.att);
  m.reply = std::move(post.reply);
  m.forwarded = post.forwarded;
  m.thread = std::move(post.thread);
  m.mentions = std::move(post.mentions);
  m.request = std::move(post.request);

  // A text sent again under its id names its earlier sends whose outcome is not known.
  const crypto::Bytes bytes = text_payload(m).serialize();
  // In a workspace's conversation the text comes back to this device too, where the server put it.
  const bool comes_back = state_ops::texts_come_back(state, post.conversation);
  const auto await = [&](crypto::ByteView message) {
    if (comes_back) state_ops::await_copy(state, post.conversation, m.id, message);
  };
  if (auto sent = post_to_conversation(state, api, group, bytes, await, comes_back); !sent)
    return std::unexpected(std::move(sent.error()));

  // Every member device has now had a message from this device.
  state.rich.gaps.erase(post.conversation);

  // The server may drop an uploaded blob when the message itself disappears.
  if (m.att && m.att->owner && m.ttl) {
    const std::uint64_t span = *m.ttl;
    const std::uint64_t base = m.ts / 1000;
    const std::uint64_t at = saturating_add(base, span);
    if (auto set = network_wait(state, [&] { return net::set_blob_expiry(api, m.att->id, at); }); !set)
      state.rich.blob_expiries.push_back(BlobExpiry{m.att->id, at});
  }

  // Its copy may have come back while the send waited for its answer.
  if (comes_back) m.undelivered = state_ops::copy_verdict(state, post.conversation, m.id);
  const std::string sent_id = m.id;
  state.messages.append(post.conversation, std::move(m));
  count_thread_reply(state, post.conversation, sent_id);
  Message sent = *state.messages.last(post.conversation);
  if (auto it = state.conversations.find(post.conversation); it != state.conversations.end())
    it->second.last_ts = sent.ts;
  if (post.replaces_waiting) outbox_remove(state, sent.id);
  if (auto kept = state.commit_into(later); !kept)
    log::warn(kRichTarget, "rich: save: " + kept.error().to_string());
  return sent;
}

}  // namespace zolt_client::rich_send
