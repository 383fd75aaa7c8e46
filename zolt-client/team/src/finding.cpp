#include "zolt_client/team/finding.hpp"

#include <algorithm>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/rich_send/later.hpp"
#include "zolt_client/send/bookmarks.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/checks.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team {

namespace {

// Entries that may still fire or be sent: done, sent, failed and cancelled ones wait only for
// the sweep that removes them, and take no room of the 500.
std::size_t pending_reminders(const LaterState& later) {
  return static_cast<std::size_t>(
      std::count_if(later.reminders.begin(), later.reminders.end(),
                    [](const auto& r) { return !r.second.done && !r.second.cancelled; }));
}
std::size_t pending_scheduled(const LaterState& later) {
  return static_cast<std::size_t>(
      std::count_if(later.scheduled.begin(), later.scheduled.end(),
                    [](const auto& s) { return !s.second.sent && !s.second.cancelled && !s.second.error; }));
}

}  // namespace

std::expected<std::string, Error> add_bookmark(State& state, const net::Client& api,
                                               const std::string& conversation, std::string_view title,
                                               std::optional<std::string> url,
                                               std::optional<std::string> message) {
  // The bookmark leaves without the lock, in the conversation's turn; it is kept here once it went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (auto may = check_can_post(state, conversation); !may) return std::unexpected(std::move(may.error()));
  if (message) {
    const auto m = state.messages.find(conversation, *message);
    if (!m || !m->att || m->deleted)
      return std::unexpected(Error::invalid("bookmark a message with a file in this conversation"));
  }
  Bookmark b;
  b.id = random_hex(8);
  b.title = std::string(text::trim(title));
  if (url) b.url = std::string(text::trim(*url));
  b.message = std::move(message);
  b.on = true;
  b.by = state.my_user_id();
  b.ts = now_ms();
  if (!b.is_valid())
    return std::unexpected(
        Error::invalid("a bookmark needs a title (≤ 80 characters) and an http(s) link or a file"));
  auto& all = state.teams.find.bookmarks;
  if (auto list = all.find(conversation); list != all.end()) {
    const auto shown =
        std::count_if(list->second.begin(), list->second.end(), [](const auto& e) { return e.second.on; });
    if (static_cast<std::size_t>(shown) >= Bookmark::max_active)
      return std::unexpected(Error::invalid("at most 50 bookmarks"));
  }
  if (auto sent = send::announce_bookmarks(state, api, conversation, {&b, 1}); !sent)
    return std::unexpected(std::move(sent.error()));
  // Looked up again: the round may have changed the bookmarks while the lock was released.
  state.teams.find.bookmarks[conversation].insert_or_assign(b.id, b);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return b.id;
}

std::expected<void, Error> remove_bookmark(State& state, const net::Client& api,
                                           const std::string& conversation, const std::string& id) {
  // The removal leaves without the lock, in the conversation's turn; it is kept here once it
  // went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  if (auto may = check_can_post(state, conversation); !may) return may;
  auto c = state.teams.find.bookmarks.find(conversation);
  if (c == state.teams.find.bookmarks.end()) return std::unexpected(Error::not_found());
  auto b = c->second.find(id);
  if (b == c->second.end() || !b->second.on) return std::unexpected(Error::not_found());
  Bookmark off = b->second;
  off.on = false;
  off.by = state.my_user_id();
  off.ts = local_stamp(b->second.ts, now_ms());
  if (auto sent = send::announce_bookmarks(state, api, conversation, {&off, 1}); !sent) return sent;
  // Looked up again: the round may have changed the bookmarks while the lock was released (a
  // later change of the same bookmark stands).
  auto& held = state.teams.find.bookmarks[conversation];
  if (auto now = held.find(id); now == held.end() || now->second.ts <= off.ts)
    held.insert_or_assign(id, std::move(off));
  return state.save();
}

std::expected<Reminder, Error> add_reminder(State& state, const net::Client& api,
                                            const std::string& conversation, const std::string& message,
                                            std::uint64_t at, std::string_view note_text) {
  if (auto ok = state_ops::check_time(at); !ok) return std::unexpected(std::move(ok.error()));
  const std::string note(text::trim(note_text));
  if (!team_log::fits_one_line(note, max_later_note_chars))
    return std::unexpected(Error::invalid("the note is at most 200 characters, one line"));
  // Told to the other own devices without the lock; nothing is held across the wait.
  ReleaseAtNetwork release(state);
  if (!state.messages.contains(conversation, message)) return std::unexpected(Error::not_found());
  LaterState& later = state.teams.later;
  if (pending_reminders(later) >= LaterState::max_entries)
    return std::unexpected(Error::invalid("at most 500 reminders"));
  Reminder r{random_hex(8), conversation, message, at, note, false, false, now_ms()};
  later.reminders.insert_or_assign(r.id, r);
  rich_send::announce(state, api, later::Item{r});
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return r;
}

std::expected<void, Error> cancel_reminder(State& state, const net::Client& api, const std::string& id) {
  // Told to the other own devices without the lock; nothing is held across the wait.
  ReleaseAtNetwork release(state);
  auto r = state.teams.later.reminders.find(id);
  if (r == state.teams.later.reminders.end()) return std::unexpected(Error::not_found());
  r->second.cancelled = true;
  r->second.updated = local_stamp(r->second.updated, now_ms());
  const later::Item item{r->second};
  rich_send::announce(state, api, item);
  return state.save();
}

std::expected<Scheduled, Error> schedule_message(State& state, const net::Client& api,
                                                 const std::string& device_id,
                                                 const std::string& conversation, const std::string& text,
                                                 std::optional<std::string> thread, std::uint64_t at) {
  if (auto ok = state_ops::check_time(at); !ok) return std::unexpected(std::move(ok.error()));
  if (!state_ops::valid_text(text)) return std::unexpected(Error::invalid("messages are 1..16384 bytes"));
  // Told to the other own devices without the lock; nothing is held across the wait.
  ReleaseAtNetwork release(state);
  if (auto may = check_can_post(state, conversation); !may) return std::unexpected(std::move(may.error()));
  if (thread && !state.messages.contains(conversation, *thread)) return std::unexpected(Error::not_found());
  LaterState& later = state.teams.later;
  if (pending_scheduled(later) >= LaterState::max_entries)
    return std::unexpected(Error::invalid("at most 500 scheduled messages"));
  Scheduled s{random_hex(8), conversation, text,  std::move(thread), at,
              device_id,     false,        false, std::nullopt,      now_ms()};
  later.scheduled.insert_or_assign(s.id, s);
  rich_send::announce(state, api, later::Item{s});
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return s;
}

std::expected<void, Error> cancel_scheduled(State& state, const net::Client& api, const std::string& id) {
  // Told to the other own devices without the lock; nothing is held across the wait.
  ReleaseAtNetwork release(state);
  auto s = state.teams.later.scheduled.find(id);
  if (s == state.teams.later.scheduled.end()) return std::unexpected(Error::not_found());
  if (s->second.sent) return std::unexpected(Error::invalid("it was already sent"));
  s->second.cancelled = true;
  s->second.updated = local_stamp(s->second.updated, now_ms());
  const later::Item item{s->second};
  rich_send::announce(state, api, item);
  return state.save();
}

}  // namespace zolt_client::team
