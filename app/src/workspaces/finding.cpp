// Finding things again: a conversation's bookmarks, this account's reminders and scheduled
// messages, a conversation's files and the threads this account wrote in.
#include "zolt_client/team/finding.hpp"

#include <algorithm>
#include <map>

#include "app/workspaces/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/replies.hpp"

namespace app {

namespace zc = zolt_client;

// The store writes its own JSON, which is wrapped as it is and not parsed or rebuilt here.
Result<commands::RawJson> commands::bookmarks(const Call&, Locked& locked, ConversationArgs& args) {
  return RawJson{locked.state.teams.find.bookmarks_json(args.conversation)};
}

// `url` and `message` are moved out of the arguments, so neither may be read after this call. The
// answer is the id that `bookmark_remove` takes.
Result<std::string> commands::bookmark_add(const Call&, Locked& locked, BookmarkAddArgs& args) {
  auto id = zc::team::add_bookmark(locked.state, *locked.session.client, args.conversation, args.title,
                                   std::move(args.url), std::move(args.message));
  if (!id) return fail(std::move(id.error()));
  return std::move(*id);
}

Result<Null> commands::bookmark_remove(const Call&, Locked& locked, BookmarkRemoveArgs& args) {
  if (auto removed =
          zc::team::remove_bookmark(locked.state, *locked.session.client, args.conversation, args.id);
      !removed)
    return fail(std::move(removed.error()));
  return Null{};
}

// Answers with the reminder as it was stored, not with the arguments, so the page sees the record
// that `add_reminder` returned.
Result<commands::RawJson> commands::remind_me(const Call&, Locked& locked, RemindMeArgs& args) {
  auto r = zc::team::add_reminder(locked.state, *locked.session.client, args.conversation, args.message,
                                  args.at, args.note);
  if (!r) return fail(std::move(r.error()));
  return RawJson{zc::reminder_json(*r)};
}

Result<commands::RawJson> commands::later_list(const Call&, Locked& locked, NoArgs&) {
  return RawJson{locked.state.teams.later.list_json()};
}

Result<Null> commands::reminder_cancel(const Call&, Locked& locked, LaterIdArgs& args) {
  if (auto cancelled = zc::team::cancel_reminder(locked.state, *locked.session.client, args.id); !cancelled)
    return fail(std::move(cancelled.error()));
  return Null{};
}

// Blank text is refused here, but text with spaces around it is left as written:
// `schedule_message` passes it on untrimmed.
std::optional<std::string> commands::ScheduleMessageArgs::check() {
  if (zc::text::is_blank(text)) return std::string("write the message first");
  return std::nullopt;
}

Result<commands::RawJson> commands::schedule_message(const Call&, Locked& locked, ScheduleMessageArgs& args) {
  auto s = zc::team::schedule_message(locked.state, *locked.session.client, locked.session.device_id,
                                      args.conversation, args.text, std::move(args.thread), args.at);
  if (!s) return fail(std::move(s.error()));
  return RawJson{zc::scheduled_json(*s)};
}

Result<Null> commands::scheduled_cancel(const Call&, Locked& locked, LaterIdArgs& args) {
  if (auto cancelled = zc::team::cancel_scheduled(locked.state, *locked.session.client, args.id); !cancelled)
    return fail(std::move(cancelled.error()));
  return Null{};
}

// Lists the messages of a conversation that have an attachment and are not deleted, newest first.
Result<zc::Message::List> commands::conversation_files(const Call&, Locked& locked, ConversationArgs& args) {
  zc::State& state = locked.state;
  // Must come before the walk, so that messages whose time has run out are not listed. It may
  // change the state, which is why the reference is not const.
  zc::expire_before_view(state);
  zc::Message::List out;
  state.messages.for_each(args.conversation, [&](const zc::Message& msg) {
    if (msg.att && !msg.deleted) out.push_back(msg);
  });
  // A stable sort: messages with the same timestamp keep the order in which the walk met them.
  std::stable_sort(out.begin(), out.end(),
                   [](const zc::Message& a, const zc::Message& b) { return a.ts > b.ts; });
  // The attachment key is emptied in what is returned, so the page gets the file's details without
  // it. `att` is set on each entry, because the walk above kept no message without one.
  for (auto& msg : out) msg.att->key.clear();
  return out;
}

// Builds one row per thread that this account started or replied in, over its conversations.
// Nothing is stored per thread: the counts are worked out from the messages on each call.
Result<std::vector<workspaces::ThreadView>> commands::my_threads(const Call&, Locked& locked, NoArgs&) {
  const zc::State& state = locked.state;
  std::vector<workspaces::ThreadView> rows;
  for (const auto& id : state.messages.lists()) {
    // Message lists can exist under an id that has no conversation; those give no rows.
    if (!state.conversations.contains(id)) continue;
    struct Tally {
      std::uint32_t replies = 0, unread = 0;
      std::uint64_t last = 0;
      bool mine = false;
    };
    // Keyed by the id of the root message. The map is made anew for each conversation, so tallies
    // of different conversations do not mix.
    std::map<std::string, Tally> roots;
    // A message without `thread` is not a reply and is not counted, which leaves the root out of
    // `replies`. Own messages never count as unread. With two replies from others, one of them
    // read, and one own reply, the tally is 3 replies and 1 unread.
    state.messages.for_each(id, [&](const zc::Message& m) {
      if (!m.thread) return;
      Tally& t = roots[*m.thread];
      ++t.replies;
      if (!m.mine && !m.read) ++t.unread;
      t.last = std::max(t.last, m.ts);
      t.mine |= m.mine;
    });
    for (const auto& [root, t] : roots) {
      // The root may no longer be found. The thread is then still listed if this account replied
      // in it, with an empty preview; without such a reply nothing shows that it belongs here.
      const auto r = state.messages.find(id, root);
      if (!t.mine && !(r && r->mine)) continue;
      rows.push_back(
          {id, root, r ? zc::message_preview(r->body) : std::string(), t.replies, t.unread, t.last});
    }
  }
  // Sorts across conversations by the latest reply, newest first. The time of the root message
  // plays no part.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.last_ts > b.last_ts; });
  return rows;
}

}  // namespace app
