#include "zolt_client/state/messages.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/state/link.hpp"

namespace zolt_client {
namespace {

Message text(std::string id, std::uint64_t ts, bool read = false) {
  Message m;
  m.id = std::move(id);
  m.from = "bob@h.t/phone";
  m.body = "text " + m.id;
  m.ts = ts;
  m.read = read;
  return m;
}

std::vector<std::string> ids(const Message::List& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

Messages three_lists() {
  Messages all;
  all.set("c2", {text("a", 1), text("b", 2, true), text("c", 3), text("d", 4, true), text("e", 5)});
  all.set("c1", {text("x", 9)});
  all.make_list("c3");
  return all;
}

TEST(StoredMessages, ListsComeInByteOrderAndAnEmptiedListStays) {
  Messages all = three_lists();
  EXPECT_EQ(all.lists(), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_TRUE(all.has_list("c3"));
  EXPECT_EQ(all.count("c3"), 0u);
  EXPECT_EQ(all.total(), 6u);
  const Message::List gone = all.remove_if("c1", [](const Message&) { return true; });
  EXPECT_EQ(ids(gone), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(all.has_list("c1"));  // its messages went, the list did not
  all.remove_list("c1");
  EXPECT_FALSE(all.has_list("c1"));
  EXPECT_FALSE(all.find("c1", "x"));
}

TEST(StoredMessages, RemovedMessagesComeBackInStoredOrderAndTheRestKeepsItsOrder) {
  Messages all = three_lists();
  const Message::List gone = all.remove_if("c2", [](const Message& m) { return !m.read; });
  EXPECT_EQ(ids(gone), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(ids(all.list("c2")), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(all.remove("c2", "d"), 1u);
  EXPECT_EQ(all.remove("c2", "d"), 0u);
  EXPECT_EQ(ids(all.list("c2")), (std::vector<std::string>{"b"}));
}

TEST(StoredMessages, ChangesReachOnlyTheSelectedMessages) {
  Messages all = three_lists();
  // Every list when no conversation is named.
  EXPECT_EQ(all.update_if(
                {}, [](const Message& m) { return !m.read; }, [](Message& m) { m.read = true; }),
            4u);
  EXPECT_TRUE(all.any({}, [](const Message& m) { return m.id == "x" && m.read; }));
  EXPECT_FALSE(all.any("c2", [](const Message& m) { return !m.read; }));
  // One list only.
  EXPECT_EQ(all.update_if(
                "c1", [](const Message&) { return true; }, [](Message& m) { m.body = "changed"; }),
            1u);
  EXPECT_EQ(all.find("c2", "a")->body, "text a");
  EXPECT_EQ(all.find("c1", "x")->body, "changed");
  // A system line is no ordinary message: an update of the ordinary ones passes it by.
  Message line = text("s", 6);
  line.system = "bob set disappearing messages to 1 day";
  all.append("c2", line);
  all.append("c2", text("s", 7));
  EXPECT_TRUE(all.update(
      "c2", "s", [](Message& m) { m.body = "edited"; }, true));
  EXPECT_EQ(all.list("c2")[5].body, "text s");  // the system line is left as it was
  EXPECT_EQ(all.list("c2")[6].body, "edited");
  EXPECT_EQ(all.find_ordinary("c2", "s")->ts, 7u);
  EXPECT_EQ(all.find("c2", "s")->ts, 6u);
}

TEST(StoredMessages, TheNewestAreTheLastOfTheStoredOrder) {
  const Messages all = three_lists();
  EXPECT_EQ(ids(all.newest("c2", 2)), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(ids(all.newest("c2", 50)), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(all.newest("c9", 2).empty());
  EXPECT_EQ(all.last("c2")->id, "e");
  EXPECT_FALSE(all.last("c3"));
  // As JSON text: every list, an empty one too, each cut to its newest.
  crypto::SecretBytes out;
  {
    SecretSink sink(out);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    all.write_json(w, 1);
  }
  const auto back = Message::map_from_str(std::string(out.begin(), out.end()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->size(), 3u);
  EXPECT_EQ(ids(back->at("c2")), (std::vector<std::string>{"e"}));
  EXPECT_EQ(back->at("c2")[0], all.list("c2").back());
  EXPECT_TRUE(back->at("c3").empty());
}

// The lookups by id and by thread follow every kind of change: a removal that moves the messages
// after it, an update that changes an id or a thread, a list replaced, a copy changed apart.
TEST(StoredMessages, LookupsFollowEveryChange) {
  Messages all;
  Message reply = text("r1", 3);
  reply.thread = "root";
  all.set("c", {text("dup", 1), text("root", 2), reply, text("dup", 4)});
  EXPECT_EQ(all.find("c", "dup")->ts, 1u);
  EXPECT_EQ(all.thread_size("c", "root"), 1u);

  EXPECT_EQ(all.remove_if("c", [](const Message& m) { return m.ts == 1; }).size(), 1u);
  EXPECT_EQ(all.find("c", "dup")->ts, 4u);  // the other one, at its new place
  EXPECT_EQ(all.find("c", "r1")->ts, 3u);

  Message second = text("r2", 5);
  second.thread = "root";
  all.append("c", second);
  Message self = text("root", 6);
  self.thread = "root";  // a root naming itself is no reply of its thread
  all.append("c", self);
  EXPECT_EQ(all.thread_size("c", "root"), 2u);
  EXPECT_EQ(all.find("c", "root")->ts, 2u);  // the first of the id stays the one found

  EXPECT_TRUE(all.update("c", "r1", [](Message& m) {
    m.id = "r1b";
    m.thread.reset();
  }));
  EXPECT_FALSE(all.contains("c", "r1"));
  EXPECT_EQ(all.find("c", "r1b")->ts, 3u);
  EXPECT_EQ(all.thread_size("c", "root"), 1u);

  const Messages copy = all;
  all.remove_list("c");
  EXPECT_FALSE(all.contains("c", "r2"));
  EXPECT_EQ(copy.find("c", "r2")->ts, 5u);
  EXPECT_EQ(copy.thread_size("c", "root"), 1u);

  all.set("c", {text("new", 7)});
  EXPECT_TRUE(all.contains("c", "new"));
  EXPECT_FALSE(all.contains("c", "dup"));
  all.rewrite("c", [](Message::List& list) { list[0].id = "renamed"; });
  EXPECT_TRUE(all.contains("c", "renamed"));
  EXPECT_FALSE(all.contains("c", "new"));
  // Read from the stored record's lists, the lookups are there at once.
  const Messages restored(copy.all());
  EXPECT_EQ(restored.find("c", "dup")->ts, 4u);
  EXPECT_EQ(restored.thread_size("c", "root"), 1u);
}

TEST(StoredMessages, AFileIsFoundWhereverItIsCarried) {
  Messages all = three_lists();
  Message with = text("f", 10);
  with.att.emplace().id = "file1";
  all.append("c2", with);
  all.append("c3", with);
  EXPECT_TRUE(all.carries_file("file1"));
  EXPECT_FALSE(all.carries_file("file2"));
  EXPECT_EQ(all.update_file("file1", [](Message& m) { m.att->downloaded = true; }), 2u);
  EXPECT_TRUE(all.find("c3", "f")->att->downloaded);
  // The file taken off one copy, then the other copy removed: carried nowhere.
  ASSERT_TRUE(all.update("c2", "f", [](Message& m) { m.att.reset(); }));
  EXPECT_TRUE(all.carries_file("file1"));
  EXPECT_EQ(all.remove("c3", "f"), 1u);
  EXPECT_FALSE(all.carries_file("file1"));
  EXPECT_EQ(all.update_file("file1", [](Message& m) { m.body = "never"; }), 0u);
}

TEST(StoredMessages, TimeUpIsTheExpiryElseTheSendingTimeAndTimer) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> expires_ms, ttl;
    std::uint64_t ts;
    std::optional<std::uint64_t> up;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"no timer", std::nullopt, std::nullopt, 5, std::nullopt},
      {"a timer from the sending time", std::nullopt, 60, 1000, 61'000},
      {"the expiry over the timer", 2000, 60, 1000, 2000},
      {"a timer past the clock's range: never", std::nullopt, 60, kMax - 59'999, std::nullopt},
      {"a timer reaching the clock's end", std::nullopt, 60, kMax - 60'000, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = text("m", c.ts);
    m.expires_ms = c.expires_ms;
    m.ttl = c.ttl;
    EXPECT_EQ(Messages::time_up(m), c.up);
  }
}

// The sweep finds what is due in any conversation, also after a timer was set on a stored
// message or an appended one is due sooner than those before it.
TEST(StoredMessages, TheSweepTakesWhatIsDueWhereverItIs) {
  Messages all = three_lists();
  Message soon = text("f", 10);
  soon.expires_ms = 100;
  all.append("c2", soon);
  EXPECT_TRUE(all.take_expired(99).empty());
  ASSERT_TRUE(all.update("c1", "x", [](Message& m) { m.ttl = 1; }));  // sent at 9: up at 1,009
  Message late = text("g", 11);
  late.expires_ms = 5000;
  all.append("c3", late);
  const auto due = all.take_expired(1009);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].conversation, "c1");
  EXPECT_EQ(ids(due[0].gone), (std::vector<std::string>{"x"}));
  EXPECT_EQ(due[1].conversation, "c2");
  EXPECT_EQ(ids(due[1].gone), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(all.has_list("c1"));
  EXPECT_TRUE(all.take_expired(4999).empty());
  ASSERT_EQ(all.take_expired(5000).size(), 1u);
  EXPECT_EQ(all.count("c3"), 0u);
}

}  // namespace
}  // namespace zolt_client
