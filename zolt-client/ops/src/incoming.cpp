/*
 * Turns a received text payload into a stored message and the events that announce it. apply_text
 * first drops what is expired or already known, then builds the message, appends it, and updates
 * thread counts, unread counters and pending receipts. Task requests pass through system_gate
 * twice: once to decide whether the request is stored, and once through explain_request_block on
 * the copy that goes into the event.
 */
#include "zolt_client/ops/incoming.hpp"

#include <algorithm>
#include <limits>

#include "zolt_client/base/text.hpp"
#include "zolt_client/files/checks.hpp"
#include "zolt_client/ops/notify.hpp"
#include "zolt_client/ops/posting.hpp"
#include "zolt_client/ops/replies.hpp"
#include "zolt_client/ops/saturate.hpp"
#include "zolt_client/payload/task_rules.hpp"
#include "zolt_client/state/helpers.hpp"

namespace zolt_client {

namespace {

// The result points into the list, so it must not be kept across a change to that list.
Message* first_with_id(Message::List& list, std::string_view id) {
  for (auto& m : list)
    if (m.id == id) return &m;
  return nullptr;
}

// An entry can be "*", the account itself, or a group: "@ops" looks up the members of "ops". A
// group that is not found simply does not match.
bool mentions_account(const State& state, std::string_view conversation,
                      const std::vector<std::string>& mentions, const std::string& own) {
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

// The order matters: a missing grant is reported before anything about keys, and one changed
// device refuses the account even if the contact is still marked verified.
SystemGate system_gate(const State& state, std::string_view account) {
  const std::string a(account);
  if (!state.ws.prefs.systems.contains(a)) return {SystemGate::Kind::not_granted, {}};
  auto c = state.contacts.find(a);
  if (c == state.contacts.end())
    return {SystemGate::Kind::refused,
            a + " is not verified on this device: compare safety numbers to answer"};
  for (const auto& [_, d] : c->second.devices)
    if (d.changed_to)
      return {SystemGate::Kind::refused,
              a + "'s keys changed: compare safety numbers and verify them again to answer"};
  if (c->second.verified) return {SystemGate::Kind::allowed, {}};
  return {SystemGate::Kind::refused, a + " is not verified on this device: compare safety numbers to answer"};
}

// Own messages and those without a request are left alone, so a reason stored when the request was
// dropped survives.
void explain_request_block(const State& state, Message& m) {
  if (m.mine || !m.request) return;
  const std::string account = user_id_or_empty(m.from);
  auto gate = system_gate(state, account);
  switch (gate.kind) {
    case SystemGate::Kind::not_granted:
      m.request_blocked = account + " is not an allowed system";
      break;
    case SystemGate::Kind::allowed:
      m.request_blocked.reset();
      break;
    case SystemGate::Kind::refused:
      m.request_blocked = std::move(gate.refusal);
      break;
  }
}

// Call this after the message is in the list. Replies can arrive before the message they answer,
// so its own count is taken from scratch: if two replies to "r" are stored first, "r" starts with
// 2.
void count_thread_reply(State& state, std::string_view conversation, std::string_view id) {
  auto it = state.messages.find(std::string(conversation));
  if (it == state.messages.end()) return;
  auto& list = it->second;
  Message* self = first_with_id(list, id);
  if (!self) return;
  if (self->thread && *self->thread != id) {
    if (Message* root = first_with_id(list, *self->thread)) root->replies = saturating_inc(root->replies);
  }
  std::size_t count = 0;
  for (const auto& m : list)
    if (m.thread && *m.thread == id && m.id != id) ++count;
  self->replies =
      static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// An empty result means the message was dropped without error; only an oversized body is an error.
std::expected<std::vector<ClientEvent>, Error> apply_text(State& state, std::string_view conversation,
                                                          std::string_view from, std::string_view sender,
                                                          payload::Text text) {
  if (text.body.size() > kMaxBodyBytes) return std::unexpected(Error::protocol("oversized message"));
  const std::uint64_t now = now_ms();
  const std::string conv_id(conversation);
  auto conv_it = state.conversations.find(conv_id);
  ConversationInfo* conv = conv_it == state.conversations.end() ? nullptr : &conv_it->second;

  std::optional<std::uint64_t> ttl;
  // A lifetime outside the range is ignored, and the conversation's own setting applies instead.
  if (text.ttl && *text.ttl >= 1 && *text.ttl <= kMaxTtlSecs)
    ttl = text.ttl;
  else if (conv)
    ttl = conv->ttl;
  std::optional<std::uint64_t> expires;
  if (ttl) {
    // Taking the earlier of the two clocks keeps a future timestamp from extending the lifetime.
    // With now 1000000, ts 950000 and a ttl of 60, it expires at 1010000; with ts 930000 it is
    // already over at 990000 and is dropped.
    expires = saturating_add(std::min(now, text.ts), saturating_mul<std::uint64_t>(*ttl, 1000));
    if (*expires <= now) return std::vector<ClientEvent>{};
  }

  auto list_it = state.messages.find(conv_id);
  // This must run before the id is moved out of `text` below.
  if (list_it != state.messages.end() && first_with_id(list_it->second, text.id))
    return std::vector<ClientEvent>{};

  const std::string own = state.my_user_id();
  Message m;
  m.id = std::move(text.id);
  m.from = std::string(from);
  m.body = std::move(text.body);
  m.ts = text.ts;
  m.mine = sender == own;
  m.ttl = ttl;
  m.expires_ms = expires;
  if (text.att) m.att = attachments::normalize(*text.att, now / 1000);
  if (text.reply) {
    ReplyRef r{std::move(text.reply->id), std::move(text.reply->from),
               ReplyRef::cut_received_preview(text.reply->preview)};
    // If the quoted message is known here, its author and preview replace what the sender claimed.
    if (auto local = reply_ref(state, conversation, r.id)) {
      r.from = std::move(local->from);
      r.preview = std::move(local->preview);
    }
    m.reply = std::move(r);
  }
  m.forwarded = text.fwd.value_or(false);
  if (text.thread && text::is_token_id(*text.thread)) {
    m.thread = std::move(text.thread);
    // A reply to a message that is itself in a thread joins that same thread, so threads do not
    // nest.
    if (const Message* root = state.message(conversation, *m.thread); root && root->thread)
      m.thread = root->thread;
  }
  // Too many mentions are discarded as a whole, but the message is kept.
  if (text.mentions.size() <= kMaxMentions) {
    m.mentions = std::move(text.mentions);
    // std::unique removes only adjacent repeats, hence the sort first.
    std::ranges::sort(m.mentions);
    m.mentions.erase(std::unique(m.mentions.begin(), m.mentions.end()), m.mentions.end());
  }
  if (!m.mine) {
    m.mentions_me = mentions_account(state, conversation, m.mentions, own) ||
                    notify::keyword_match(state.ws.prefs.keywords, m.body);
  }
  // Only a missing grant drops a well-formed request. One refused over verification is stored,
  // because verifying the contact later can lift the block.
  if (text.request) {
    auto clean = task_rules::sanitize(*text.request);
    if (!clean) {
      m.request_blocked = "a malformed task request was shown as text";
    } else if (m.mine) {
      m.request = std::move(clean);
    } else if (system_gate(state, sender).kind == SystemGate::Kind::not_granted) {
      m.request_blocked = std::string(sender) + " is not an allowed system";
    } else {
      m.request = std::move(clean);
    }
  }

  // These are copied out because `m` is moved into the list below.
  const std::string id = m.id;
  const bool mine = m.mine;
  const bool mentions_me = m.mentions_me;
  // The list is created only now, so a dropped message leaves no empty entry behind.
  auto& list = list_it != state.messages.end() ? list_it->second : state.messages[conv_id];
  list.push_back(std::move(m));
  count_thread_reply(state, conversation, id);

  if (!mine) {
    if (conv) {
      conv->unread = saturating_inc(conv->unread);
      if (mentions_me) conv->mentions = saturating_inc(conv->mentions);
    }
    auto& receipts = state.rich.receipts;
    if (receipts.settings.delivered_for(conv_id)) {
      auto& pending = receipts.pending_delivered[conv_id];
      if (pending.size() < ReceiptsState::max_pending) pending.insert(id);
    }
  }
  if (conv) conv->last_ts = std::max(conv->last_ts, now);

  // The explanation goes on a copy, so the stored message keeps no verdict that may become
  // outdated.
  Message copy = *state.message(conversation, id);
  explain_request_block(state, copy);
  std::vector<ClientEvent> events;
  std::optional<notify::Decision> decision;
  // The decision reads `copy`, so it has to be made before the event takes it over.
  if (!mine && conv)
    decision = notify::decide(state.ws.prefs, *conv, copy, own, now, notify::local_minute(now));
  events.push_back(ClientEvent{ClientEvent::Message{conv_id, std::move(copy)}});
  if (decision)
    events.push_back(
        ClientEvent{ClientEvent::Notify{conv_id, id, decision->loud, std::move(decision->reason)}});
  return events;
}

}  // namespace zolt_client
