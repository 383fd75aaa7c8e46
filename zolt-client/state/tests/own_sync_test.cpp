// What the account's other devices report: who may send it, the merge rules of each kind and the
// cleaning of what comes in.

#include "zolt_client/state/own_sync.hpp"

#include <gtest/gtest.h>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client {
namespace {

using nlohmann::json;

// Default sender for apply(). Its account is the part before the slash in the fixture's device_id,
// and both the account and the flag must hold: changing either one makes the update be ignored.
const OwnSyncSender kOwn{"me@zolt.test", true};

Message message(std::string id) {
  Message m;
  m.id = std::move(id);
  return m;
}

// Each test gets a fresh state with one conversation, "c1", and five messages that differ in who
// wrote them, whether they mention the user and whether they are system lines. The merge tests
// build on these values, so a change here shifts the counts they expect.
class OwnSync : public ::testing::Test {
 protected:
  void SetUp() override {
    state.device_id = "me@zolt.test/laptop";
    ConversationInfo c;
    c.id = "c1";
    c.active = true;
    // Set above what the list itself gives: only a, b and e are foreign, unread and not system
    // lines, which makes 3. A recount after a read mark therefore shows as a drop from 5.
    c.unread = 5;
    c.mentions = 2;
    state.conversations["c1"] = c;
    auto msg = [](std::string id, bool mine, bool mentions, bool system) {
      Message m;
      m.id = std::move(id);
      m.mine = mine;
      m.mentions_me = mentions;
      if (system) m.system = "joined";
      return m;
    };
    state.messages.set(
        "c1", {msg("a", false, true, false), msg("b", false, false, false), msg("c", true, false, false),
               msg("d", false, false, true), msg("e", false, true, false)});
  }
  // Runs one update against the fixture's state, with "c1" as the conversation it arrived in. That
  // id comes back in the Conversation and Settings events, while kinds such as conv_prefs and
  // conv_forget name their target inside the data.
  std::vector<ClientEvent> apply(std::string_view what, const json& data, const OwnSyncSender& from = kOwn,
                                 const OwnSyncServices& services = {}) {
    return apply_own_sync(state, "c1", from, what, data, services);
  }
  State state;
};

TEST_F(OwnSync, OnlyThePinnedDevicesOfTheOwnAccountChangeAnything) {
  // A foreign account that is pinned, the own account not pinned, and the own account cut by one
  // letter. The last one fails if accounts are compared by prefix instead of as a whole.
  const OwnSyncSender others[] = {{"other@zolt.test", true}, {"me@zolt.test", false}, {"me@zolt.tes", true}};
  for (const auto& from : others) {
    SCOPED_TRACE(from.account);
    EXPECT_TRUE(apply("read", json::array({"a"}), from).empty());
    // From an own device saved_del gives an event even when it removes nothing, so an empty result
    // here comes from the sender check and not from the missing id.
    EXPECT_TRUE(apply("saved_del", "x", from).empty());
    EXPECT_FALSE(state.messages.list("c1")[0].read);
  }
  // Sent by an own device, so it gets past the sender check and is dropped for its kind alone.
  EXPECT_TRUE(apply("no_such_kind", json::object()).empty());
}

TEST_F(OwnSync, ReadMarksOnlyLowerTheCounters) {
  // One stored id, one unknown id and one entry that is no string: the last two are passed over
  // without spoiling the rest of the list.
  auto events = apply("read", json::array({"a", "zz", 7}));
  EXPECT_EQ(events, (std::vector<ClientEvent>{ClientEvent{ClientEvent::Conversation{"c1"}}}));
  EXPECT_TRUE(state.messages.list("c1")[0].read);
  // Not mine, not system, not read: b, e. Mentioning and unread: e.
  EXPECT_EQ(state.conversations["c1"].unread, 2u);
  EXPECT_EQ(state.conversations["c1"].mentions, 1u);
  // Data that is no list still gives the event; the counters never go up.
  state.conversations["c1"].unread = 1;
  // A recount would give 2 (b and e), but the stored 1 is lower and stays. The new counter is the
  // smaller of the two, so a late or odd report can't bring unread marks back.
  EXPECT_EQ(apply("read", json("nope")).size(), 1u);
  EXPECT_EQ(state.conversations["c1"].unread, 1u);
}

TEST_F(OwnSync, ReceiptSettingsReplaceWhenNotOlder) {
  // The stored stamp is 100: a report of 99 loses and one of exactly 100 wins. An equal time
  // replaces here, unlike for reminders, where it changes nothing.
  state.rich.receipts.settings.updated = 100;
  EXPECT_TRUE(
      apply("receipts",
            json{{"delivered", false}, {"read", true}, {"conversations", json::object()}, {"updated", 99}})
          .empty());
  EXPECT_TRUE(state.rich.receipts.settings.delivered);
  auto events =
      apply("receipts",
            json{{"delivered", false}, {"read", true}, {"conversations", json::object()}, {"updated", 100}});
  EXPECT_EQ(events, (std::vector<ClientEvent>{ClientEvent{ClientEvent::Settings{"c1"}}}));
  EXPECT_FALSE(state.rich.receipts.settings.delivered);
  // Data of the wrong shape gives no event here, while "read" reports one even for data that is no
  // list.
  EXPECT_TRUE(apply("receipts", json(3)).empty());

  // Compared as written; a stamp beyond the lead of this clock would hold them for good.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  // The clock object is never handed to apply(), so it works by being alive; it must stay in scope
  // for as long as the checks count on kNow.
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  auto settings = [](bool delivered, std::uint64_t updated) {
    return json{
        {"delivered", delivered}, {"read", true}, {"conversations", json::object()}, {"updated", updated}};
  };
  EXPECT_TRUE(apply("receipts", settings(true, kNow + max_stamp_lead_ms + 1)).empty());
  EXPECT_FALSE(state.rich.receipts.settings.delivered);
  EXPECT_EQ(apply("receipts", settings(true, kNow + max_stamp_lead_ms)).size(), 1u);
  EXPECT_EQ(state.rich.receipts.settings.updated, kNow + max_stamp_lead_ms);
  // Shows that the stamp was stored unchanged: kNow + 1000 is older than the stored kNow +
  // max_stamp_lead_ms and loses. Had the stamp been cut down to this clock's time, this report
  // would have won and turned `delivered` off.
  EXPECT_TRUE(apply("receipts", settings(false, kNow + 1000)).empty());
  EXPECT_TRUE(state.rich.receipts.settings.delivered);
}

TEST_F(OwnSync, LaterItemsAreCheckedAndMergedByTheirTime) {
  // The defaults make a valid item, so a case that changes one argument fails for that argument
  // alone.
  auto reminder = [](std::string id, std::uint64_t updated, std::string note = "n") {
    return json{{"kind", "reminder"}, {"id", id}, {"conversation", "c1"},
                {"message", "a"},     {"at", 5},  {"note", note},
                {"updated", updated}};
  };
  auto scheduled = [](std::string id, std::uint64_t updated, bool sent, std::string text = "hi") {
    return json{{"kind", "scheduled"}, {"id", id},     {"conversation", "c1"}, {"text", text}, {"at", 5},
                {"device", "d"},       {"sent", sent}, {"updated", updated}};
  };
  // Times as the other device wrote them: within the lead of this clock kept as they are (a copy
  // between this clock and them is older), beyond it dropped.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  constexpr std::uint64_t kLead = kNow + max_stamp_lead_ms;
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  struct Case {
    const char* name;
    json data;
    bool event;
  };
  // The cases share one state and depend on their order. For r1 the stamps 10, 9, 10, 11 give
  // stored, older, equal and newer, and only the first and last count. For s1 a sent copy at 5 is
  // not undone by an unsent one at 6, though that is newer, while a sent one at 7 is taken. r2 is
  // refused with a note of 201 characters and then accepted as new with 200.
  const Case cases[] = {
      {"reminder beyond the lead", reminder("r9", kLead + 1), false},
      {"reminder at the lead", reminder("r9", kLead), true},
      {"copy stamped after this clock but before it", reminder("r9", kNow + 1000), false},
      {"scheduled beyond the lead", scheduled("s9", kLead + 1, false), false},
      {"scheduled at the lead", scheduled("s9", kLead, false), true},
      {"new reminder", reminder("r1", 10), true},
      {"older copy", reminder("r1", 9), false},
      {"same time", reminder("r1", 10), false},
      {"newer copy", reminder("r1", 11), true},
      {"id of 65", reminder(std::string(65, 'a'), 1), false},
      {"id with a dot", reminder("a.b", 1), false},
      {"note of 201", reminder("r2", 1, std::string(201, 'n')), false},
      {"note of 200", reminder("r2", 1, std::string(200, 'n')), true},
      {"blank text", scheduled("s1", 1, false, "  \n "), false},
      {"sent", scheduled("s1", 5, true), true},
      {"newer but unsent", scheduled("s1", 6, false), false},
      {"newer and sent", scheduled("s1", 7, true), true},
      {"not an item", json{{"kind", "other"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = apply("later", c.data);
    EXPECT_EQ(events.size(), c.event ? 1u : 0u);
  }
  EXPECT_EQ(state.teams.later.reminders.at("r1").updated, 11u);
  EXPECT_EQ(state.teams.later.reminders.at("r9").updated, kLead);
  EXPECT_EQ(state.teams.later.scheduled.at("s9").updated, kLead);
  EXPECT_TRUE(state.teams.later.scheduled.at("s1").sent);

  // 500 held: a new id is refused, a stored one still updates.
  LaterState full;
  // Filled directly with k0 to k499, and merge_reminder is called without apply(), so only the
  // limit and the time comparison are at work. k7 is already held and takes stamp 3 although the
  // map is full.
  for (int i = 0; i < 500; ++i) {
    Reminder r;
    r.id = "k" + std::to_string(i);
    full.reminders[r.id] = r;
  }
  Reminder fresh;
  fresh.id = "new";
  EXPECT_FALSE(merge_reminder(full, fresh));
  Reminder update;
  update.id = "k7";
  update.updated = 3;
  EXPECT_TRUE(merge_reminder(full, update));
}

TEST_F(OwnSync, SavedMessagesAreAddedAsTheyComeAndRemovedByString) {
  // The message is written by its own serializer and parsed again, so the item holds it in the
  // record's JSON form and not in one made up by the test.
  auto item = [](std::uint64_t saved_at, std::string title) {
    return json{{"conversation", "c1"},
                {"title", title},
                {"saved_at", saved_at},
                {"message", json::parse(jsonrec::to_string(message("m1")))}};
  };
  EXPECT_EQ(apply("saved_add", item(50, "first")).size(), 1u);
  // saved_at goes down from 50 to 10 and the second item still wins: the stamp is not used to
  // choose between copies. Both carry message m1, which is the key, so one entry remains.
  EXPECT_EQ(apply("saved_add", item(10, "second")).size(), 1u);
  ASSERT_EQ(state.rich.saved.size(), 1u);
  EXPECT_EQ(state.rich.saved.at("m1").title, "second");  // the one applied last

  // `saved_at` as written, so every device lists them alike; beyond the lead, dropped.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  EXPECT_TRUE(apply("saved_add", item(kNow + max_stamp_lead_ms + 1, "far")).empty());
  EXPECT_EQ(state.rich.saved.at("m1").title, "second");
  EXPECT_EQ(apply("saved_add", item(kNow + max_stamp_lead_ms, "near")).size(), 1u);
  EXPECT_EQ(state.rich.saved.at("m1").saved_at, kNow + max_stamp_lead_ms);

  // A number names no message: the event is still given, but nothing is removed. Only the string
  // "m1" below takes the entry out.
  EXPECT_EQ(apply("saved_del", json(12)).size(), 1u);
  EXPECT_EQ(state.rich.saved.size(), 1u);
  EXPECT_EQ(apply("saved_del", json("m1")).size(), 1u);
  EXPECT_TRUE(state.rich.saved.empty());
}

TEST_F(OwnSync, ConversationPrefsNeedAStoredConversationAndANewerTime) {
  // The conversation is looked up by the id inside the data; that the update arrived in "c1"
  // doesn't help an unknown one, and none is created for it.
  EXPECT_TRUE(
      apply("conv_prefs", json{{"conversation", "nope"}, {"prefs", {{"starred", true}, {"updated", 5}}}})
          .empty());
  EXPECT_EQ(apply("conv_prefs", json{{"conversation", "c1"}, {"prefs", {{"starred", true}, {"updated", 5}}}})
                .size(),
            1u);
  EXPECT_TRUE(state.conversations["c1"].prefs.starred);
  // The positional form of the record, and an older time.
  EXPECT_TRUE(apply("conv_prefs", json::array({"c1", {{"starred", false}, {"updated", 4}}})).empty());
  // The stored time is still 5, because the refused update with 4 left it alone, so 6 is newer and
  // turns the star off.
  EXPECT_EQ(apply("conv_prefs", json::array({"c1", {{"starred", false}, {"updated", 6}}})).size(), 1u);
  EXPECT_FALSE(state.conversations["c1"].prefs.starred);
  // The time as written, within the lead of this clock; beyond it, dropped.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  EXPECT_TRUE(
      apply("conv_prefs", json::array({"c1", {{"starred", true}, {"updated", kNow + max_stamp_lead_ms + 1}}}))
          .empty());
  EXPECT_EQ(
      apply("conv_prefs", json::array({"c1", {{"starred", true}, {"updated", kNow + max_stamp_lead_ms}}}))
          .size(),
      1u);
  EXPECT_EQ(state.conversations["c1"].prefs.updated, kNow + max_stamp_lead_ms);
}

TEST_F(OwnSync, OnlyAConversationAlreadyLeftIsForgottenWithItsGroup) {
  // A real engine is used because forgetting must also delete the MLS group, which the last check
  // looks up again.
  auto engine = CoreMls::create("me@zolt.test/laptop");
  ASSERT_TRUE(engine);
  state.mls = *engine;
  auto group = state.mls->create_conversation(std::nullopt);
  ASSERT_TRUE(group);
  // The conversation's id is the hex form of the group id, which ties the two together; with an
  // unrelated id the group could not be found from the update.
  const std::string id = zolt_proto::hex_encode((*group)->group_id());
  ConversationInfo c;
  c.id = id;
  c.active = true;
  state.conversations[id] = c;
  state.messages.set(id, {message("x")});

  // While the conversation is active the request is ignored as a whole. The same request is sent
  // again once `active` is false, so that flag alone makes the difference.
  EXPECT_TRUE(apply("conv_forget", json{{"conversation", id}}).empty());
  EXPECT_TRUE(state.conversations.contains(id));
  state.conversations[id].active = false;
  auto events = apply("conv_forget", json{{"conversation", id}});
  EXPECT_EQ(events, (std::vector<ClientEvent>{ClientEvent{ClientEvent::Removed{id}}}));
  EXPECT_FALSE(state.conversations.contains(id));
  EXPECT_FALSE(state.messages.has_list(id));
  EXPECT_FALSE(state.mls->conversation((*group)->group_id()));
}

}  // namespace
}  // namespace zolt_client
