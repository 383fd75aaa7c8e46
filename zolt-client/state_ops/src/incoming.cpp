#include "zolt_client/state_ops/incoming.hpp"

#include <algorithm>
#include <limits>

#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/task_rules.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/notify.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"

namespace zolt_client::inline state_ops {

namespace {

Message* first_with_id(Message::List& list, std::string_view id) {
  for (auto& m : list)
    if (m.id == id) return &m;
  return nullptr;
}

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

std::expected<std::vector<ClientEvent>, Error> apply_text(const Received& in, payload::Text text) {
  const auto& [state, conversation, device, account] = in;
  if (text.body.size() > kMaxBodyBytes) return std::unexpected(Error::protocol("oversized message"));
  const std::uint64_t now = now_ms();
  const std::string conv_id(conversation);
  auto conv_it = state.conversations.find(conv_id);
  ConversationInfo* conv = conv_it == state.conversations.end() ? nullptr : &conv_it->second;

  std::optional<std::uint64_t> ttl;
  if (text.ttl && *text.ttl >= 1 && *text.ttl <= kMaxTtlSecs)
    ttl = text.ttl;
  else if (conv)
    ttl = conv->ttl;
  std::optional<std::uint64_t> expires;
  if (ttl) {
    expires = saturating_add(std::min(now, text.ts), saturating_mul<std::uint64_t>(*ttl, 1000));
    if (*expires <= now) return std::vector<ClientEvent>{};
  }

  // One walk over the stored list finds a repeated id, the message replied to, the thread root
  // and the replies that reached this device before their root. Positions, not pointers: the
  // list grows below.
  const bool threaded = text.thread && text::is_token_id(*text.thread);
  if (!threaded) text.thread.reset();
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t replied = none, root = none, replies = 0;
  auto list_it = state.messages.find(conv_id);
  if (list_it != state.messages.end()) {
    const auto& stored = list_it->second;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const Message& m = stored[i];
      if (m.id == text.id) return std::vector<ClientEvent>{};
      if (replied == none && text.reply && m.id == text.reply->id) replied = i;
      if (root == none && text.thread && m.id == *text.thread) root = i;
      if (m.thread && *m.thread == text.id) ++replies;
    }
  }
  auto& list = list_it != state.messages.end() ? list_it->second : state.messages[conv_id];

  const std::string own = state.my_user_id();
  const bool mine = account == own;
  std::optional<ReplyRef> reply;
  if (text.reply) {
    reply = ReplyRef{std::move(text.reply->id), std::move(text.reply->from),
                     ReplyRef::cut_received_preview(text.reply->preview)};
    if (replied != none) {
      const Message& quoted = list[replied];
      reply->from = user_id_or_empty(quoted.from);
      reply->preview = reply_preview(quoted);
    } else {
      // A message not on this device: who wrote it is only the sender's word, and a quote must
      // not name anyone it cannot check. The preview stays, shown as the sender's claim.
      reply->from.clear();
    }
  }
  // Threads stay one level deep: a reply to a reply joins the root's thread.
  if (root != none && list[root].thread) {
    text.thread = list[root].thread;
    root = none;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == *text.thread) {
        root = i;
        break;
      }
  }

  std::vector<std::string> mentions;
  if (text.mentions.size() <= kMaxMentions) {
    mentions = std::move(text.mentions);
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
      request_blocked = account + " is not an allowed system";
    } else {
      request = std::move(clean);
    }
  }

  // Built where it is kept, so the record is not moved into the list.
  Message& m = list.emplace_back();
  m.id = std::move(text.id);
  m.from = device;
  m.body = std::move(text.body);
  m.ts = text.ts;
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
  if (root != none && *m.thread != m.id) list[root].replies = saturating_inc(list[root].replies);
  const Message& kept = list.back();

  if (!mine) {
    if (conv) {
      conv->unread = saturating_inc(conv->unread);
      if (mentions_me) conv->mentions = saturating_inc(conv->mentions);
    }
    auto& receipts = state.rich.receipts;
    if (receipts.settings.delivered_for(conv_id)) {
      auto& pending = receipts.pending_delivered[conv_id];
      if (pending.size() < ReceiptsState::max_pending) pending.insert(kept.id);
    }
  }
  if (conv) conv->last_ts = std::max(conv->last_ts, now);

  std::vector<ClientEvent> events;
  events.reserve(2);
  auto& shown = *std::get<ClientEvent::Message>(
                     events.emplace_back(ClientEvent{ClientEvent::Message{conv_id, kept}}).value)
                     .message;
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
