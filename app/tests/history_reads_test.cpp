// A chat read a page at a time and the search over the whole history, through the dispatcher: from
// the live state before anything is saved, and from a reader of the state database after a save
// (never the client-state lock), both answering the same.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bytes.hpp"
#include "local_support.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/reads.hpp"
#include "zolt_client/store/store.hpp"

namespace {

using app_test::ids_of;
using app_test::LocalDevice;
using app_test::msg;
using zolt_client::ConversationInfo;
using zolt_client::Message;
using zolt_client::State;

ConversationInfo conv(std::string id) {
  ConversationInfo c;
  c.id = std::move(id);
  c.last_ts = 1;
  c.active = true;
  return c;
}

std::vector<std::string> hit_ids(const nlohmann::json& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(std::string(h["conversation"]) + "/" + std::string(h["message"]["id"]));
  return out;
}

void save(LocalDevice& d) {
  std::lock_guard lock(d.shared->lock);
  ASSERT_TRUE(d.state().save().has_value());
}

// A message's row made unreadable as a record (on a connection of the test's own): a read that
// reaches it fails.
std::string damage_row(LocalDevice& d, const std::string& id) {
  auto side = zolt_client::store::Connection::open(zolt_client::database_path(d.dir.path()),
                                                   zolt_client::store::database_key(crypto::Bytes(32, 7)),
                                                   zolt_client::store::Connection::Access::update);
  if (!side) return side.error().to_string();
  auto done = (*side)->exec("UPDATE messages SET json = '{\"not\": \"a record\"}' WHERE id = '" + id + "'");
  return done ? "" : done.error().to_string();
}

// ---- pages of a chat

std::vector<std::string> numbered(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// Page after page back from the newest: every message once, in stored order.
std::vector<std::string> paged_back(LocalDevice& d, const std::string& conversation, std::uint64_t limit,
                                    std::size_t& pages) {
  std::vector<std::string> all;
  nlohmann::json args = {{"conversation", conversation}, {"limit", limit}};
  pages = 0;
  for (;;) {
    const nlohmann::json page = d.ok("messages", args);
    if (!page.is_array() || page.empty()) break;
    EXPECT_LE(page.size(), limit);
    ++pages;
    std::vector<std::string> ids = ids_of(page);
    all.insert(all.begin(), ids.begin(), ids.end());
    args["before"] = ids.front();
    if (pages > 2000) break;
  }
  return all;
}

TEST(MessagePages, AThousandPagedBackToTheStart) {
  LocalDevice d;
  State& st = d.state();
  st.conversations["c1"] = conv("c1");
  // Stored order is arrival order, not time order: pages follow the stored order.
  for (int i = 0; i < 1000; ++i) st.messages.append("c1", msg("m" + std::to_string(i), (i * 7919) % 1000));
  st.messages.append("c2", msg("other", 5));
  for (bool saved : {false, true}) {
    if (saved) save(d);
    SCOPED_TRACE(saved ? "from the database" : "from the live state");
    std::size_t pages = 0;
    EXPECT_EQ(paged_back(d, "c1", 37, pages), numbered(1000));
    EXPECT_EQ(pages, 28u);  // 27 pages of 37, then the first 1
    EXPECT_EQ(paged_back(d, "c1", 500, pages), numbered(1000));
    EXPECT_EQ(pages, 2u);
    // `limit` alone: the newest; `before` alone: 50 before it.
    const nlohmann::json newest = d.ok("messages", {{"conversation", "c1"}, {"limit", 3}});
    EXPECT_EQ(ids_of(newest), (std::vector<std::string>{"m997", "m998", "m999"}));
    const nlohmann::json before = d.ok("messages", {{"conversation", "c1"}, {"before", "m100"}});
    ASSERT_EQ(before.size(), 50u);
    EXPECT_EQ(before.front()["id"], "m50");
    EXPECT_EQ(before.back()["id"], "m99");
    EXPECT_EQ(d.ok("messages", {{"conversation", "c1"}, {"before", "m0"}}), nlohmann::json::array());
    EXPECT_EQ(d.ok("messages", {{"conversation", "c1"}, {"before", "m2"}, {"limit", 5}}).size(), 2u);
    EXPECT_EQ(d.ok("messages", {{"conversation", "none"}, {"limit", 5}}), nlohmann::json::array());
    // Without either, the whole chat as before.
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}})), numbered(1000));
    // A jump far above the page at the bottom: the message with a page on each side, its limit at
    // most, never what lies between it and the page (`before` only cuts the page below it).
    const std::vector<std::string> all = numbered(1000);
    auto span = [&](int from, int to) {
      return std::vector<std::string>(all.begin() + from, all.begin() + to);
    };
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"around", "m100"}, {"before", "m950"}})),
              span(76, 126));
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"around", "m500"}, {"limit", 101}})),
              span(450, 551));
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"around", "m3"}, {"before", "m950"}})),
              span(0, 29));
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"around", "m995"}, {"limit", 101}})),
              span(945, 1000));
    // From a message down to the newest, a newer page at a time: every message once, in order.
    std::vector<std::string> forward;
    std::string from = "m0";
    for (int pages = 0; pages < 100; ++pages) {
      const nlohmann::json page = d.ok("messages", {{"conversation", "c1"}, {"after", from}, {"limit", 37}});
      ASSERT_TRUE(page.is_array());
      ASSERT_LE(page.size(), 37u);
      for (const auto& id : ids_of(page)) forward.push_back(id);
      if (page.size() < 37) break;
      from = forward.back();
    }
    EXPECT_EQ(forward, span(1, 1000));
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"after", "m940"}})), span(941, 991));
    EXPECT_EQ(d.ok("messages", {{"conversation", "c1"}, {"after", "m999"}}), nlohmann::json::array());
  }
}

// The messages an event names are read each by its index, never with the rest of the chat: a row
// elsewhere in the chat that does not read stops none of them.
TEST(MessagePages, NamedMessagesAreReadByTheirIndex) {
  LocalDevice d;
  State& st = d.state();
  for (int i = 0; i < 200; ++i) st.messages.append("c1", msg("m" + std::to_string(i), i));
  save(d);
  const nlohmann::json named = {{"conversation", "c1"}, {"ids", {"m150", "m3", "m150", "gone"}}};
  EXPECT_EQ(ids_of(d.ok("messages", named)), (std::vector<std::string>{"m150", "m3"}));
  ASSERT_EQ(damage_row(d, "m100"), "");
  // (the whole chat does not read any more)
  EXPECT_FALSE(d.call("messages", {{"conversation", "c1"}, {"limit", 150}}).has_value());
  EXPECT_EQ(ids_of(d.ok("messages", named)), (std::vector<std::string>{"m150", "m3"}));
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"ids", {"m199"}}})),
            std::vector<std::string>{"m199"});
  EXPECT_EQ(d.ok("messages", {{"conversation", "none"}, {"ids", {"m1"}}}), nlohmann::json::array());
}

TEST(MessagePages, BadArgumentsAndUnknownMessages) {
  LocalDevice d;
  State& st = d.state();
  st.messages.set("c1", {msg("m1", 1), msg("m2", 2), msg("dup", 3), msg("m4", 4), msg("dup", 5)});
  st.messages.set("c2", {msg("x1", 1)});
  struct Case {
    nlohmann::json args;
    std::string code;  // empty: answered
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{"limit", 0}}, "invalid", {}},
      {{{"limit", 501}}, "invalid", {}},
      {{{"limit", 500}}, "", {"m1", "m2", "dup", "m4", "dup"}},
      {{{"limit", -1}}, "invalid_args", {}},
      {{{"limit", 2.5}}, "invalid_args", {}},
      {{{"limit", "5"}}, "invalid_args", {}},
      {{{"before", 3}}, "invalid_args", {}},
      {{{"before", "nope"}}, "not_found", {}},
      {{{"before", "x1"}}, "not_found", {}},    // another chat's message
      {{{"before", "dup"}}, "", {"m1", "m2"}},  // the first message with that id
      {{{"before", nullptr}, {"limit", nullptr}}, "", {"m1", "m2", "dup", "m4", "dup"}},
      {{{"ids", {"m1"}}, {"limit", 5}}, "invalid", {}},
      {{{"ids", {"m1"}}, {"before", "m2"}}, "invalid", {}},
      // a message with a page on each side, `limit` at most: (limit - 1) / 2 before it, then it and
      // what follows it, stopping before `before`
      {{{"around", "m4"}}, "", {"m1", "m2", "dup", "m4", "dup"}},
      {{{"around", "m4"}, {"limit", 2}}, "", {"m4", "dup"}},
      {{{"around", "m4"}, {"limit", 3}}, "", {"dup", "m4", "dup"}},
      {{{"around", "m4"}, {"limit", 1}}, "", {"m4"}},
      {{{"around", "m2"}, {"limit", 3}}, "", {"m1", "m2", "dup"}},
      {{{"around", "m1"}, {"limit", 3}}, "", {"m1", "m2"}},
      {{{"around", "m2"}, {"before", "m4"}, {"limit", 5}}, "", {"m1", "m2", "dup"}},
      {{{"around", "m1"}, {"before", "m2"}}, "", {"m1"}},
      {{{"around", "dup"}, {"limit", 1}}, "", {"dup"}},  // the first message with that id
      {{{"around", "m4"}, {"before", "m2"}}, "", {}},    // not older than `before`
      {{{"around", "m2"}, {"before", "m2"}}, "", {}},
      {{{"around", "nope"}}, "not_found", {}},
      {{{"around", "x1"}}, "not_found", {}},
      {{{"around", "m2"}, {"before", "nope"}}, "not_found", {}},
      {{{"around", "m2"}, {"limit", 0}}, "invalid", {}},
      {{{"around", 2}}, "invalid_args", {}},
      {{{"around", "m2"}, {"ids", {"m1"}}}, "invalid", {}},
      {{{"around", nullptr}, {"limit", 2}}, "", {"m4", "dup"}},
      // the newer page from a message: the nearest `limit` after it
      {{{"after", "m2"}}, "", {"dup", "m4", "dup"}},
      {{{"after", "m1"}, {"limit", 2}}, "", {"m2", "dup"}},
      {{{"after", "dup"}, {"limit", 1}}, "", {"m4"}},  // after the first message with that id
      {{{"after", "dup"}, {"limit", 500}}, "", {"m4", "dup"}},
      {{{"after", "m4"}, {"limit", 1}}, "", {"dup"}},
      {{{"after", "nope"}}, "not_found", {}},
      {{{"after", "x1"}}, "not_found", {}},  // another chat's message
      {{{"after", "m2"}, {"limit", 501}}, "invalid", {}},
      {{{"after", "m2"}, {"before", "m4"}}, "invalid", {}},
      {{{"after", "m2"}, {"around", "m4"}}, "invalid", {}},
      {{{"after", "m2"}, {"ids", {"m1"}}}, "invalid", {}},
      {{{"after", "m2"}, {"system", true}}, "invalid", {}},
      {{{"after", 2}}, "invalid_args", {}},
      {{{"after", nullptr}, {"limit", 1}}, "", {"dup"}},
  };
  for (bool saved : {false, true}) {
    if (saved) save(d);
    for (const Case& c : cases) {
      nlohmann::json args = c.args;
      args["conversation"] = "c1";
      SCOPED_TRACE(args.dump() + (saved ? " saved" : " live"));
      auto a = d.call("messages", args);
      if (c.code.empty()) {
        ASSERT_TRUE(a.has_value()) << a.error();
        EXPECT_EQ(ids_of(nlohmann::json::parse(*a)), c.ids);
      } else {
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error().code(), c.code);
      }
    }
  }
  EXPECT_EQ(d.call("messages", {{"conversation", "c1"}, {"limit", 0}}).error(),
            "limit must be from 1 to 500");
  EXPECT_EQ(d.call("messages", {{"conversation", "c1"}, {"before", "nope"}}).error(), "not found");
  EXPECT_EQ(d.call("messages", {{"conversation", "c1"}, {"after", "m2"}, {"before", "m4"}}).error(),
            "after cannot be asked with ids, before, around or system");
}

// A page counts only what is shown: expired messages the sweep has not removed yet are passed
// over, keys are emptied and requests explained as in the whole chat.
TEST(MessagePages, ShownAsTheWholeChatShowsThem) {
  LocalDevice d;
  State& st = d.state();
  const std::uint64_t now = zolt_client::now_ms();
  Message::List list;
  for (int i = 0; i < 6; ++i) {
    Message m = msg("m" + std::to_string(i), now - 10'000 + static_cast<std::uint64_t>(i));
    if (i == 3 || i == 4) m.expires_ms = now - 1;
    list.push_back(m);
  }
  Message timer = msg("timer", now - 20'000);
  timer.ttl = 5;  // sent 20 s ago with a 5 s timer: its time is up
  list.insert(list.begin() + 5, timer);
  Message file = msg("file", now);
  file.att.emplace();
  file.att->id = std::string(64, 'a');
  file.att->key = "c2VjcmV0";
  file.att->name = "a.txt";
  list.push_back(file);
  Message ask = msg("ask", now);
  ask.request.emplace();
  ask.request_blocked = "stored reason";
  list.push_back(ask);
  st.messages.set("c1", list);
  save(d);
  const nlohmann::json page = d.ok("messages", {{"conversation", "c1"}, {"limit", 4}});
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"m2", "m5", "file", "ask"}));
  EXPECT_EQ(page[2]["att"]["key"], "");
  EXPECT_EQ(page[2]["att"]["name"], "a.txt");
  EXPECT_EQ(page[3]["request_blocked"], "bob@h.x is not an allowed system");
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"before", "m5"}})),
            (std::vector<std::string>{"m0", "m1", "m2"}));
  // The stored record keeps its key.
  EXPECT_EQ(st.messages.find("c1", "file")->att->key, "c2VjcmV0");
}

// Once saved, a page is read without the client-state lock: it answers while another operation
// holds it, with what the last save committed.
TEST(MessagePages, AnsweredWhileTheLockIsHeld) {
  LocalDevice d;
  State& st = d.state();
  for (int i = 0; i < 120; ++i) st.messages.append("c1", msg("m" + std::to_string(i), i));
  save(d);
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard lock(d.shared->lock);
    // A change not saved yet is not read.
    st.messages.append("c1", msg("unsaved", 500));
    held.set_value();
    release.get_future().wait_for(std::chrono::seconds(60));
  });
  held.get_future().wait();
  auto read = std::async(std::launch::async, [&] {
    return d.call("messages", {{"conversation", "c1"}, {"before", "m100"}, {"limit", 10}});
  });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered) << "the page waited for the lock";
  auto a = read.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(ids_of(nlohmann::json::parse(*a)).front(), "m90");
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"limit", 1}})),
            std::vector<std::string>{"m119"});
}

// The system lines alone, all or a page of them, as the workspace page reads its activity: the same
// from the live state and from a reader, where no other message's record is read.
TEST(MessagePages, SystemLinesAlone) {
  LocalDevice d;
  State& st = d.state();
  const std::uint64_t now = zolt_client::now_ms();
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "m" + std::to_string(i);
    Message m = msg(id, now - 100'000 + static_cast<std::uint64_t>(i), "text " + std::to_string(i));
    if (i % 7 == 3) {
      m.system = "line " + std::to_string(i);
      m.body.clear();
      m.from.clear();
      if (i == 150)
        m.expires_ms = now - 1;  // its time is up: never shown
      else
        lines.push_back(id);
    }
    st.messages.append("c1", m);
  }
  Message other = msg("x1", 1);
  other.system = "another chat's line";
  st.messages.append("c2", other);
  const std::vector<std::string> newest20(lines.end() - 20, lines.end());
  // the three lines before m150 (m143, m136, m129): m150 itself is a line whose time is up
  const std::vector<std::string> before150 = {"m129", "m136", "m143"};
  for (bool saved : {false, true}) {
    if (saved) save(d);
    SCOPED_TRACE(saved ? "from the database" : "from the live state");
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"system", true}})), lines);
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"system", true}, {"limit", 20}})), newest20);
    EXPECT_EQ(ids_of(d.ok("messages",
                          {{"conversation", "c1"}, {"system", true}, {"before", "m152"}, {"limit", 3}})),
              before150);
    const nlohmann::json fifty =
        d.ok("messages", {{"conversation", "c1"}, {"system", true}, {"before", "m299"}});
    EXPECT_EQ(fifty.size(), std::min<std::size_t>(50, lines.size()));
    EXPECT_EQ(fifty[0]["system"], "line " + std::string(ids_of(fifty).front()).substr(1));
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"system", true}, {"before", "m3"}})),
              std::vector<std::string>{});
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c2"}, {"system", true}})),
              std::vector<std::string>{"x1"});
    EXPECT_EQ(d.ok("messages", {{"conversation", "none"}, {"system", true}}), nlohmann::json::array());
    // `false` is the chat as without it
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"system", false}, {"limit", 2}})),
              (std::vector<std::string>{"m298", "m299"}));
    EXPECT_EQ(
        d.call("messages", {{"conversation", "c1"}, {"system", true}, {"before", "nope"}}).error().code(),
        "not_found");
    for (const nlohmann::json& bad :
         {nlohmann::json{{"ids", {"m3"}}}, nlohmann::json{{"around", "m3"}}, nlohmann::json{{"limit", 0}}}) {
      nlohmann::json args = bad;
      args["conversation"] = "c1";
      args["system"] = true;
      EXPECT_EQ(d.call("messages", args).error().code(), "invalid") << args.dump();
    }
  }
  // From a reader the texts' records are never read: one that does not read stops nothing.
  ASSERT_EQ(damage_row(d, "m298"), "");
  EXPECT_FALSE(d.call("messages", {{"conversation", "c1"}, {"limit", 5}}).has_value());
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"system", true}})), lines);
}

// The messages outside a thread whose body starts with a text and the replies in their threads, as
// the task console reads a task's questions and their answers: exact as written (not the search's
// folding), the same from the live state and from a reader, where the rest of the chat is not read.
TEST(MessagePages, ThreadsStartingWithAText) {
  LocalDevice d;
  State& st = d.state();
  const std::uint64_t now = zolt_client::now_ms();
  auto in_thread = [](Message m, std::string root) {
    m.thread = std::move(root);
    return m;
  };
  Message gone = msg("gone", now - 5, "/re t1 gone by now");
  gone.expires_ms = now - 1;
  Message omega = msg("omega", now - 4, "/re Ωμέγα first?");
  for (int i = 0; i < 400; ++i)
    st.messages.append("c1", msg("p" + std::to_string(i), now - 50'000 + i, "plain " + std::to_string(i)));
  for (const Message& m :
       {msg("a1", now - 20, "/re t1 how far?"), msg("t12", now - 19, "/re t12 another task"),
        msg("upper", now - 18, "/RE t1 shouted"), msg("inside", now - 17, "x /re t1 not at the start"),
        in_thread(msg("r1", now - 16, "ten steps"), "a1"),
        in_thread(msg("re-in", now - 15, "/re t1 in a thread"), "p3"),
        in_thread(msg("r-other", now - 14, "no"), "t12"), gone,
        in_thread(msg("r-gone", now - 3, "late"), "gone"), msg("a2", now - 13, "/re t1 and then?"),
        in_thread(msg("r2", now - 12, "done"), "a1"), in_thread(msg("r3", now - 11, "then stop"), "a2"),
        omega, in_thread(msg("r4", now - 2, "yes"), "omega")})
    st.messages.append("c1", m);
  st.messages.append("c2", msg("c2a", now, "/re t1 elsewhere"));
  struct Case {
    std::string prefix;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"/re t1 ", {"a1", "r1", "a2", "r2", "r3"}},
      {"/re t12 ", {"t12", "r-other"}},
      {"/RE t1 ", {"upper"}},
      {"/re Ωμέγα ", {"omega", "r4"}},
      {"/re ", {"a1", "t12", "r1", "r-other", "a2", "r2", "r3", "omega", "r4"}},
      {"pl", {}},  // too short for the index: looked through whole (every plain text, and p3's reply)
      {"/re t9 ", {}},
  };
  // "pl" starts all 400 plain texts, and one of them has a reply in its thread
  std::vector<std::string> plain;
  for (int i = 0; i < 400; ++i) plain.push_back("p" + std::to_string(i));
  plain.push_back("re-in");
  for (bool saved : {false, true}) {
    if (saved) save(d);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.prefix + (saved ? " (reader)" : " (live)"));
      const nlohmann::json got = d.ok("messages", {{"conversation", "c1"}, {"starts_with", c.prefix}});
      EXPECT_EQ(ids_of(got), c.prefix == "pl" ? plain : c.ids);
    }
    EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c2"}, {"starts_with", "/re t1 "}})),
              std::vector<std::string>{"c2a"});
    EXPECT_EQ(d.ok("messages", {{"conversation", "none"}, {"starts_with", "/re t1 "}}),
              nlohmann::json::array());
    for (const nlohmann::json& bad :
         {nlohmann::json{{"starts_with", ""}}, nlohmann::json{{"starts_with", "x"}, {"limit", 5}},
          nlohmann::json{{"starts_with", "x"}, {"before", "a1"}},
          nlohmann::json{{"starts_with", "x"}, {"system", true}},
          nlohmann::json{{"starts_with", "x"}, {"ids", {"a1"}}}}) {
      nlohmann::json args = bad;
      args["conversation"] = "c1";
      EXPECT_EQ(d.call("messages", args).error().code(), "invalid") << args.dump();
    }
  }
  // The rest of the chat is not read: a plain text that does not read stops nothing.
  ASSERT_EQ(damage_row(d, "p7"), "");
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"starts_with", "/re t1 "}})), cases[0].ids);
}

// ---- the search over the full-text index

// The rules of the search: every term a substring of the lower-cased body, a space and the
// lower-cased attachment name; nothing but case folded; no system line, deleted or expired
// message, nor a conversation without its record. The live scan and the index answer the same.
TEST(SearchIndex, MatchingRules) {
  LocalDevice d;
  State& st = d.state();
  const std::uint64_t now = zolt_client::now_ms();
  for (auto id : {"c1", "c2"}) st.conversations[id] = conv(id);
  auto with_file = [](Message m, std::string name) {
    m.att.emplace();
    m.att->id = std::string(64, 'b');
    m.att->key = "c2VjcmV0";
    m.att->name = std::move(name);
    return m;
  };
  Message sys = msg("sys", 50, "zürich lunch");
  sys.system = "zürich lunch";
  Message del = msg("del", 60, "zürich lunch");
  del.deleted = true;
  Message gone = msg("gone", now - 5'000, "zürich lunch");
  gone.expires_ms = now - 1;
  st.messages.set("c1", {msg("zu", 10, "Grüße aus ZÜRICH"), msg("zu2", 11, "zurich without its accent"),
                         msg("ist", 12, "\u0130STANBUL trip"), msg("kel", 13, "\u212a\u212a temperature"),
                         with_file(msg("pdf", 14, ""), "Zürich-Plan.PDF"), sys, del, gone,
                         msg("quote", 15, "she said \"hi\" twice"), msg("ab", 16, "ab"),
                         with_file(msg("split", 17, "at lunch"), "noon.png")});
  st.messages.set("c2",
                  {msg("c2zu", 20, "zürich again"), msg("emoji", 21, "party \U0001F389\U0001F389 now")});
  st.messages.set("c9", {msg("lost", 70, "zürich")});

  struct Case {
    std::string query;
    std::vector<std::string> hits;  // newest first
  };
  const std::vector<Case> cases = {
      {"zürich", {"c2/c2zu", "c1/pdf", "c1/zu"}},
      {"ZÜRICH", {"c2/c2zu", "c1/pdf", "c1/zu"}},
      {"zurich", {"c1/zu2"}},  // accents count as written
      {"üri", {"c2/c2zu", "c1/pdf", "c1/zu"}},
      {"plan.pdf", {"c1/pdf"}},
      {"grüße aus", {"c1/zu"}},
      {"aus grüße", {"c1/zu"}},
      {"grüße lunch", {}},
      {"i\u0307stanbul", {"c1/ist"}},  // the full lower-case mapping
      {"\u0130stanbul", {"c1/ist"}},
      {"kk temp", {"c1/kel"}},  // Kelvin signs lower to k
      {"lunch", {"c1/split"}},
      {"lunch noon", {"c1/split"}},
      {"lunch noon.png", {"c1/split"}},
      {"\"hi\"", {"c1/quote"}},
      {"ab", {"c1/ab"}},  // shorter than three: looked through whole
      {"ur", {"c1/kel", "c1/zu2"}},
      {"h a", {"c2/c2zu", "c1/split", "c1/quote", "c1/pdf", "c1/zu2", "c1/zu"}},
      {"pdf h", {"c1/pdf"}},
      {"ri ab", {}},
      {"\U0001F389\U0001F389", {"c2/emoji"}},
      {"nothing-like-this", {}},
  };
  for (bool saved : {false, true}) {
    if (saved) save(d);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query + (saved ? " (index)" : " (live)"));
      EXPECT_EQ(hit_ids(d.ok("search_messages", {{"query", c.query}})), c.hits);
    }
    EXPECT_EQ(hit_ids(d.ok("search_messages", {{"query", "zürich"}, {"conversation", "c1"}})),
              (std::vector<std::string>{"c1/pdf", "c1/zu"}));
    EXPECT_EQ(d.ok("search_messages", {{"query", "zürich"}, {"conversation", "c9"}}),
              nlohmann::json::array());
    const nlohmann::json file = d.ok("search_messages", {{"query", "plan.pdf"}});
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["message"]["att"]["key"], "");
  }
}

// Equal times come in conversation order, then stored order, whatever order they were saved in;
// the hundred newest are kept.
TEST(SearchIndex, EqualTimesInConversationThenStoredOrder) {
  LocalDevice d;
  State& st = d.state();
  for (auto id : {"c1", "c2"}) st.conversations[id] = conv(id);
  // c2's texts saved first, c1's later: the index holds them in that order.
  for (int i = 0; i < 60; ++i) st.messages.append("c2", msg("b" + std::to_string(i), 1000, "match"));
  save(d);
  for (int i = 0; i < 60; ++i) st.messages.append("c1", msg("a" + std::to_string(i), 1000, "match"));
  for (int i = 0; i < 5; ++i) st.messages.append("c1", msg("old" + std::to_string(i), 10, "match"));
  st.messages.append("c2", msg("new", 2000, "match"));
  std::vector<std::string> want = {"c2/new"};
  for (int i = 0; i < 60; ++i) want.push_back("c1/a" + std::to_string(i));
  for (int i = 0; i < 39; ++i) want.push_back("c2/b" + std::to_string(i));
  save(d);
  EXPECT_EQ(hit_ids(d.ok("search_messages", {{"query", "match"}})), want);  // index
  EXPECT_EQ(hit_ids(d.ok("search_messages", {{"query", "at"}})), want);     // looked through
}

// While the index of an upgraded database is still being filled (newest first), a search answers
// at once from what it holds, with the line that says older messages may be missing; once it is
// filled, the plain list of every hit again.
TEST(SearchIndex, WhileItIsFilledTheAnswerSaysSo) {
  LocalDevice d;
  State& st = d.state();
  for (auto id : {"c1", "c2"}) st.conversations[id] = conv(id);
  st.messages.set("c1", {msg("old", 100, "zürich, long ago"), msg("new", 300, "zürich today")});
  st.messages.set("c2", {msg("mid", 200, "zürich yesterday")});
  save(d);
  auto side = zolt_client::store::Connection::open(zolt_client::database_path(d.dir.path()),
                                                   zolt_client::store::database_key(crypto::Bytes(32, 7)),
                                                   zolt_client::store::Connection::Access::write);
  ASSERT_TRUE(side);
  // As the filling leaves it part of the way: the newest rows in, the rows of 100 and older not yet.
  ASSERT_TRUE((*side)->exec(
      "DELETE FROM search_keys WHERE cn = (SELECT n FROM search_convs WHERE conv = 'c1')"
      " AND seq = (SELECT seq FROM messages WHERE conv = 'c1' AND id = 'old');"
      "INSERT INTO meta(name, value) VALUES('search_build', (SELECT max(rowid) + 1 FROM messages)),"
      " ('search_build_ts', 100)"));
  struct Case {
    nlohmann::json args;
    std::vector<std::string> meanwhile, filled;
  };
  const std::vector<Case> cases = {
      {{{"query", "zürich"}}, {"c1/new", "c2/mid"}, {"c1/new", "c2/mid", "c1/old"}},
      {{{"query", "zürich"}, {"conversation", "c1"}}, {"c1/new"}, {"c1/new", "c1/old"}},
      {{{"query", "zü"}}, {"c1/new", "c2/mid"}, {"c1/new", "c2/mid", "c1/old"}},  // no run of three
      {{{"query", "tomorrow"}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const nlohmann::json a = d.ok("search_messages", c.args);
    ASSERT_TRUE(a.is_object()) << a.dump();
    EXPECT_EQ(a["preparing"],
              "Search is still being prepared on this device: older messages may be missing.");
    EXPECT_EQ(hit_ids(a["hits"]), c.meanwhile);
  }
  auto fill = zolt_client::SearchIndexFill::plan(**side);
  ASSERT_TRUE(fill);
  for (int i = 0; i < 100 && fill->step(**side, 100, [] { return false; }).value_or(false); ++i) {
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump() + " (filled)");
    EXPECT_EQ(hit_ids(d.ok("search_messages", c.args)), c.filled);
    EXPECT_TRUE(d.ok("search_messages", c.args).is_array());
  }
}

// The index follows every change of the rows in the save that writes them: edits, deletions for
// everyone, removed messages and chats, and a failed save that commits nothing.
TEST(SearchIndex, FollowsEveryChange) {
  LocalDevice d;
  State& st = d.state();
  for (auto id : {"c1", "c2"}) st.conversations[id] = conv(id);
  st.messages.set("c1", {msg("e", 1, "first words"), msg("x", 2, "to delete"), msg("r", 3, "to remove")});
  st.messages.set("c2", {msg("y", 4, "whole chat goes")});
  save(d);
  auto found = [&](const std::string& q) { return hit_ids(d.ok("search_messages", {{"query", q}})); };
  EXPECT_EQ(found("first"), std::vector<std::string>{"c1/e"});
  {
    std::lock_guard lock(d.shared->lock);
    st.messages.update("c1", "e", [](Message& m) { m.body = "second words"; });
    st.messages.update("c1", "x", [](Message& m) { m.deleted = true; });
    st.messages.remove("c1", "r");
    st.messages.remove_list("c2");
    ASSERT_TRUE(st.save().has_value());
  }
  EXPECT_EQ(found("first"), std::vector<std::string>{});
  EXPECT_EQ(found("second"), std::vector<std::string>{"c1/e"});
  EXPECT_EQ(found("delete"), std::vector<std::string>{});
  EXPECT_EQ(found("remove"), std::vector<std::string>{});
  EXPECT_EQ(found("chat goes"), std::vector<std::string>{});
  {
    std::lock_guard lock(d.shared->lock);
    d.file->fail_saves(true);
    st.messages.update("c1", "e", [](Message& m) { m.body = "third words"; });
    st.messages.append("c1", msg("n", 5, "third too"));
    EXPECT_FALSE(st.save().has_value());
    d.file->fail_saves(false);
  }
  // Nothing of the failed save: the last commit still answers.
  EXPECT_EQ(found("third"), std::vector<std::string>{});
  EXPECT_EQ(found("second"), std::vector<std::string>{"c1/e"});
  save(d);
  EXPECT_EQ(found("third"), (std::vector<std::string>{"c1/n", "c1/e"}));
  EXPECT_EQ(found("second"), std::vector<std::string>{});
}

// ---- the activity over its index

// The activity read by its index after a save answers as the live feed before it: mentions and
// reactions to this account's messages, newest first with equal times in stored order, cut at 200
// through equal times, a reaction unread after its chat's newest read message; it follows every
// change a save writes, passes over what expired and reads none of the other messages.
TEST(Activity, ByItsIndexAsTheLiveFeed) {
  LocalDevice d;  // ann@h.x
  State& st = d.state();
  const std::vector<std::string> chats = {"c1", "c2", "c3"};
  for (const auto& id : chats) st.conversations[id] = conv(id);
  for (int i = 0; i < 300; ++i) {
    Message m = msg("men" + std::to_string(i), 1000 + static_cast<std::uint64_t>(i / 15));
    m.mentions_me = true;
    m.read = i % 4 == 0 && i % 3 != 0;  // none of c1's
    st.messages.append(chats[static_cast<std::size_t>(i % 3)], m);
  }
  for (int i = 0; i < 400; ++i) st.messages.append("c2", msg("plain" + std::to_string(i), 500 + i));
  // Old messages of ann's with reactions newer than every mention; a read one stored after newer ones.
  Message own = msg("own", 5);
  own.mine = true;
  own.reactions["bob@h.x"] = {"🎉", 5000};
  own.reactions["ann@h.x"] = {"👍", 6000};   // her own: never listed
  own.reactions["carl@h.x"] = {"❤", 1015};  // equal to the newest read time of c1: read
  own.reactions["dan@h.x"] = {"❤", 1016};
  st.messages.append("c1", own);
  Message read_late = msg("late-read", 1015);
  read_late.read = true;
  st.messages.append("c1", read_late);
  Message own_mention = msg("own-mention", 4000);
  own_mention.mine = true;
  own_mention.mentions_me = true;
  own_mention.reactions["bob@h.x"] = {"👀", 4000};
  st.messages.append("c3", own_mention);
  Message others = msg("others", 3000);
  others.reactions["carl@h.x"] = {"👍", 3000};  // on someone else's message: nothing
  st.messages.append("c3", others);
  Message lost = msg("lost", 9000);
  lost.mentions_me = true;
  st.messages.append("c9", lost);  // no conversation record: nothing

  const nlohmann::json live = d.ok("activity");
  ASSERT_EQ(live.size(), 200u);
  EXPECT_EQ(live[0]["by"], "bob@h.x");
  EXPECT_EQ(live[0]["ts"], 5000);
  auto unread_of = [](const nlohmann::json& feed, const std::string& by) -> std::optional<bool> {
    for (const auto& item : feed)
      if (item["message"] == "own" && item["by"] == by) return item["unread"].get<bool>();
    return std::nullopt;
  };
  EXPECT_EQ(unread_of(live, "carl@h.x"), false);
  EXPECT_EQ(unread_of(live, "dan@h.x"), true);
  EXPECT_EQ(unread_of(live, "ann@h.x"), std::nullopt);
  save(d);
  EXPECT_EQ(d.ok("activity"), live);

  // The index follows the saves: a new reaction, a message removed, one expired.
  {
    std::lock_guard lock(d.shared->lock);
    st.messages.update("c1", "own", [](Message& m) { m.reactions["eve@h.x"] = {"🔥", 7000}; });
    st.messages.remove("c3", "own-mention");
    ASSERT_TRUE(st.save().has_value());
  }
  const nlohmann::json changed = d.ok("activity");
  EXPECT_EQ(changed[0]["by"], "eve@h.x");
  EXPECT_EQ(changed[0]["unread"], true);
  for (const auto& item : changed) EXPECT_NE(item["message"], "own-mention");
  {
    // stored, but its time is up: the sweep would remove it before any view
    std::lock_guard lock(d.shared->lock);
    Message gone = msg("gone", 8000);
    gone.mentions_me = true;
    gone.expires_ms = zolt_client::now_ms() - 1;
    st.messages.append("c2", gone);
    ASSERT_TRUE(st.save().has_value());
  }
  EXPECT_EQ(d.ok("activity"), changed);

  // A plain message that does not read is never read.
  ASSERT_EQ(damage_row(d, "plain7"), "");
  EXPECT_EQ(d.ok("activity"), changed);
}

}  // namespace

namespace {

// Every id a command takes, and the title of a new conversation, has a bound: a command past it is
// refused with its text and a code before it runs, and nothing is stored.
TEST(CommandBounds, IdsAndTitlesPastTheirBoundsAreRefused) {
  LocalDevice d;
  State& st = d.state();
  st.conversations["c1"] = conv("c1");
  st.messages.set("c1", {msg("m1", 1), msg("m2", 2)});
  save(d);
  d.forget_saves();
  const std::string long_id(1'000'000, 'a');
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"messages",
       {{"conversation", "c1"}, {"around", long_id}},
       "around is not a message id",
       "invalid_args"},
      {"messages", {{"conversation", "c1"}, {"before", "m 1"}}, "before is not a message id", "invalid_args"},
      {"messages", {{"conversation", "c1"}, {"after", long_id}}, "after is not a message id", "invalid_args"},
      {"messages",
       {{"conversation", "c1"}, {"ids", {"m1", long_id}}},
       "ids is not a message id",
       "invalid_args"},
      {"messages",
       {{"conversation", std::string(300, 'c')}},
       "conversation is longer than 256 bytes",
       "invalid_args"},
      {"send_message",
       {{"conversation", "c1"}, {"text", "hi"}, {"replyTo", long_id}},
       "replyTo is not a message id",
       "invalid_args"},
      {"pin",
       {{"conversation", "c1"}, {"message", long_id}, {"on", true}},
       "message is not a message id",
       "invalid_args"},
      {"react",
       {{"conversation", "c1"}, {"id", long_id}, {"emoji", "x"}},
       "id is longer than 256 bytes",
       "invalid_args"},
      {"start_conversation",
       {{"accounts", {"bob@h.x"}}, {"title", std::string(1'000'000, 't')}},
       "names are 1..80 characters",
       "invalid"},
      {"start_conversation",
       {{"accounts", {"bob@h.x"}}, {"title", std::string(81, 't')}},
       "names are 1..80 characters",
       "invalid"},
      {"start_conversation",
       {{"accounts", {std::string(400, 'b') + "@h.x"}}, {"title", "t"}},
       "accounts is longer than 320 bytes",
       "invalid_args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.text);
    auto a = d.call(c.command, c.args);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), c.text);
    EXPECT_EQ(a.error().code(), c.code);
  }
  EXPECT_FALSE(d.saved());
  // Within the bounds, they run (a title of 80 characters reaches for the network).
  EXPECT_EQ(ids_of(d.ok("messages", {{"conversation", "c1"}, {"ids", {"m2"}}})),
            std::vector<std::string>{"m2"});
  auto titled = d.call("start_conversation", {{"accounts", {"bob@h.x"}}, {"title", std::string(80, 't')}});
  ASSERT_FALSE(titled.has_value());
  EXPECT_NE(titled.error().text(), "names are 1..80 characters");
}

}  // namespace
