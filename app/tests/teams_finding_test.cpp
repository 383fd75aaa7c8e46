// Bookmarks, the later list, a conversation's files and the own threads, on a device without a
// server: the checks, the limits at and past each, and the views over the stored messages.
#include <gtest/gtest.h>

#include "local_support.hpp"
#include "zolt_client/state/helpers.hpp"

namespace {

using app_test::bad;

// Not hex: a send finds no group and answers "not found", so the checks before it show.
const std::string kChat(32, 'z');

// Builds a stored message by hand, so a test picks its time, author, thread and attachment without
// sending anything. Arguments left out give a plain message outside of a thread.
zolt_client::Message msg(std::string id, std::uint64_t ts, bool mine, std::optional<std::string> thread = {},
                         bool file = false) {
  zolt_client::Message m;
  m.id = std::move(id);
  m.ts = ts;
  m.mine = mine;
  // Reads m.id and not id, because the parameter was moved from three lines up.
  m.body = "body of " + m.id;
  m.thread = std::move(thread);
  // The attachment carries a key that is not empty, which lets the file list test tell a blanked
  // key in an answer from the one still stored.
  if (file) {
    zolt_client::Attachment a;
    a.id = std::string(64, 'b');
    a.key = "c2VjcmV0IGtleQ==";
    a.name = "f.txt";
    m.att = a;
  }
  return m;
}

// A signed-in device whose state is given one active group straight away. No MLS group stands
// behind it, so a command that passes its own checks still ends in "not found" at the send.
struct Chat : app_test::LocalDevice {
  Chat() {
    zolt_client::ConversationInfo c;
    c.id = kChat;
    c.kind = zolt_client::ConvKind::group;
    c.active = true;
    c.members = {"ann@h.x", "bob@h.x"};
    state().conversations[kChat] = c;
  }
};

// Two different answers carry this test: a specific refusal means that a check stopped the
// command, while "not found" on valid input means that the checks let it through to the send.
TEST(Bookmarks, ChecksAndLimitsBeforeAnythingIsSent) {
  Chat ann;
  // text1 has no attachment and file1 has one. The deleted file2 below keeps its attachment, so
  // its refusal has to come from the deleted flag.
  ann.state().messages.set(kChat, {msg("text1", 1, true), msg("file1", 2, false, {}, true)});
  auto deleted = msg("file2", 3, false, {}, true);
  deleted.deleted = true;
  ann.state().messages.append(kChat, deleted);
  const std::string url = "https://example.org/a";
  const std::string bad_bookmark = "a bookmark needs a title (≤ 80 characters) and an http(s) link or a file";
  auto add = [&](nlohmann::json args) {
    args["conversation"] = kChat;
    return ann.call("bookmark_add", args);
  };
  const std::pair<nlohmann::json, app::Answer> cases[] = {
      {{{"title", std::string(81, 't')}, {"url", url}}, bad(bad_bookmark)},
      {{{"title", "   "}, {"url", url}}, bad(bad_bookmark)},
      {{{"title", "t\nu"}, {"url", url}}, bad(bad_bookmark)},
      {{{"title", "t"}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"url", url}, {"message", "file1"}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"url", "ftp://example.org"}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"url", "HTTPS://example.org"}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"url", "https://exa mple.org"}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"url", "https://" + std::string(2041, 'a')}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"url", ""}}, bad(bad_bookmark)},
      {{{"title", "t"}, {"message", "text1"}}, bad("bookmark a message with a file in this conversation")},
      {{{"title", "t"}, {"message", "file2"}}, bad("bookmark a message with a file in this conversation")},
      {{{"title", "t"}, {"message", "nothing"}}, bad("bookmark a message with a file in this conversation")},
      // within the limits: refused only when sending (no MLS group here)
      {{{"title", " " + std::string(80, 't') + " "}, {"url", "https://" + std::string(2040, 'a')}},
       bad("not found")},
      {{{"title", "t"}, {"message", "file1"}}, bad("not found")},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(add(args), want) << args.dump().substr(0, 100);
  EXPECT_EQ(ann.call("bookmark_add", {{"conversation", std::string(32, 'd')}, {"title", "t"}, {"url", url}}),
            bad("not found"));
  // Even the calls that got as far as the send left no bookmark behind, so a failed send does not
  // leave a local entry.
  EXPECT_TRUE(ann.state().teams.find.bookmarks.empty());

  // Fifty shown: the next is refused; removed ones take no room.
  auto& list = ann.state().teams.find.bookmarks[kChat];
  // Ids rise while times fall: b100 has time 1000 and b149 has 951. Listing by id would therefore
  // give the reverse of the order expected below.
  for (int i = 0; i < 50; ++i) {
    zolt_client::Bookmark b;
    b.id = "b" + std::to_string(100 + i);
    b.title = "t";
    b.url = url;
    b.ts = static_cast<std::uint64_t>(1000 - i);
    list[b.id] = b;
  }
  EXPECT_EQ(add({{"title", "t"}, {"url", url}}), bad("at most 50 bookmarks"));
  // The entry stays in the map, switched off. The map still holds 50 entries but 49 count, which
  // makes room for one more.
  list["b100"].on = false;
  EXPECT_EQ(add({{"title", "t"}, {"url", url}}), bad("not found"));  // past the limit check, to the send
  // Listed oldest change first, the removed one left out.
  const nlohmann::json shown = ann.ok("bookmarks", {{"conversation", kChat}});
  ASSERT_EQ(shown.size(), 49u);
  EXPECT_EQ(shown[0]["id"], "b149");
  EXPECT_EQ(shown[48]["id"], "b101");
  // A bookmark already removed is answered like one that never existed.
  EXPECT_EQ(ann.call("bookmark_remove", {{"conversation", kChat}, {"id", "b100"}}), bad("not found"));
  EXPECT_EQ(ann.call("bookmark_remove", {{"conversation", kChat}, {"id", "zzz"}}), bad("not found"));
  EXPECT_EQ(ann.ok("bookmarks", {{"conversation", std::string(32, 'e')}}), nlohmann::json::array());
  // An archived conversation still lists but takes no change.
  ann.state().conversations[kChat].archived = true;
  EXPECT_EQ(ann.ok("bookmarks", {{"conversation", kChat}}).size(), 49u);
  // b101 exists and is on, so the refusal comes from the archived state, and it comes before the
  // send that would have answered "not found".
  EXPECT_EQ(ann.call("bookmark_remove", {{"conversation", kChat}, {"id", "b101"}}),
            bad("this conversation is archived (read-only); unarchive it to post"));
  // The entries above were written into the state directly, and each command either refused or
  // just read, so no save was due.
  EXPECT_FALSE(ann.saved());
}

// Limits are approached from both sides with a margin of one minute, so that the time the test
// itself takes cannot move a case across its limit.
TEST(LaterList, TimesNotesAndTextsAtAndPastTheirLimits) {
  Chat ann;
  ann.state().messages.set(kChat, {msg("m1", 1, false)});
  const std::uint64_t now = zolt_client::now_ms();
  // 366 days in milliseconds (366 × 86400000), so a leap year still counts as one year ahead.
  const std::uint64_t year = 31622400000;
  const std::string when = "pick a time in the future, at most a year ahead";
  auto remind = [&](std::uint64_t at, std::string note, std::string message = "m1") {
    return ann.call("remind_me", {{"conversation", kChat}, {"message", message}, {"at", at}, {"note", note}});
  };
  EXPECT_EQ(remind(now - 1, ""), bad(when));
  EXPECT_EQ(remind(now + year + 60000, ""), bad(when));
  EXPECT_EQ(remind(now + 60000, std::string(201, 'n')), bad("the note is at most 200 characters, one line"));
  EXPECT_EQ(remind(now + 60000, "a\tb"), bad("the note is at most 200 characters, one line"));
  EXPECT_EQ(remind(now + 60000, "x", "m2"), bad("not found"));
  // The note is 202 characters with a line break in front, yet it passes: trimming comes before
  // the length and one-line checks and leaves exactly 200.
  auto made = remind(now + year - 60000, "\n" + std::string(200, 'n') + " ");
  ASSERT_TRUE(made) << made.error();
  const nlohmann::json r = nlohmann::json::parse(*made);
  EXPECT_EQ(r["note"], std::string(200, 'n'));
  EXPECT_EQ(r["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(r["done"], false);
  EXPECT_TRUE(ann.saved());

  // A null thread plans a message outside of a thread; a given one has to be a stored message, as
  // "nope" and "m1" show below.
  auto schedule = [&](std::string text, std::uint64_t at, nlohmann::json thread = nullptr) {
    return ann.call("schedule_message",
                    {{"conversation", kChat}, {"text", text}, {"thread", thread}, {"at", at}});
  };
  EXPECT_EQ(schedule(" \n ", now + 60000), bad("write the message first"));
  EXPECT_EQ(schedule(std::string(16385, 'x'), now + 60000), bad("messages are 1..16384 bytes"));
  EXPECT_EQ(schedule("hi", now + 60000, "nope"), bad("not found"));
  // One space, 16382 letters and one space are 16384 bytes, the largest size allowed. Blank text
  // is refused, but the text itself is not trimmed, so the spaces count.
  auto planned = schedule(" " + std::string(16382, 'x') + " ", now + 60000, "m1");
  ASSERT_TRUE(planned) << planned.error();
  const nlohmann::json s = nlohmann::json::parse(*planned);
  EXPECT_EQ(s["text"].get<std::string>().size(), 16384u);  // kept with its spaces
  EXPECT_EQ(s["thread"], "m1");
  EXPECT_EQ(s["device"], "ann@h.x/desk-000001");

  // The answer is a pair of lists, reminders first and scheduled messages second.
  const nlohmann::json listed = ann.ok("later_list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].size(), 1u);
  EXPECT_EQ(listed[1].size(), 1u);
  EXPECT_EQ(ann.call("reminder_cancel", {{"id", r["id"]}}), "null");
  EXPECT_EQ(ann.call("reminder_cancel", {{"id", "nothing"}}), bad("not found"));
  EXPECT_EQ(ann.ok("later_list")[0], nlohmann::json::array());
  // Without a server nothing is sent, so the flag is set by hand to reach the refusal for a
  // message that has gone out.
  ann.state().teams.later.scheduled.at(s["id"]).sent = true;
  EXPECT_EQ(ann.call("scheduled_cancel", {{"id", s["id"]}}), bad("it was already sent"));
  EXPECT_EQ(ann.call("scheduled_cancel", {{"id", "nothing"}}), bad("not found"));
}

// Only entries that may still fire or be sent count against the 500: finished ones wait for the
// sweep and must not block new ones.
TEST(LaterList, OnlyPendingEntriesCountAgainstTheLimit) {
  Chat ann;
  ann.state().messages.set(kChat, {msg("m1", 1, false)});
  // An hour ahead, so none of the entries falls due while the test runs.
  const std::uint64_t at = zolt_client::now_ms() + 3600000;
  auto& later = ann.state().teams.later;
  // Fills both lists to exactly 500 pending entries, so the next one of either kind is refused.
  for (int i = 0; i < 500; ++i) {
    zolt_client::Reminder r;
    r.id = "r" + std::to_string(1000 + i);
    r.conversation = kChat;
    r.message = "m1";
    r.at = at;
    later.reminders[r.id] = r;
    zolt_client::Scheduled s;
    s.id = "s" + std::to_string(1000 + i);
    s.conversation = kChat;
    s.text = "t";
    s.at = at;
    later.scheduled[s.id] = s;
  }
  auto remind = [&] {
    return ann.call("remind_me", {{"conversation", kChat}, {"message", "m1"}, {"at", at}, {"note", ""}});
  };
  auto schedule = [&] {
    return ann.call("schedule_message", {{"conversation", kChat}, {"text", "t"}, {"at", at}});
  };
  EXPECT_EQ(remind(), bad("at most 500 reminders"));
  EXPECT_EQ(schedule(), bad("at most 500 scheduled messages"));
  // Two reminders finish in different ways, leaving 498 pending: two more fit and the third is
  // refused. For scheduled messages an error also counts as finished, so three drop out and three
  // fit.
  later.reminders["r1000"].cancelled = true;
  later.reminders["r1001"].done = true;
  later.scheduled["s1000"].sent = true;
  later.scheduled["s1001"].error = "gone";
  later.scheduled["s1002"].cancelled = true;
  EXPECT_TRUE(remind());
  EXPECT_TRUE(remind());
  EXPECT_EQ(remind(), bad("at most 500 reminders"));
  EXPECT_TRUE(schedule());
  EXPECT_TRUE(schedule());
  EXPECT_TRUE(schedule());
  EXPECT_EQ(schedule(), bad("at most 500 scheduled messages"));
}

TEST(ConversationFiles, NewestFirstWithoutDeletedOnesOrKeys) {
  Chat ann;
  // A copy is filled here and put back with set below; changing it does not touch the stored
  // messages until then.
  auto list = ann.state().messages.list(kChat);
  for (int i = 0; i < 10; ++i) list.push_back(msg("t" + std::to_string(i), 10 + i, false));
  // f1 is stored after the ten texts but is older than them, so the expected order can only come
  // from the times. The newest file, f3, is deleted and must not lead the list.
  list.push_back(msg("f1", 5, false, {}, true));
  list.push_back(msg("f2", 50, true, {}, true));
  auto gone = msg("f3", 60, false, {}, true);
  gone.deleted = true;
  list.push_back(gone);
  auto same = msg("f4", 5, false, {}, true);
  list.push_back(same);
  ann.state().messages.set(kChat, list);
  const nlohmann::json files = ann.ok("conversation_files", {{"conversation", kChat}});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["id"], "f2");
  EXPECT_EQ(files[1]["id"], "f1");  // equal times keep the stored order
  EXPECT_EQ(files[2]["id"], "f4");
  for (const auto& f : files) EXPECT_EQ(f["att"]["key"], "");
  // Index 10 is f1, the first entry after the ten texts.
  EXPECT_EQ(ann.state().messages.list(kChat)[10].att->key, "c2VjcmV0IGtleQ==");  // the stored copy keeps it
  EXPECT_EQ(ann.ok("conversation_files", {{"conversation", std::string(32, 'f')}}), nlohmann::json::array());
}

TEST(MyThreads, ThreadsThisAccountWroteIn) {
  Chat ann;
  const std::string other(32, 'd');
  zolt_client::ConversationInfo c = ann.state().conversations[kChat];
  c.id = other;
  ann.state().conversations[other] = c;
  // A preview holds 60 characters: this root of 61 is cut and gets an ellipsis, the other one of
  // exactly 60 stays as it is.
  auto root_mine = msg("r1", 1, true);
  root_mine.body = std::string(61, 'x');
  auto root_theirs = msg("r2", 2, false);
  root_theirs.body = std::string(60, 'y');
  // A thread belongs in the list when this account wrote its root or a reply, and it has a reply.
  // r3 drops out for want of a reply, r4 because its one reply is from someone else. r5 stays
  // through the own reply, with an empty preview as its root is not stored.
  ann.state().messages.set(
      kChat, {
                 root_mine, root_theirs, msg("r3", 3, true),  // r3: no reply yet
                 msg("a", 10, false, "r1"), msg("b", 20, false, "r1"), msg("c", 15, true, "r2"),
                 msg("d", 30, false, "r4"), msg("e", 25, true, "r5"),  // a root no longer stored
             });
  // Index 4 is "b", so of the two replies to r1 just "a" is still unread.
  ann.state().messages.rewrite(kChat, [](auto& list) { list[4].read = true; });
  ann.state().messages.set(other, {msg("z", 25, true, "r9")});
  // Messages of a conversation no longer listed are left out.
  ann.state().messages.set(std::string(32, 'e'), {msg("q", 99, true, "r1")});
  const nlohmann::json rows = ann.ok("my_threads");
  // Rows go by the time of the last reply, newest first: r9 and r5 at 25, r1 at 20, r2 at 15.
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0]["root"], "r9");  // 25, conversation `other` sorts before kChat
  EXPECT_EQ(rows[0]["conversation"], other);
  EXPECT_EQ(rows[1]["root"], "r5");
  EXPECT_EQ(rows[1]["preview"], "");
  EXPECT_EQ(rows[2]["root"], "r1");
  EXPECT_EQ(rows[2]["replies"], 2);
  EXPECT_EQ(rows[2]["unread"], 1);
  EXPECT_EQ(rows[2]["last_ts"], 20);
  EXPECT_EQ(rows[2]["preview"], std::string(60, 'x') + "…");
  EXPECT_EQ(rows[3]["root"], "r2");
  EXPECT_EQ(rows[3]["preview"], std::string(60, 'y'));
  // The one reply to r2 is this account's own, and that does not count as unread although nothing
  // marked it read.
  EXPECT_EQ(rows[3]["unread"], 0);
}

}  // namespace
