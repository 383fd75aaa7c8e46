// A restored state holds no list in memory: every read is answered from the rows with the changes
// since the last commit over them, and must answer exactly what the same lists held in memory do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jsonrec/jsonrec.hpp"
#include "signed_in.hpp"
#include "zolt_client/state/bundle_export.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::state_test {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

Attachment file(std::string id, std::string name) {
  Attachment a;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

// A chat with threads, quotes, files, own and read messages, system lines and an id given twice;
// one with messages whose time runs out; an empty one.
Message::Map history() {
  // c1 ends up with 41 messages, 40 from the loop and the second m6, and c2 with 12. The tests
  // below count on these numbers, so a change here also changes the totals of 41, 3, 28 and 8 that
  // they expect.
  Message::Map h;
  // Indexing the map is enough to create the conversation with an empty list, so a list without
  // any rows must survive the save and the restore too.
  h["c0-empty"];
  for (int i = 0; i < 40; ++i) {
    Message m = message("m" + std::to_string(i), kT0 + static_cast<std::uint64_t>(i) * 1000);
    // The remainders are picked so that the marks overlap: m31 is in the thread of m0, quotes m2
    // and carries f1 all at once, while m6 is in the thread here but its later namesake is not.
    if (i % 5 == 1) m.thread = "m0";
    if (i % 7 == 3) m.reply = ReplyRef{"m2", "bob", "text of m2"};
    // Gives f0 to m4 and m22, and f1 to m13 and m31. Together with e5 in c2, f1 is carried by
    // three messages in two conversations.
    if (i % 9 == 4) m.att = file("f" + std::to_string(i % 2), "a.png");
    if (i % 4 == 0) m.mine = true;
    if (i < 20) m.read = true;
    if (i == 30) m.system = "joined";
    h["c1"].push_back(std::move(m));
  }
  h["c1"].push_back(message("m6", kT0 + 99'000));  // the same id again, later
  for (int i = 0; i < 12; ++i) {
    Message m = message("e" + std::to_string(i), kT0 + static_cast<std::uint64_t>(i));
    // e0, e3, e6 and e9 run out at a fixed time, 10'000 to 10'009 ms after kT0. The next line
    // gives e1, e4, e7 and e10 a ttl in seconds instead, counted from the message's own time, so
    // e1 runs out at kT0 + 1 + 60'000.
    if (i % 3 == 0) m.expires_ms = kT0 + 10'000 + static_cast<std::uint64_t>(i);
    if (i % 3 == 1) m.ttl = 60;
    if (i == 5) m.att = file("f1", "b.txt");
    h["c2"].push_back(std::move(m));
  }
  return h;
}

std::vector<std::string> ids(const Message::List& l) {
  std::vector<std::string> out;
  for (const Message& m : l) out.push_back(m.id);
  return out;
}

// Every read the accessor answers, as far as the history above asks it.
void expect_same_reads(const Messages& live, const Messages& want) {
  // Stops here when the names differ, since the loop below walks only the lists of `want` and
  // would miss one that `live` has in excess. The stop leaves only this helper; the calling test
  // goes on.
  ASSERT_EQ(live.lists(), want.lists());
  EXPECT_EQ(live.total(), want.total());
  EXPECT_EQ(live.empty(), want.empty());
  for (const std::string& c : want.lists()) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(live.has_list(c));
    EXPECT_EQ(live.count(c), want.count(c));
    EXPECT_EQ(live.list(c), want.list(c));
    EXPECT_EQ(live.last(c), want.last(c));
    // Covers none, one, a few, and more than any list holds: 500 against the 41 of c1 must give
    // the whole list.
    for (std::size_t n : {0u, 1u, 3u, 500u}) EXPECT_EQ(live.newest(c, n), want.newest(c, n)) << n;
    // Each id asks something different: m0 heads a thread, m2 is quoted, m6 stands twice, m30 is a
    // system line, e3 exists in c2 only, n1 comes from some of the changes, and none is in no
    // list. All are asked of every conversation, so an id must not be found through another chat's
    // rows.
    for (const char* id : {"m0", "m2", "m6", "m30", "e3", "n1", "none"}) {
      EXPECT_EQ(live.find(c, id), want.find(c, id)) << id;
      EXPECT_EQ(live.find_ordinary(c, id), want.find_ordinary(c, id)) << id;
      EXPECT_EQ(live.contains(c, id), want.contains(c, id)) << id;
      EXPECT_EQ(live.thread_size(c, id), want.thread_size(c, id)) << id;
    }
    // Runs one of the visiting reads and gives the ids in the order visited, so both a missing
    // message and a wrong order show up as a difference.
    auto seen = [&](const Messages& ms, auto&& walk) {
      Message::List out;
      walk(ms, [&](const Message& m) { out.push_back(m); });
      return ids(out);
    };
    for (const char* id : {"m0", "m2", "m6", "none"}) {
      auto thread = [&](const Messages& ms, const Messages::Visit& v) { ms.for_each_in_thread(c, id, v); };
      EXPECT_EQ(seen(live, thread), seen(want, thread)) << id;
    }
    auto unread = [&](const Messages& ms, const Messages::Visit& v) { ms.for_each_unread(c, v); };
    auto each = [&](const Messages& ms, const Messages::Visit& v) { ms.for_each(c, v); };
    EXPECT_EQ(seen(live, unread), seen(want, unread));
    EXPECT_EQ(seen(live, each), seen(want, each));
    auto mine = [](const Message& m) { return m.mine; };
    EXPECT_EQ(live.find_if(c, mine), want.find_if(c, mine));
    EXPECT_EQ(live.any(c, mine), want.any(c, mine));
  }
  for (const char* f : {"f0", "f1", "f9"}) EXPECT_EQ(live.carries_file(f), want.carries_file(f)) << f;
  EXPECT_TRUE(live == want);
}

// Rows that say which reads were asked of them: a root, its reply and another message.
class AskedRows final : public Messages::Rows {
 public:
  std::vector<By> asked;
  // Notes the kind of read before answering it, so a test can tell which index was asked for and
  // how often. A visitor that returns false ends the walk; the true at the end says that the rows
  // could be read.
  bool scan(std::string_view, const Ask& ask, const Visit& visit) override {
    asked.push_back(ask.by);
    Message root = message("r", kT0), reply = message("a", kT0 + 1), other = message("o", kT0 + 2);
    reply.thread = "r";
    // Positions count the rows passed over as well. Asked for thread r, the walk visits only the
    // reply a, and hands it over at position 2.
    std::int64_t at = 0;
    for (Message m : {root, reply, other})
      if (++at; selects(ask, m) && !visit(at, std::move(m))) break;
    return true;
  }
  bool count(std::string_view, std::size_t& n) override { return n = 3, true; }
  bool earliest(std::string_view, const std::function<bool(std::int64_t)>&,
                std::optional<std::uint64_t>& up) override {
    return up.reset(), true;
  }
  bool carrying(std::string_view, std::vector<std::string>&) override { return true; }
  const void* source() const override { return this; }
};

// A thread of a list whose rows are behind it is read by the threads' index, not the whole chat.
TEST(MessageRowsAsked, AThreadIsReadByItsIndex) {
  auto rows = std::make_shared<AskedRows>();
  const Messages ms(rows, {"c1"});
  std::vector<std::string> seen;
  // The answer alone would be the same after reading the whole chat and filtering it. The check on
  // `asked` is what shows that there was exactly one read, and by thread.
  ms.for_each_in_thread("c1", "r", [&](const Message& m) { seen.push_back(m.id); });
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(rows->asked, std::vector<Messages::Rows::By>{Messages::Rows::By::thread});
}

class MessageRows : public state_test::SignedIn {
 protected:
  MessageRows() : SignedIn("zolt-messagerows") {}
  void SetUp() override {
    sign_in();
    // A fatal failure inside sign_in() returns only from sign_in(), so it has to be looked for
    // here before building on a state that is not signed in.
    if (HasFatalFailure()) return;
    st_.messages = Messages(history());
    fresh();
  }
  // The folder anew with the history saved (`st_` itself is never saved: it holds it in memory).
  void fresh() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    // Saves through a copy with its own StateFile, which goes away at the end of this function.
    // The tests then open the folder again with restored(), while `st_` keeps the history in
    // memory as the list to compare with.
    State st = st_;
    st.file = StateFile::create(dir_, vault_);
    ASSERT_TRUE(st.save().has_value());
  }
  std::optional<State> restored() {
    auto back = restore_saved_state(StateFile::create(dir_, vault_), engine());
    EXPECT_TRUE(back.has_value()) << back.error().to_string();
    if (!back || !*back) return std::nullopt;
    (*back)->messages.hold_at_most(0);
    // Moved out, not copied: a copied State holds all its lists in memory, and the tests that
    // expect no held list would then fail from the start.
    return std::move(**back);
  }
  // Tells whether any list has been read into memory, which separates an answer taken from the
  // rows from one taken from a loaded list.
  bool held_any(const Messages& ms) {
    for (const std::string& c : ms.lists())
      if (ms.held(c)) return true;
    return false;
  }
};

// A change, and what it answered (counts and ids), to compare with the lists in memory.
struct Change {
  const char* name;
  std::function<std::string(Messages&)> run;
  bool holds = false;  // reads the list into memory
};

std::string n(std::size_t v) {
  return std::to_string(v);
}

// The comma after every id keeps neighbours apart, so the ids m1 and m6 give "m1,m6,".
std::string joined(const Message::List& l) {
  std::string out;
  for (const Message& m : l) out += m.id + ",";
  return out;
}

// Names the conversation with its messages, so n4 running out in c1 gives "c1:n4,;", and nothing
// expired gives an empty string.
std::string expired(const std::vector<Messages::Expired>& e) {
  std::string out;
  for (const auto& x : e) out += x.conversation + ":" + joined(x.gone) + ";";
  return out;
}

// Each entry is run on the restored lists and on the ones in memory, and both the returned text
// and the later reads must agree. An entry must therefore depend on nothing but the lists it is
// given. The order matters too: the test that piles the changes up relies on `set` leaving c1 a
// message for `rewrite` to pop.
const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"append",
       [](Messages& ms) {
         ms.append("c1", message("n1", kT0 + 200'000));
         return std::string();
       }},
      {"append to an empty list",
       [](Messages& ms) {
         ms.append("c0-empty", message("n2", kT0));
         return std::string();
       }},
      {"update by id",
       [](Messages& ms) { return n(ms.update("c1", "m6", [](Message& m) { m.body += " edited"; })); }},
      {"update a system line only when asked",
       [](Messages& ms) {
         // Puts the count of the update with the flag and the count of the one without it side by
         // side, so a difference in either shows. The body also tells which of the two took
         // effect.
         return n(ms.update(
                    "c1", "m30", [](Message& m) { m.body = "x"; }, true)) +
                n(ms.update("c1", "m30", [](Message& m) { m.body = "y"; }));
       }},
      {"update an id to another",
       [](Messages& ms) { return n(ms.update("c1", "m9", [](Message& m) { m.id = "m2"; })); }},
      {"update ids",
       [](Messages& ms) {
         // m6 is named twice and also stands twice in c1. Flipping a flag makes a repeated change
         // visible: a message changed twice would be back where it began, which setting the flag
         // to true would hide.
         return n(ms.update_ids("c1", {"m6", "m11", "m6"}, [](Message& m) { m.forwarded = !m.forwarded; }));
       }},
      {"mark read",
       [](Messages& ms) { return n(ms.update_unread("c1", [](Message& m) { m.read = true; })); }},
      {"replies",
       [](Messages& ms) {
         // Dereferences the reply without a check, so the update must hand over only messages that
         // quote something. In the history these are m3, m10, m17, m24, m31 and m38.
         return n(ms.update_replies_to("c1", "m2", [](Message& m) { m.reply->preview += "."; }));
       }},
      {"a file",
       [](Messages& ms) { return n(ms.update_file("f1", [](Message& m) { m.att->name += "x"; })); }},
      {"a file let go",
       [](Messages& ms) { return n(ms.update_file("f0", [](Message& m) { m.att.reset(); })); }},
      {"update if",
       [](Messages& ms) {
         return n(ms.update_if(
             "", [](const Message& m) { return m.mine; }, [](Message& m) { m.body += "!"; }));
       }},
      {"remove by id", [](Messages& ms) { return n(ms.remove("c1", "m6")); }},
      {"remove the last",
       [](Messages& ms) {
         // In the history the last message is the later m6, whose id also stands further up.
         // Appending straight after the removal makes the end of the list move back and forward
         // again before anything is saved.
         std::string out = n(ms.remove("c1", ms.last("c1") ? ms.last("c1")->id : "none"));
         ms.append("c1", message("n3", kT0 + 300'000));
         return out;
       }},
      {"remove if",
       [](Messages& ms) {
         return joined(ms.remove_if("c1", [](const Message& m) { return m.thread.has_value(); }));
       }},
      {"expiry",
       [](Messages& ms) {
         // At kT0 + 10'005 the times of e0 (10'000) and e3 (10'003) have passed, but not those of
         // e6 (10'006) and e9 (10'009). At kT0 + 61'000 the ttl of 60 seconds has run out as well
         // for e1, e4, e7 and e10. Asking for the same time twice checks that a message already
         // taken is not given again.
         return expired(ms.take_expired(kT0 + 10'005)) + "|" + expired(ms.take_expired(kT0 + 10'005)) + "|" +
                expired(ms.take_expired(kT0 + 61'000));
       }},
      {"an appended message expires",
       [](Messages& ms) {
         // n4 has no row yet when it runs out, so the expiry has to look at the unsaved changes as
         // well as at the stored rows.
         Message m = message("n4", kT0);
         m.expires_ms = kT0 + 1;
         ms.append("c1", m);
         return expired(ms.take_expired(kT0 + 2));
       }},
      {"set",
       [](Messages& ms) {
         ms.set("c1", {message("s1", kT0)});
         return std::string();
       },
       true},
      {"merge",
       [](Messages& ms) {
         // g1 has the same time as e4, kT0 + 4, so the comparison puts neither first and the two
         // sides must settle the tie alike.
         ms.merge("c2", {message("g1", kT0 + 4)},
                  [](const Message& a, const Message& b) { return a.ts < b.ts; });
         return std::string();
       },
       true},
      {"rewrite",
       [](Messages& ms) {
         ms.rewrite("c1", [](Message::List& l) { l.pop_back(); });
         return std::string();
       },
       true},
      {"remove list",
       [](Messages& ms) {
         ms.remove_list("c1");
         return std::string();
       }},
      {"make list",
       [](Messages& ms) {
         // c3 is new, while c2 already has messages; the comparison shows that making an existing
         // list treats them as it does in memory.
         ms.make_list("c3");
         ms.make_list("c2");
         return std::string();
       },
       true},
      {"clear",
       [](Messages& ms) {
         ms.clear();
         return std::string();
       }},
  };
  return all;
}

TEST_F(MessageRows, EveryChangeReadsAsTheListsInMemoryBeforeAndAfterItsSave) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    fresh();
    auto back = restored();
    ASSERT_TRUE(back);
    EXPECT_FALSE(held_any(back->messages));
    Messages want(history());
    // Compares what the change answered. The lists themselves are compared three times below: with
    // the change still unsaved over the rows, after the save, and from a second restore that knows
    // only what was written.
    EXPECT_EQ(change.run(back->messages), change.run(want));
    // Only the changes that take a whole list read it into memory.
    if (!change.holds) {
      EXPECT_FALSE(held_any(back->messages));
    }
    expect_same_reads(back->messages, want);
    ASSERT_TRUE(back->save().has_value());
    // Holds for the changes that read a whole list too: restored() set the bound to 0, so the save
    // lets go of every list.
    EXPECT_FALSE(held_any(back->messages));
    expect_same_reads(back->messages, want);
    auto again = restored();
    ASSERT_TRUE(again);
    expect_same_reads(again->messages, want);
  }
}

// Every change in turn over the changes before it, saved after every other one.
TEST_F(MessageRows, ChangesOverUnsavedChangesReadAsTheListsInMemory) {
  auto back = restored();
  ASSERT_TRUE(back);
  Messages want(history());
  bool save = false;
  for (int round = 0; round < 2; ++round)
    for (const Change& change : changes()) {
      // These two would take away the messages that the following changes are meant to work on.
      if (std::string_view(change.name) == "clear" || std::string_view(change.name) == "remove list")
        continue;
      SCOPED_TRACE(std::string(change.name) + " in round " + std::to_string(round));
      EXPECT_EQ(change.run(back->messages), change.run(want));
      expect_same_reads(back->messages, want);
      // Flips before the check, so the first, third, fifth change and so on are saved, and each of
      // the others stays pending under the next one. The last, `make list`, is left unsaved in
      // both rounds, which is why another save follows the loops.
      save = !save;
      if (save) {
        ASSERT_TRUE(back->save().has_value());
      }
    }
  ASSERT_TRUE(back->save().has_value());
  auto again = restored();
  ASSERT_TRUE(again);
  expect_same_reads(again->messages, want);
}

// The lists held in memory after a save are the ones used last, within their bound.
TEST_F(MessageRows, HeldListsStayWithinTheirBound) {
  auto back = restored();
  ASSERT_TRUE(back);
  // The bound counts messages, not lists. The empty rewrites change nothing but read both lists
  // in, c1 last, so c1 is dropped for its size although it was used more recently than c2.
  back->messages.hold_at_most(20);
  back->messages.rewrite("c2", [](Message::List&) {});
  back->messages.rewrite("c1", [](Message::List&) {});
  ASSERT_TRUE(back->save().has_value());
  // c1 (41) is over the bound by itself, c2 (12) fits.
  EXPECT_FALSE(back->messages.held("c1"));
  EXPECT_TRUE(back->messages.held("c2"));
  // Lowering the bound is followed by a save before the check, since the lists are let go with the
  // save.
  back->messages.hold_at_most(0);
  ASSERT_TRUE(back->save().has_value());
  EXPECT_FALSE(back->messages.held("c2"));
  expect_same_reads(back->messages, Messages(history()));
}

// The export and the history bundle stream the rows with the bytes the lists in memory give.
TEST_F(MessageRows, TheBundleStreamsTheRowsWithTheSameBytes) {
  auto back = restored();
  ASSERT_TRUE(back);
  back->messages.append("c2", message("n1", kT0 + 5));
  st_.messages.append("c2", message("n1", kT0 + 5));
  // Three messages, then more than either list holds, then the largest value of the type, which
  // works as no limit.
  for (std::size_t newest : {std::size_t{3}, std::size_t{50}, static_cast<std::size_t>(-1)}) {
    const crypto::SecretBytes a = link::bundle_json(*back, newest);
    const crypto::SecretBytes b = link::bundle_json(st_, newest);
    EXPECT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end())) << newest;
  }
  // The export must have passed the rows through without loading a list.
  EXPECT_FALSE(held_any(back->messages));
}

// A copy holds its lists itself: what the original changes and commits later is not the copy's.
TEST_F(MessageRows, ACopyKeepsItsOwnLists) {
  auto back = restored();
  ASSERT_TRUE(back);
  back->messages.append("c1", message("n1", kT0 + 200'000));
  const State copy = *back;
  for (const std::string& c : copy.messages.lists()) EXPECT_TRUE(copy.messages.held(c)) << c;
  // Changes the stored rows under the copy. If the copy still read from them it would lose m2, and
  // it must also keep n1, which was not yet saved when the copy was taken.
  back->messages.remove("c1", "m2");
  ASSERT_TRUE(back->save().has_value());
  Messages want(history());
  want.append("c1", message("n1", kT0 + 200'000));
  expect_same_reads(copy.messages, want);
}

// A start reads no message: a damaged row surfaces where it is read, and then nothing is
// committed, so no list is written short.
TEST_F(MessageRows, ADamagedRowIsFoundWhereReadAndStopsTheSaves) {
  {
    auto c = side();
    ASSERT_TRUE(c);
    // The text is still valid JSON but its id is a number, so it fails as a message and not as
    // JSON. It is the row with the highest seq in c1, at the end where the append below meets it.
    ASSERT_TRUE(c->exec(
        "UPDATE messages SET json = '{\"id\": 5}' WHERE conv = 'c1' AND seq = (SELECT max(seq) FROM messages "
        "WHERE conv = 'c1')"));
  }
  auto back = restored();
  ASSERT_TRUE(back);
  // c2 reads as before and the state does not yet count as unreadable: damage in c1 shows only
  // once c1 is read.
  EXPECT_EQ(back->messages.list("c2"), history()["c2"]);
  EXPECT_FALSE(back->messages.unreadable());
  back->messages.append("c1", message("n1", kT0 + 200'000));
  EXPECT_TRUE(back->messages.unreadable());
  auto saved = back->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(), "storage: state: the stored messages do not read");
  auto c = side();
  ASSERT_TRUE(c);
  auto n = c->prepare("SELECT count(*) FROM messages WHERE conv = 'c1'");
  ASSERT_TRUE(n && n->step().value_or(false));
  // Still the 41 rows of the history: n1 was not written, and the damaged row was neither dropped
  // nor replaced.
  EXPECT_EQ(n->int64(0), 41);
}

// A database of the first layout gains the columns the rows are now found by, filled from the
// messages, once, when it is opened.
TEST_F(MessageRows, AnOlderLayoutGainsItsColumnsOnce) {
  st_.file.reset();
  {
    auto c = side();
    ASSERT_TRUE(c);
    // The indexes go first because SQLite refuses to drop a column that an index uses. Setting the
    // schema number back to 1 is what makes the next opening see the older layout.
    ASSERT_TRUE(
        c->exec("DROP INDEX messages_up; DROP INDEX messages_file; DROP INDEX messages_unread;"
                "ALTER TABLE messages DROP COLUMN up; ALTER TABLE messages DROP COLUMN file;"
                "ALTER TABLE messages DROP COLUMN unread; UPDATE meta SET value = 1 WHERE name = 'schema'"));
  }
  auto back = restored();
  ASSERT_TRUE(back);
  expect_same_reads(back->messages, Messages(history()));
  auto c = side();
  ASSERT_TRUE(c);
  auto count = [&](const std::string& sql) {
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st ? st->int64(0) : -1;
  };
  EXPECT_EQ(count("SELECT value FROM meta WHERE name = 'schema'"), kDatabaseSchema);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE file = 'f1'"), 3);
  // Rows neither read nor own: 15 of m20 to m39 (five are own, and the system line m30 counts),
  // the later m6, and all 12 of c2.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE unread = 1"), 28);
  // The four messages of c2 with a fixed expiry and the four with a ttl; no message of c1 has
  // either.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE up IS NOT NULL"), 8);
  // For a ttl the column holds the moment it runs out: the message's time, kT0 + 1, plus 60
  // seconds in milliseconds.
  EXPECT_EQ(count("SELECT up FROM messages WHERE id = 'e1'"), static_cast<std::int64_t>(kT0 + 1 + 60'000));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE name IN ('messages_up', 'messages_file', "
                  "'messages_unread')"),
            3);
}

}  // namespace
}  // namespace zolt_client::state_test
