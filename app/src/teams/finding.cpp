// Finding things again: a conversation's bookmarks, this account's reminders and scheduled
// messages, a conversation's files and the threads this account wrote in.
#include <algorithm>
#include <map>

#include "app/lib/commands.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/rich_send/later.hpp"
#include "zolt_client/send/bookmarks.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state_ops/checks.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// Applies to the note after trimming, so spaces around it do not use up the 200.
constexpr std::size_t kMaxNoteChars = 200;

// Entries that may still fire or be sent: done, sent, failed and cancelled ones wait only for
// the sweep that removes them, and take no room of the 500.
std::size_t pending_reminders(const zc::LaterState& later) {
  return static_cast<std::size_t>(
      std::count_if(later.reminders.begin(), later.reminders.end(),
                    [](const auto& r) { return !r.second.done && !r.second.cancelled; }));
}
// Scheduled messages have one more way out of the count than reminders: an entry that carries an
// error. Of four entries, one sent, one cancelled, one failed and one waiting, the count is 1.
std::size_t pending_scheduled(const zc::LaterState& later) {
  return static_cast<std::size_t>(
      std::count_if(later.scheduled.begin(), later.scheduled.end(),
                    [](const auto& s) { return !s.second.sent && !s.second.cancelled && !s.second.error; }));
}

}  // namespace

// Only reads what the state holds: it takes no turn in the conversation and saves nothing.
Result<commands::RawJson> commands::bookmarks(const Call&, Session& session, ConversationArgs& args) {
  return RawJson{session.state->state.teams.find.bookmarks_json(args.conversation)};
}

// Builds the whole entry first, checks it, announces it to the conversation and only then stores
// it under its new id. A failure before the store leaves the held bookmarks without the new entry.
Result<std::string> commands::bookmark_add(const Call&, Session& session, BookmarkAddArgs& args) {
  zc::State& state = session.state->state;
  // The bookmark leaves without the lock, in the conversation's turn; it is kept here once it went.
  zc::ReleaseAtNetwork release(state);
  zc::ConversationTurn turn(state, args.conversation);
  turn.wait();
  if (auto may = zc::check_can_post(state, args.conversation); !may) return fail(std::move(may.error()));
  // The lookup is by conversation and id, so a message of another conversation is not found. A
  // message without an attachment, or one that was deleted, cannot be bookmarked either.
  if (args.message) {
    const auto m = state.messages.find(args.conversation, *args.message);
    if (!m || !m->att || m->deleted)
      return fail(zc::Error::invalid("bookmark a message with a file in this conversation"));
  }
  zc::Bookmark b;
  b.id = zc::random_hex(8);
  // Trimmed before is_valid sees it, so a title of nothing but spaces is judged as an empty one.
  b.title = std::string(zc::text::trim(args.title));
  if (args.url) b.url = std::string(zc::text::trim(*args.url));
  b.message = args.message;
  b.on = true;
  b.by = state.my_user_id();
  b.ts = zc::now_ms();
  if (!b.is_valid())
    return fail(
        zc::Error::invalid("a bookmark needs a title (≤ 80 characters) and an http(s) link or a file"));
  auto& all = state.teams.find.bookmarks;
  if (auto list = all.find(args.conversation); list != all.end()) {
    // Removed bookmarks stay in the map with on set to false, so the size of the map is not the
    // number shown. With 60 entries of which 12 are off, 48 count and another may be added.
    const auto shown =
        std::count_if(list->second.begin(), list->second.end(), [](const auto& e) { return e.second.on; });
    if (static_cast<std::size_t>(shown) >= zc::Bookmark::max_active)
      return fail(zc::Error::invalid("at most 50 bookmarks"));
  }
  if (auto sent = zc::findings::announce_bookmarks(state, *session.client, args.conversation, {&b, 1}); !sent)
    return fail(std::move(sent.error()));
  // Looked up again: the round may have changed the bookmarks while the lock was released.
  state.teams.find.bookmarks[args.conversation].insert_or_assign(b.id, b);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return b.id;
}

Result<Null> commands::bookmark_remove(const Call&, Session& session, BookmarkRemoveArgs& args) {
  zc::State& state = session.state->state;
  // The removal leaves without the lock, in the conversation's turn; it is kept here once it went.
  zc::ReleaseAtNetwork release(state);
  zc::ConversationTurn turn(state, args.conversation);
  turn.wait();
  if (auto may = zc::check_can_post(state, args.conversation); !may) return fail(std::move(may.error()));
  auto c = state.teams.find.bookmarks.find(args.conversation);
  if (c == state.teams.find.bookmarks.end()) return fail(zc::Error::not_found());
  // A bookmark that is already off is treated as missing, so removing it a second time gives
  // not_found.
  auto b = c->second.find(args.id);
  if (b == c->second.end() || !b->second.on) return fail(zc::Error::not_found());
  // A removal is the same entry with on set to false, not an erased one. It carries who removed it
  // and when, and the stamp is what later changes are compared with.
  zc::Bookmark off = b->second;
  off.on = false;
  off.by = state.my_user_id();
  // Derived from the held stamp as well as the clock, since the comparison after the send goes by
  // ts and not by the order of arrival.
  off.ts = zc::local_stamp(b->second.ts, zc::now_ms());
  // Copied out of the map before the send: b may no longer be valid after it, and off is moved
  // away below.
  const std::string id = b->first;
  if (auto sent = zc::findings::announce_bookmarks(state, *session.client, args.conversation, {&off, 1});
      !sent)
    return fail(std::move(sent.error()));
  // Looked up again: the round may have changed the bookmarks while the lock was released (a
  // later change of the same bookmark stands).
  auto& held = state.teams.find.bookmarks[args.conversation];
  // If the removal has stamp 900 and the entry now held has 850, the removal replaces it; if a
  // change with 950 came in meanwhile, that one stays. An entry that is gone by now is put back as
  // a removed one.
  if (auto now = held.find(id); now == held.end() || now->second.ts <= off.ts)
    held.insert_or_assign(id, std::move(off));
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

Result<commands::RawJson> commands::remind_me(const Call&, Session& session, RemindMeArgs& args) {
  // The time and the note are checked before the state is touched, so bad input changes nothing.
  if (auto ok = zc::later::check_time(args.at); !ok) return fail(std::move(ok.error()));
  const std::string note(zc::text::trim(args.note));
  if (!zc::team_log::fits_one_line(note, kMaxNoteChars))
    return fail(zc::Error::invalid("the note is at most 200 characters, one line"));
  zc::State& state = session.state->state;
  // Told to the other own devices without the lock; nothing is held across the wait.
  zc::ReleaseAtNetwork release(state);
  if (!state.messages.contains(args.conversation, args.message)) return fail(zc::Error::not_found());
  zc::LaterState& later = state.teams.later;
  // Goes by the pending count, not the size of the map: entries that are done or cancelled but not
  // yet swept away do not block a new reminder.
  if (pending_reminders(later) >= zc::LaterState::max_entries)
    return fail(zc::Error::invalid("at most 500 reminders"));
  zc::Reminder r{zc::random_hex(8), args.conversation, args.message, args.at, note, false, false,
                 zc::now_ms()};
  // Stored first and announced second, and the announcement's outcome is not looked at, so the
  // reminder stands on this device either way. The local r stays apart from the map, which may
  // change while the lock is released, and the reply is made from it.
  later.reminders.insert_or_assign(r.id, r);
  zc::later::announce(state, *session.client, zc::later::Item{r});
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return RawJson{zc::reminder_json(r)};
}

Result<commands::RawJson> commands::later_list(const Call&, Session& session, NoArgs&) {
  return RawJson{session.state->state.teams.later.list_json()};
}

// Marks the entry as cancelled and leaves it in the map, so the cancellation has a stamp and can
// be told to the other devices. Cancelling again succeeds and stamps it anew.
Result<Null> commands::reminder_cancel(const Call&, Session& session, LaterIdArgs& args) {
  zc::State& state = session.state->state;
  // Told to the other own devices without the lock; nothing is held across the wait.
  zc::ReleaseAtNetwork release(state);
  auto r = state.teams.later.reminders.find(args.id);
  if (r == state.teams.later.reminders.end()) return fail(zc::Error::not_found());
  r->second.cancelled = true;
  r->second.updated = zc::local_stamp(r->second.updated, zc::now_ms());
  // The entry is changed before this call and r is not touched after it, because the map may
  // change once the lock is released.
  zc::later::announce(state, *session.client, zc::later::Item{r->second});
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

// Refuses only a blank text, with a sentence meant for the user; the length is judged in
// schedule_message.
std::optional<std::string> commands::ScheduleMessageArgs::check() {
  if (zc::text::is_blank(text)) return std::string("write the message first");
  return std::nullopt;
}

Result<commands::RawJson> commands::schedule_message(const Call&, Session& session,
                                                     ScheduleMessageArgs& args) {
  if (auto ok = zc::later::check_time(args.at); !ok) return fail(std::move(ok.error()));
  if (!zc::later::valid_text(args.text)) return fail(zc::Error::invalid("messages are 1..16384 bytes"));
  zc::State& state = session.state->state;
  // Told to the other own devices without the lock; nothing is held across the wait.
  zc::ReleaseAtNetwork release(state);
  // Someone who may not post in the conversation now cannot schedule a message for it either.
  if (auto may = zc::check_can_post(state, args.conversation); !may) return fail(std::move(may.error()));
  // The thread's root has to be held in this same conversation; without a thread nothing is looked
  // up.
  if (args.thread && !state.messages.contains(args.conversation, *args.thread))
    return fail(zc::Error::not_found());
  zc::LaterState& later = state.teams.later;
  if (pending_scheduled(later) >= zc::LaterState::max_entries)
    return fail(zc::Error::invalid("at most 500 scheduled messages"));
  // The entry names this device and starts neither sent nor cancelled and without an error, so
  // pending_scheduled counts it from now on.
  zc::Scheduled s{zc::random_hex(8), args.conversation, args.text, args.thread,
                  args.at,           session.device_id, false,     false,
                  std::nullopt,      zc::now_ms()};
  later.scheduled.insert_or_assign(s.id, s);
  zc::later::announce(state, *session.client, zc::later::Item{s});
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return RawJson{zc::scheduled_json(s)};
}

Result<Null> commands::scheduled_cancel(const Call&, Session& session, LaterIdArgs& args) {
  zc::State& state = session.state->state;
  // Told to the other own devices without the lock; nothing is held across the wait.
  zc::ReleaseAtNetwork release(state);
  auto s = state.teams.later.scheduled.find(args.id);
  if (s == state.teams.later.scheduled.end()) return fail(zc::Error::not_found());
  // Differs from reminder_cancel, which takes an entry in whatever condition: a sent message
  // cannot be called back. One that failed with an error can still be cancelled.
  if (s->second.sent) return fail(zc::Error::invalid("it was already sent"));
  s->second.cancelled = true;
  s->second.updated = zc::local_stamp(s->second.updated, zc::now_ms());
  zc::later::announce(state, *session.client, zc::later::Item{s->second});
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

Result<zc::Message::List> commands::conversation_files(const Call&, Session& session,
                                                       ConversationArgs& args) {
  zc::State& state = session.state->state;
  // Has to run before the walk, so that messages whose time has run out are dealt with before the
  // list is made.
  zc::expire_before_view(state);
  zc::Message::List out;
  state.messages.for_each(args.conversation, [&](const zc::Message& msg) {
    if (msg.att && !msg.deleted) out.push_back(msg);
  });
  // Newest first. The sort is stable, so files with the same time keep the order in which the walk
  // met them: times 5, 9, 5 become 9, then the two 5s as they were.
  std::stable_sort(out.begin(), out.end(),
                   [](const zc::Message& a, const zc::Message& b) { return a.ts > b.ts; });
  // The list holds copies, so the stored messages keep their keys. att can be used without a
  // check, because the walk took only messages that have one.
  for (auto& msg : out) msg.att->key.clear();
  return out;
}

// Walks the messages of each conversation once, tallies the replies by the id of their root, and
// keeps the threads where this account wrote the root or at least one reply.
Result<std::vector<teams::ThreadView>> commands::my_threads(const Call&, Session& session, NoArgs&) {
  const zc::State& state = session.state->state;
  std::vector<teams::ThreadView> rows;
  for (const auto& id : state.messages.lists()) {
    // Messages can be held under an id that has no conversation entry; those lists are left out.
    if (!state.conversations.contains(id)) continue;
    struct Tally {
      std::uint32_t replies = 0, unread = 0;
      std::uint64_t last = 0;
      bool mine = false;
    };
    std::map<std::string, Tally> roots;
    // Only replies carry a thread id, so the root is not counted. Replies at 10, 30 and 20, one of
    // them from this account and one of the others unread, give 3 replies, 1 unread, last 30 and
    // mine true.
    state.messages.for_each(id, [&](const zc::Message& m) {
      if (!m.thread) return;
      Tally& t = roots[*m.thread];
      ++t.replies;
      if (!m.mine && !m.read) ++t.unread;
      t.last = std::max(t.last, m.ts);
      t.mine |= m.mine;
    });
    for (const auto& [root, t] : roots) {
      // The root may not be held here. The thread is then listed only if this account replied in
      // it, and its preview is empty.
      const auto r = state.messages.find(id, root);
      if (!t.mine && !(r && r->mine)) continue;
      rows.push_back(
          {id, root, r ? zc::message_preview(r->body) : std::string(), t.replies, t.unread, t.last});
    }
  }
  // Sorted once over the rows of all conversations, by the latest reply and not by the age of the
  // root.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.last_ts > b.last_ts; });
  return rows;
}

}  // namespace app
