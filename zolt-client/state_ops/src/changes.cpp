/*
 * Applies changes that reach a conversation from its members: reactions, the disappearing-message
 * timer, edits, deletions and pins. The payload handlers unpack a `Received`, drop input that
 * fails their checks, change the stored state and answer with the client events to show; an empty
 * list means nothing needs to be shown. Where a change carries a stamp, it is compared with the
 * one already stored, so late or repeated copies do not undo newer ones. Timer and pin changes
 * also leave a system line, while moderation and refused changes go through the audit trail, which
 * in turn limits how often one account is reported.
 */
#include "zolt_client/state_ops/changes.hpp"

#include <algorithm>

#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"

namespace zolt_client::inline state_ops {

namespace {}  // namespace

Message push_system_line(State& state, std::string_view conversation, std::string text, std::uint64_t time) {
  Message line;
  line.id = random_hex(8);
  line.system = std::move(text);
  line.ts = time;
  state.messages.append(conversation, line);
  return line;
}

// Only these exact values get a friendly name; another value is shown in plain seconds, so 7200
// gives "7200 seconds", not "2 hours".
std::string duration_text(std::optional<std::uint64_t> secs) {
  if (!secs) return "off";
  switch (*secs) {
    case 300:
      return "5 minutes";
    case 3600:
      return "1 hour";
    case 86400:
      return "1 day";
    case 604800:
      return "1 week";
    case 2419200:
      return "4 weeks";
    default:
      return std::to_string(*secs) + " seconds";
  }
}

bool apply_reaction(State& state, std::string_view conversation, std::string_view message,
                    const std::string& account, std::optional<std::string> emoji, std::uint64_t time) {
  // Set only inside the callback once the stamp check has passed, so it stays false for an older
  // change. Removing a reaction the account does not have still counts as applied.
  bool applied = false;
  state.messages.update(conversation, message, [&](Message& m) {
    auto it = m.reactions.find(account);
    // Strictly newer wins: with a stored stamp of 200, a change stamped 199 is ignored and one
    // stamped 200 replaces it, so of two equal stamps the one applied last stays.
    if (it != m.reactions.end() && it->second.ts > time) return;
    applied = true;
    if (!emoji) {
      if (it != m.reactions.end()) m.reactions.erase(it);
      return;
    }
    m.reactions.insert_or_assign(account, Reaction{std::move(*emoji), time});
  });
  return applied;
}

std::vector<ClientEvent> apply_reaction_payload(const Received& in, std::string_view message,
                                                std::optional<std::string> emoji, std::uint64_t ts) {
  // `state` binds to a reference held by `in`, which is why the handlers can change it through a
  // const `Received`.
  const auto& [state, conversation, device, account] = in;
  // A missing emoji is a removal and passes; only one that is present has to be valid.
  if (emoji && !Reaction::valid_emoji(*emoji)) return {};
  // The stamp as its sender wrote it (base/stamps.hpp): every member keeps the same reaction.
  if (!stamp_in_reach(ts, now_ms())) return {};
  if (!apply_reaction(state, conversation, message, account, std::move(emoji), ts)) return {};
  return {ClientEvent{ClientEvent::Reaction{std::string(conversation), std::string(message)}}};
}

std::vector<ClientEvent> apply_timer(const Received& in, std::optional<std::uint64_t> ttl, std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  // `ttl_set_at` keeps the stamp as sent (base/stamps.hpp) so every member settles on one timer;
  // the line shows no later than this clock.
  const std::uint64_t now = now_ms();
  if (!stamp_in_reach(ts, now)) return {};
  const std::uint64_t time = ts;
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return {};
  if (!sender_may_post(state, conversation, account)) return {};
  auto& conv = it->second;
  std::optional<std::uint64_t> timer;
  // A lifetime outside 1 to 31536000 seconds is not rejected: `timer` stays empty, so 0 or
  // 31536001 turns the timer off just as a missing value does.
  if (ttl && *ttl >= 1 && *ttl <= kMaxTtlSecs) timer = ttl;
  if (time < conv.ttl_set_at) return {};
  const bool changed = conv.ttl != timer;
  conv.ttl = timer;
  // The stamp moves forward even when the timer keeps its value, so a change older than this one
  // loses later. Only a real change of value goes on to write a line and an event.
  conv.ttl_set_at = time;
  if (!changed) return {};
  std::string text =
      sender_label(state, device, account) + " set disappearing messages to " + duration_text(timer);
  push_system_line(state, conversation, std::move(text), std::min(time, now));
  return {ClientEvent{ClientEvent::Settings{std::string(conversation)}}};
}

void refresh_reply_previews(State& state, std::string_view conversation, std::string_view message,
                            const std::string& preview) {
  // `m.reply` is dereferenced unchecked, which relies on `update_replies_to` passing only messages
  // that carry a reply.
  state.messages.update_replies_to(conversation, message, [&](Message& m) { m.reply->preview = preview; });
}

std::vector<ClientEvent> apply_edit(const Received& in, std::string_view message, const std::string& body,
                                    std::uint64_t ts) {
  const auto& [state, conversation, device, editor] = in;
  if (!text::is_token_id(message)) return {};
  if (text::is_blank(body) || body.size() > kMaxBodyBytes) return {};
  // The stamp as sent (base/stamps.hpp), so the author's devices' edits settle alike everywhere.
  if (!stamp_in_reach(ts, now_ms())) return {};
  const std::uint64_t time = ts;
  const auto m = state.messages.find_ordinary(conversation, message);
  if (!m) return {};
  const std::string author = user_id_or_empty(m->from);
  // Accounts are compared, not devices, so another device of the author's account may edit too. A
  // sender that yields no account can never match.
  if (author.empty() || author != editor) return {};
  // An edit must be newer than the last one and not older than the message. For a message of time
  // 1000 last edited at 2000, stamps 999 and 2000 are dropped and 2001 is taken; the equal case
  // makes a repeated edit harmless.
  if (m->deleted || (m->edited && *m->edited >= time) || time < m->ts) return {};
  state.messages.update(
      conversation, message,
      [&](Message& kept) {
        kept.body = body;
        kept.edited = time;
      },
      true);
  // Replies hold their own copy of the preview, so they would go on quoting the old text without
  // this.
  refresh_reply_previews(state, conversation, message, message_preview(body));
  return {ClientEvent{ClientEvent::Edited{std::string(conversation), std::string(message)}}};
}

std::vector<ClientEvent> apply_delete(const Received& in, std::string_view message) {
  const auto& [state, conversation, device, deleter] = in;
  if (!text::is_token_id(message)) return {};
  const auto m = state.messages.find_ordinary(conversation, message);
  // A repeated deletion ends here, before a second audit entry could be written for it.
  if (!m || m->deleted) return {};
  const std::string author = user_id_or_empty(m->from);
  // Someone else's message can be deleted only by an admin of a governed channel. Where `team_of`
  // finds no workspace the request is dropped silently; in a channel, an attempt by a non-admin is
  // reported instead.
  if (deleter != author) {
    auto ws = team_of(state, conversation);
    if (!ws) return {};
    if (!is_channel_admin(ws->rules, conversation, deleter))
      return report_unauthorised(state, ws->team, conversation, deleter, "deleting someone else's message");
    push_audit(state, ws->team, conversation, deleter, "message_deleted", "deleted a message by " + author);
  }
  // Copied out before the update below, which clears `att`; the file clean-up afterwards still
  // needs the id and the owner flag.
  std::optional<std::pair<std::string, bool>> file;
  if (m->att) file.emplace(m->att->id, m->att->owner);
  state.messages.update(
      conversation, message,
      [&](Message& kept) {
        kept.att.reset();
        kept.body.clear();
        kept.reactions.clear();
        kept.mentions.clear();
        kept.request.reset();
        kept.answer.reset();
        kept.mentions_me = false;
        kept.deleted = true;
        if (deleter != author)
          kept.deleted_by = deleter;
        else
          kept.deleted_by.reset();
      },
      true);
  // An empty preview removes the deleted text from the replies that quote it.
  refresh_reply_previews(state, conversation, message, std::string());
  if (file) {
    auto& deletes = state.rich.blob_deletes;
    // Only an attachment with the owner flag is queued for deletion, and only once, since several
    // messages may name the same one.
    if (file->second && std::ranges::find(deletes, file->first) == deletes.end())
      deletes.push_back(file->first);
    // Asked after the update, so this message no longer counts as a user of the file; it is
    // deleted only when nothing else refers to it.
    if (!attachments::attachment_in_use(state, file->first))
      attachments::delete_attachment_file(state, file->first);
  }
  return {ClientEvent{ClientEvent::Edited{std::string(conversation), std::string(message)}}};
}

namespace {

constexpr std::string_view kPinPrefix = "pin:";
constexpr std::size_t kPruneFrom = 501;
constexpr std::size_t kPruneCount = 100;

// Limits the pin stamps kept in `meta_ts`. Up to 500 nothing happens; at 501 the 100 oldest stamps
// of messages not pinned go, leaving 401. Stamps of pinned messages are never removed, so with
// only 30 loose ones just those 30 go.
void prune_pin_stamps(ConversationInfo& conv) {
  std::vector<std::pair<std::uint64_t, std::string>> loose;  // stamps of ids not pinned, key order
  std::size_t total = 0;
  for (const auto& [key, ts] : conv.meta_ts) {
    if (!key.starts_with(kPinPrefix)) continue;
    ++total;
    if (std::ranges::find(conv.pins, std::string_view(key).substr(kPinPrefix.size())) == conv.pins.end())
      loose.emplace_back(ts, key);
  }
  if (total < kPruneFrom) return;
  std::ranges::stable_sort(loose, {}, &std::pair<std::uint64_t, std::string>::first);
  const std::size_t n = std::min(kPruneCount, loose.size());
  for (std::size_t i = 0; i < n; ++i) conv.meta_ts.erase(loose[i].second);
}

}  // namespace

// True only when the list of pins changed. False also covers a stale stamp, an unknown
// conversation, a full list, and a message already in the wanted state, so the caller writes no
// line for those.
bool pin_keys(State& state, std::string_view conversation, std::string_view message, bool on,
              std::uint64_t time) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return false;
  auto& conv = it->second;
  std::string key = std::string(kPinPrefix) + std::string(message);
  if (auto s = conv.meta_ts.find(key); s != conv.meta_ts.end() && s->second > time) return false;
  auto pinned = std::ranges::find(conv.pins, message);
  if (on) {
    if (pinned != conv.pins.end()) {
      conv.meta_ts.insert_or_assign(std::move(key), time);
      return false;
    }
    // A full list refuses the pin before its stamp is recorded.
    if (conv.pins.size() >= ConversationInfo::max_pins) return false;
    conv.meta_ts.insert_or_assign(std::move(key), time);
    conv.pins.emplace_back(message);
  } else {
    // Recorded even when the message is not pinned, because changes can arrive out of order: after
    // an unpin stamped 200, a pin stamped 100 that comes later fails the stamp check above.
    conv.meta_ts.insert_or_assign(std::move(key), time);
    if (pinned == conv.pins.end()) return false;
    conv.pins.erase(pinned);
  }
  // Runs after the list has changed, so a message just pinned is protected and one just unpinned
  // counts as loose.
  prune_pin_stamps(conv);
  return true;
}

std::string pin_line(const State& state, std::string_view conversation, std::string_view actor,
                     std::string_view message, bool on) {
  std::string line = std::string(actor) + (on ? " pinned a message" : " unpinned a message");
  // A message not stored here, or one with an empty preview, gives the line without a quotation.
  if (const auto m = state.messages.find(conversation, message)) {
    auto preview = message_preview(m->body);
    if (!preview.empty()) line += ": \u201C" + preview + "\u201D";
  }
  return line;
}

std::vector<ClientEvent> apply_pin(const Received& in, std::string_view message, bool on, std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  if (!text::is_token_id(message)) return {};
  // The stamp as sent (base/stamps.hpp): every member keeps the same newest change of a pin.
  const std::uint64_t now = now_ms();
  if (!stamp_in_reach(ts, now)) return {};
  if (!sender_may_post(state, conversation, account)) return {};
  if (!pin_keys(state, conversation, message, on, ts)) return {};
  auto text = pin_line(state, conversation, sender_label(state, device, account), message, on);
  // The stored pin keeps the sender's stamp, but the line is never dated later than this clock.
  push_system_line(state, conversation, std::move(text), std::min(ts, now));
  const std::string id(conversation);
  return {ClientEvent{ClientEvent::Pins{id}}, ClientEvent{ClientEvent::Settings{id}}};
}

void push_audit(State& state, std::string_view team, std::string_view conversation, std::string_view by,
                std::string_view action, std::string_view detail) {
  // Entries carry this device's clock rather than a sender's stamp, and `may_report` measures its
  // window against these times.
  state.teams.log.push_audit(std::string(team), AuditEntry{now_ms(), std::string(by), std::string(action),
                                                           std::string(detail), std::string(conversation)});
}

namespace {
// A member replaying one refused record (a refused record is examined afresh on every copy) would
// otherwise fill the conversation with lines and alerts and push genuine entries out of the
// capped audit trail.
constexpr std::size_t kReportsPerWindow = 5;
constexpr std::uint64_t kReportWindowMs = 60'000;

// Whether the author has had fewer than `kReportsPerWindow` reports in this workspace within the
// window, judged from the audit trail (appended in time order; a stamp after now counts as recent).
bool may_report(const State& state, std::string_view team, std::string_view account, std::uint64_t now) {
  auto trail = state.teams.log.audit.find(std::string(team));
  if (trail == state.teams.log.audit.end()) return true;
  std::size_t recent = 0;
  for (auto e = trail->second.rbegin(); e != trail->second.rend(); ++e) {
    // Walks back from the newest entry and stops at the first one 60 seconds old or more: at now =
    // 100000, an entry at 40000 ends the walk and one at 40001 still counts. Testing `e->ts <=
    // now` first keeps the unsigned subtraction from wrapping.
    if (e->ts <= now && now - e->ts >= kReportWindowMs) break;
    // `recent` grows only for this account's own refused changes; the fifth one found answers
    // false.
    if (e->action == "unauthorised" && e->by == account && ++recent >= kReportsPerWindow) return false;
  }
  return true;
}
}  // namespace

std::vector<ClientEvent> report_unauthorised(State& state, std::string_view team,
                                             std::string_view conversation, std::string_view account,
                                             std::string_view reason) {
  // Over the limit nothing is written or shown. Suppressed attempts leave no audit entry, so they
  // do not prolong the silence: reporting resumes once fewer than five entries remain in the
  // window.
  if (!may_report(state, team, account, now_ms())) return {};
  std::string text = std::string(account) + " tried an unauthorised change: " + std::string(reason);
  push_system_line(state, conversation, text, now_ms());
  // The action must stay exactly "unauthorised", since `may_report` counts entries by that word.
  push_audit(state, team, conversation, account, "unauthorised", reason);
  const std::string id(conversation);
  return {ClientEvent{ClientEvent::Alert{id, std::string(account), std::move(text), "unauthorised"}},
          ClientEvent{ClientEvent::Settings{id}}};
}

}  // namespace zolt_client::inline state_ops
