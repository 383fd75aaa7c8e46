/*
 * Turns a received text into a stored message plus the events that show it and may alert the user.
 * apply_text bounds the sender's fields, resolves the reply and thread against what this device
 * holds, appends the message, then updates counters and pending receipts. system_gate decides
 * whether an account's task requests can be answered: apply_text drops the request of an account
 * without a grant, and explain_request_block puts the current reason on a message.
 * count_thread_reply does the thread counting for a message that is already stored.
 */
#include "zolt_client/state_ops/incoming.hpp"

#include <algorithm>
#include <limits>

#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/task_rules.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/notify.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"

namespace zolt_client::inline state_ops {

namespace {

bool mentions_account(const State& state, std::string_view conversation,
                      const std::vector<std::string>& mentions, const std::string& own) {
  // An entry is "*" for everybody, an account id, or "@" and a group name, which is looked up
  // without its "@". A group with no member list matches nobody.
  for (const auto& e : mentions) {
    if (e == "*" || e == own) return true;
    if (!e.empty() && e.front() == '@') {
      auto members = group_members(state, conversation, std::string_view(e).substr(1));
      if (members && std::ranges::find(*members, own) != members->end()) return true;
    }
  }
  return false;
}

}  // namespace

// The grant is checked first, so an account without one gets not_granted whatever its keys look
// like. Only granted accounts can be refused for missing verification or changed keys.
SystemGate system_gate(const State& state, std::string_view account) {
  const std::string a(account);
  if (!state.ws.prefs.systems.contains(a)) return {SystemGate::Kind::not_granted, {}};
  auto c = state.contacts.find(a);
  if (c == state.contacts.end())
    return {SystemGate::Kind::refused,
            a + " is not verified on this device: compare safety numbers to answer"};
  // Looked at before the verified flag: a pending key change on a single device refuses the
  // account even when the contact is marked verified.
  for (const auto& [_, d] : c->second.devices)
    if (d.changed_to)
      return {SystemGate::Kind::refused,
              a + "'s keys changed: compare safety numbers and verify them again to answer"};
  if (c->second.verified) return {SystemGate::Kind::allowed, {}};
  return {SystemGate::Kind::refused, a + " is not verified on this device: compare safety numbers to answer"};
}

void explain_request_block(const State& state, Message& m) {
  if (m.mine || !m.request) return;
  const std::string account = user_id_or_empty(m.from);
  auto gate = system_gate(state, account);
  switch (gate.kind) {
    case SystemGate::Kind::not_granted:
      m.request_blocked = account + " is not an allowed system";
      break;
    case SystemGate::Kind::allowed:
      // Clears a reason left from an earlier call, so running this again after the account is
      // verified unblocks the request.
      m.request_blocked.reset();
      break;
    case SystemGate::Kind::refused:
      m.request_blocked = std::move(gate.refusal);
      break;
  }
}

// Expects the message to be in the store already, and to be called once for it: the root's counter
// goes up by one on each call, while the message's own count is recomputed from the stored thread.
void count_thread_reply(State& state, std::string_view conversation, std::string_view id) {
  const auto self = state.messages.find(conversation, id);
  if (!self) return;
  if (self->thread && *self->thread != id)
    state.messages.update(conversation, *self->thread,
                          [](Message& root) { root.replies = saturating_inc(root.replies); });
  const std::size_t count = state.messages.thread_size(conversation, id);
  // Clamped before the narrowing cast, which would otherwise wrap a huge count to a small one.
  const auto replies =
      static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  state.messages.update(conversation, id, [&](Message& m) { m.replies = replies; });
}

// Each early return comes before the first write to state, so a dropped text leaves no trace in
// the counters or the store. Only an oversized body is an error; expired and repeated texts give
// an empty event list.
std::expected<std::vector<ClientEvent>, Error> apply_text(const Received& in, payload::Text text) {
  const auto& [state, conversation, device, account] = in;
  if (text.body.size() > kMaxBodyBytes) return std::unexpected(Error::protocol("oversized message"));
  const std::uint64_t now = now_ms();
  const std::string conv_id(conversation);
  auto conv_it = state.conversations.find(conv_id);
  ConversationInfo* conv = conv_it == state.conversations.end() ? nullptr : &conv_it->second;

  // Kept from the sender's clock when it can be the message's time (base/stamps.hpp).
  const std::uint64_t ts = message_stamp(text.ts, conv ? conv->created : 0, now);

  std::optional<std::uint64_t> ttl;
  // The sender's lifetime counts only when it is in range. Zero or too large a value falls back to
  // the conversation's setting, and with no conversation the text does not expire.
  if (text.ttl && *text.ttl >= 1 && *text.ttl <= kMaxTtlSecs)
    ttl = text.ttl;
  else if (conv)
    ttl = conv->ttl;
  std::optional<std::uint64_t> expires;
  if (ttl) {
    // Counted from the earlier of the two clocks, so a stamp ahead of ours cannot lengthen the
    // life. With a ttl of 60 and now at 500000, a stamp of 600000 expires at 560000, while a stamp
    // of 400000 gives 460000, already past, and the text is dropped.
    expires = saturating_add(std::min(now, ts), saturating_mul<std::uint64_t>(*ttl, 1000));
    if (*expires <= now) return std::vector<ClientEvent>{};
  }

  // A repeated id, the message replied to, the thread root and the replies that reached this
  // device before their root, each looked up by id.
  const bool threaded = text.thread && text::is_token_id(*text.thread);
  // A malformed thread id costs the text its thread, not its delivery.
  if (!threaded) text.thread.reset();
  if (state.messages.contains(conv_id, text.id)) return std::vector<ClientEvent>{};
  std::optional<Message> replied, root;
  if (text.reply) replied = state.messages.find(conv_id, text.reply->id);
  if (text.thread) root = state.messages.find(conv_id, *text.thread);
  // Taken before the append, so it counts only replies that arrived ahead of this message.
  const std::size_t replies = state.messages.thread_size(conv_id, text.id);

  const std::string own = state.my_user_id();
  const bool mine = account == own;
  std::optional<ReplyRef> reply;
  if (text.reply) {
    reply = ReplyRef{std::move(text.reply->id), std::move(text.reply->from),
                     ReplyRef::cut_received_preview(text.reply->preview)};
    // When the quoted message is here, its stored author and preview replace what the sender wrote
    // about it.
    if (replied) {
      const Message& quoted = *replied;
      reply->from = user_id_or_empty(quoted.from);
      reply->preview = reply_preview(quoted);
    } else {
      // A message not on this device: who wrote it is only the sender's word, and a quote must
      // not name anyone it cannot check. The preview stays, shown as the sender's claim.
      reply->from.clear();
    }
  }
  // Threads stay one level deep: a reply to a reply joins the root's thread.
  if (root && root->thread) {
    // If C names B and B belongs to A's thread, C is filed under A. When A is not stored, root
    // ends up empty and no counter is raised; A picks up C through thread_size when it arrives.
    text.thread = root->thread;
    root = state.messages.find(conv_id, *text.thread);
  }

  std::vector<std::string> mentions;
  // An overlong list is dropped whole, not cut, though a keyword in the body can still set
  // mentions_me.
  if (text.mentions.size() <= kMaxMentions) {
    mentions = std::move(text.mentions);
    // Sorted first because std::unique removes only neighbouring duplicates.
    std::ranges::sort(mentions);
    mentions.erase(std::unique(mentions.begin(), mentions.end()), mentions.end());
  }
  const bool mentions_me = !mine && (mentions_account(state, conversation, mentions, own) ||
                                     notify::keyword_match(state.ws.prefs.keywords, text.body));
  std::optional<TaskRequest> request;
  std::optional<std::string> request_blocked;
  if (text.request) {
    auto clean = task_rules::sanitize(*text.request);
    if (!clean) {
      request_blocked = "a malformed task request was shown as text";
    } else if (!mine && system_gate(state, account).kind == SystemGate::Kind::not_granted) {
      // Only a missing grant strips the request. An account refused over its keys keeps it, since
      // verifying the contact later can make it answerable.
      request_blocked = account + " is not an allowed system";
    } else {
      request = std::move(clean);
    }
  }

  Message m;
  m.id = std::move(text.id);
  m.from = device;
  m.body = std::move(text.body);
  m.ts = ts;
  m.mine = mine;
  m.ttl = ttl;
  m.expires_ms = expires;
  if (text.att) m.att = attachments::normalize(*text.att, now / 1000);
  m.reply = std::move(reply);
  m.forwarded = text.fwd.value_or(false);
  m.thread = std::move(text.thread);
  m.mentions = std::move(mentions);
  m.mentions_me = mentions_me;
  m.request = std::move(request);
  m.request_blocked = std::move(request_blocked);
  m.replies =
      static_cast<std::uint32_t>(std::min<std::size_t>(replies, std::numeric_limits<std::uint32_t>::max()));
  // root is found only through a thread id, so m.thread is set whenever root is. A message naming
  // itself as its thread does not count as its own reply.
  const bool counts_in_root = root && *m.thread != m.id;
  state.messages.append(conv_id, m);
  if (counts_in_root)
    state.messages.update(conv_id, root->id, [](Message& r) { r.replies = saturating_inc(r.replies); });
  const Message& kept = m;

  if (!mine) {
    if (conv) {
      conv->unread = saturating_inc(conv->unread);
      if (mentions_me) conv->mentions = saturating_inc(conv->mentions);
    }
    auto& receipts = state.rich.receipts;
    if (receipts.settings.delivered_for(conv_id)) {
      auto& pending = receipts.pending_delivered[conv_id];
      // Once the set is full, further ids are not queued; those already waiting stay.
      if (pending.size() < ReceiptsState::max_pending) pending.insert(kept.id);
    }
  }
  // Uses this device's clock, not the sender's stamp, and never moves backwards.
  if (conv) conv->last_ts = std::max(conv->last_ts, now);

  std::vector<ClientEvent> events;
  // Room for both events up front, so adding the alert does not move the first one while shown
  // refers to it.
  events.reserve(2);
  auto& shown = *std::get<ClientEvent::Message>(
                     events.emplace_back(ClientEvent{ClientEvent::Message{conv_id, kept}}).value)
                     .message;
  // Runs after the append, so the reason goes out with the event and is not written to the stored
  // message.
  explain_request_block(state, shown);
  if (!mine && conv) {
    const auto minute = state.ws.prefs.dnd ? notify::local_minute(now) : std::uint16_t{0};
    if (auto decision = notify::decide(state.ws.prefs, *conv, shown, own, now, minute))
      events.push_back(
          ClientEvent{ClientEvent::Notify{conv_id, shown.id, decision->loud, std::move(decision->reason)}});
  }
  return events;
}

}  // namespace zolt_client::inline state_ops
