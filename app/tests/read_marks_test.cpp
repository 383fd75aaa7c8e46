// mark_read: what is marked, what is queued for read receipts, when receipts go, what is saved.
// The command answers once the marks are made; their save, the other own devices' notice and the
// receipts follow it (`settle` waits for them).
#include <gtest/gtest.h>

#include "local_support.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using app_test::LocalDevice;
using zolt_client::Message;

// Runs mark_read against a local device's state and follows its effects: messages turn read, the
// conversation's counters drop to zero, ids queue for read receipts, then the save and the
// receipts follow the answer. Tests fill the state directly, call the command, and check the marks
// at once. Anything that happens after the answer needs settle() first, and so does changing the
// state again. Messages built here are incoming, unread texts unless a flag says otherwise.
Message msg(std::string id, bool mine = false, bool read = false, bool system = false) {
  Message m;
  m.id = std::move(id);
  m.from = "bob@h.x/phone-000002";
  m.mine = mine;
  m.read = read;
  if (system) m.system = "You added bob@h.x";
  return m;
}

// The references point into d, so d must stay declared before them: members are initialised in
// declaration order.
struct Marks : ::testing::Test {
  LocalDevice d;
  zolt_client::State& st = d.state();
  zolt_client::ReceiptsState& receipts = st.rich.receipts;
  void SetUp() override {
    st.conversations["c1"].id = "c1";
    st.conversations["c1"].unread = 3;
    st.conversations["c1"].mentions = 1;
    receipts.settings.read = true;
    receipts.last_flush = UINT64_MAX;  // a flush only where a test asks for it
  }
  std::vector<std::string> pending(const std::string& c) {
    // Looks up with find because operator[] would add an empty entry, and the tests that expect
    // pending_read to be empty would then fail.
    auto it = receipts.pending_read.find(c);
    if (it == receipts.pending_read.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
};

TEST_F(Marks, MarksUnreadIncomingQueuesReceiptsAndSaves) {
  st.messages.set("c1",
                  {msg("a"), msg("b", true), msg("c", false, true), msg("d", false, false, true), msg("e")});
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  std::vector<bool> read;
  for (const auto& m : st.messages.list("c1")) read.push_back(m.read);
  // Only a and e change. The own message b and the system line d stay unread, and c was read
  // before, so it gets no receipt either.
  EXPECT_EQ(read, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(st.conversations["c1"].unread, 0u);
  EXPECT_EQ(st.conversations["c1"].mentions, 0u);
  EXPECT_EQ(pending("c1"), (std::vector<std::string>{"a", "e"}));
  d.settle();
  EXPECT_TRUE(d.saved());
}

TEST_F(Marks, NothingNewStillClearsTheCountersAndSaves) {
  st.messages.set("c1", {msg("b", true), msg("c", false, true), msg("d", false, false, true)});
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  // The counters are cleared even though no message qualified, so a count that had drifted from
  // the messages is put right.
  EXPECT_EQ(st.conversations["c1"].unread, 0u);
  EXPECT_TRUE(receipts.pending_read.empty());
  d.settle();
  EXPECT_TRUE(d.saved());
}

TEST_F(Marks, UnknownConversationAnswersNullAfterASave) {
  EXPECT_EQ(d.call("mark_read", {{"conversation", "nope"}}), "null");
  d.settle();
  EXPECT_TRUE(d.saved());
  EXPECT_EQ(d.call("mark_read", {}).error(),
            "invalid args `conversation` for command `mark_read`: command mark_read missing required key "
            "conversation");
}

TEST_F(Marks, TheMarksReachTheDiskAfterTheAnswer) {
  st.messages.set("c1", {msg("a"), msg("b", true), msg("c")});
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  d.settle();
  // What a restart reads, not what this process holds.
  auto opened =
      zolt_client::read_saved_state(zolt_client::StateFile::create(d.dir.path(), crypto::Bytes(32, 7)));
  // Both layers are checked because the plaintext is reached through two dereferences below.
  ASSERT_TRUE(opened && *opened);
  auto parts = zolt_client::split_state_plaintext(**opened);
  ASSERT_TRUE(parts);
  auto saved = zolt_client::Saved::from_str(parts->json);
  ASSERT_TRUE(saved);
  std::vector<bool> read;
  for (const auto& m : saved->messages.at("c1")) read.push_back(m.read);
  EXPECT_EQ(read, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(saved->conversations["c1"].unread, 0u);
  EXPECT_EQ(saved->conversations["c1"].mentions, 0u);
}

TEST_F(Marks, ReceiptSettingsDecideWhatIsQueued) {
  struct Case {
    bool global;
    std::optional<bool> own;
    bool queued;
  };
  // A conversation's own setting wins over the global one in both directions; the global one
  // decides only where the own setting is absent.
  const Case cases[] = {
      {true, std::nullopt, true}, {false, std::nullopt, false}, {true, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    // Without this the id queued by an earlier case would still be there and hide a case that
    // queues nothing.
    receipts.pending_read.clear();
    receipts.settings.read = c.global;
    receipts.settings.conversations["c1"].read = c.own;
    st.messages.set("c1", {msg("a")});
    ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
    // The save that follows the answer reads the state the next case changes.
    d.settle();
    // The message is marked read whatever the settings say; they govern only the receipt.
    EXPECT_TRUE(st.messages.list("c1")[0].read);
    EXPECT_EQ(pending("c1").size(), c.queued ? 1u : 0u) << c.global << " " << c.own.value_or(-1);
  }
}

TEST_F(Marks, AFullQueueTakesNoMore) {
  // One place short of the limit: a takes the queue from 1999 to 2000, and b finds it full. b is
  // still marked read, so a later mark_read will not queue its receipt.
  for (int i = 0; i < 1999; ++i) receipts.pending_read["c1"].insert("p" + std::to_string(i));
  st.messages.set("c1", {msg("a"), msg("b")});
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  d.settle();
  EXPECT_EQ(receipts.pending_read["c1"].size(), 2000u);
  EXPECT_TRUE(receipts.pending_read["c1"].contains("a"));
  EXPECT_FALSE(receipts.pending_read["c1"].contains("b"));
  EXPECT_TRUE(st.messages.list("c1")[1].read);
}

TEST_F(Marks, ReceiptsGoAtMostEveryTwoSeconds) {
  zolt_proto::FixedClock clock(1'000'000);
  // A last flush at 0 lies far before the fixed clock's time, so the first call flushes at once.
  receipts.last_flush = 0;
  // Receipts of a conversation without an MLS group are settled without a send.
  receipts.pending_delivered["c2"] = {"x"};
  st.messages.set("c1", {msg("a")});
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  d.settle();
  EXPECT_TRUE(receipts.pending_read.empty());
  EXPECT_TRUE(receipts.pending_delivered.empty());

  // 1500 ms after the flush is under the two seconds, so b has to wait in the queue.
  clock.advance_ms(1500);
  st.messages.append("c1", msg("b"));
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  d.settle();
  EXPECT_EQ(pending("c1"), std::vector<std::string>{"b"});  // queued, not yet sent

  // 1500 + 500 makes exactly 2000 ms, which is already enough: this call sends off both the
  // waiting b and the new c.
  clock.advance_ms(500);
  st.messages.append("c1", msg("c"));
  ASSERT_EQ(d.call("mark_read", {{"conversation", "c1"}}), "null");
  d.settle();
  EXPECT_TRUE(receipts.pending_read.empty());
}

TEST_F(Marks, AFailedSaveFailsTheCommandButKeepsTheMarks) {
  st.messages.set("c1", {msg("a")});
  // With no state file the save cannot succeed, and here the failure comes back as the command's
  // own answer. The marks made before it are not rolled back.
  st.file.reset();
  EXPECT_EQ(d.call("mark_read", {{"conversation", "c1"}}),
            app::Answer(std::unexpected("storage: no state file")));
  EXPECT_TRUE(st.messages.list("c1")[0].read);
}

TEST(MarkRead, NeedsASession) {
  LocalDevice d;
  d.backend.state().session.reset();
  EXPECT_EQ(d.call("mark_read", {{"conversation", "c1"}}), app::Answer(std::unexpected("not signed in")));
  EXPECT_EQ(d.call("leave", {{"conversation", "c1"}}), app::Answer(std::unexpected("not signed in")));
}

}  // namespace
