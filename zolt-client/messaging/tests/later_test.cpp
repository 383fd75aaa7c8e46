// The later list's due work: reminders fired, scheduled messages sent once by the right device,
// finished items kept thirty days.

#include "zolt_client/messaging/later.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
using zc::ClientEvent;

// 24 x 60 x 60 x 1000: the times and stamps in these tests are in milliseconds.
constexpr std::uint64_t kDay = 86'400'000;

// The desk belongs to the other account, so its inbox shows what was posted to the conversation,
// while the phone, of the same account, also shows changes of the later list. Both are synced
// empty before a test.
class Later : public Messaging {
 protected:
  void SetUp() override {
    Messaging::SetUp();
    if (HasFatalFailure()) return;
    alice = account("alice");
    bob = account("bob");
    laptop = enroll(alice, "laptop");
    phone = enroll(alice, "phone");
    desk = enroll(bob, "desk");
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob)}, "",
                                          std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    id = started->id;
    for (Device* d : {&phone, &desk}) ASSERT_TRUE(sync(*d).errors.empty());
  }
  // Writes straight into the list of the device on, with by as the device meant to send it; the
  // two differ when a test plays the other device's part. The stamp of 1 lies far in the past, so
  // a value still at 1 afterwards proves that the item was not changed. The reference lets a test
  // alter the stored item.
  zc::Scheduled& schedule(Device& on, const std::string& sid, std::uint64_t at, const Device& by) {
    auto& s = on.state().teams.later.scheduled[sid];
    s.id = sid;
    s.conversation = id;
    s.text = "later text";
    s.at = at;
    s.device = by.id();
    s.updated = 1;
    return s;
  }
  // Builds a reminder without storing it; the tests put it into the list under the same id.
  zc::Reminder reminder(const std::string& rid, std::string message, std::uint64_t at, bool done = false,
                        std::uint64_t updated = 0) {
    zc::Reminder r;
    r.id = rid;
    r.conversation = id;
    r.message = std::move(message);
    r.at = at;
    r.done = done;
    r.updated = updated;
    return r;
  }
  // How many saves the device's state committed: a save moves it on.
  std::uint64_t saves_of(const Device& d) { return d.state().file->saves_committed(); }

  std::string alice, bob, id;
  Device laptop, phone, desk;
};

// The stamp is the clock unless the item is already at or past it, and then one more than the old
// stamp: 5 at time 100 gives 100, 100 gives 101 and 200 gives 201. At UINT64_MAX it stays put,
// since one more would wrap round to 0 and make the newest change look oldest.
TEST(LaterStamp, EveryChangeIsStrictlyLaterThanTheOneBefore) {
  struct Case {
    std::uint64_t updated, now, stamp;
  };
  for (const Case c :
       {Case{5, 100, 100}, Case{100, 100, 101}, Case{200, 100, 201}, Case{UINT64_MAX, 100, UINT64_MAX}})
    EXPECT_EQ(zc::messaging::next_stamp(c.updated, c.now), c.stamp) << c.updated << " " << c.now;
}

TEST_F(Later, ARemindersTimeFiresItAndOneLaterDoesNot) {
  // Read before run_due takes its own time, so r1 is due by then and its new stamp can be compared
  // with >= below.
  const std::uint64_t now = zc::now_ms();
  auto& reminders = laptop.state().teams.later.reminders;
  reminders["r1"] = reminder("r1", "m1", now - 1);
  reminders["r2"] = reminder("r2", "m2", now + 60'000);
  auto events = zc::messaging::run_due(laptop.state(), laptop.client());
  EXPECT_EQ(events, (std::vector<ClientEvent>{{ClientEvent::Reminder{id, "m1", "r1"}}}));
  EXPECT_TRUE(reminders.at("r1").done);
  EXPECT_GE(reminders.at("r1").updated, now);
  EXPECT_FALSE(reminders.at("r2").done);
  // The change went to the account's other device.
  EXPECT_EQ(waiting(*server, phone), 1u);
}

TEST_F(Later, AScheduledMessageIsSentOnceAtItsTimeAlsoAfterARestart) {
  schedule(laptop, "0000000000000abc", zc::now_ms() - 1, laptop);
  // The restart reads the state file, so the item has to be in it first.
  ASSERT_TRUE(laptop.state().save());
  Device again = restart(*server, laptop);
  ASSERT_TRUE(again.handle.state);
  auto events = zc::messaging::run_due(again.state(), again.client());
  ASSERT_EQ(events.size(), 2u) << zc::events_json(events);
  const auto* sent = std::get_if<ClientEvent::Message>(&events[0].value);
  ASSERT_TRUE(sent);
  // The message goes out under the id of the scheduled item. That shared id is what lets another
  // device see that it was already sent.
  EXPECT_EQ(sent->message->id, "0000000000000abc");
  EXPECT_EQ(events[1], (ClientEvent{ClientEvent::Later{}}));
  EXPECT_TRUE(again.state().teams.later.scheduled.at("0000000000000abc").sent);
  EXPECT_TRUE(zc::messaging::run_due(again.state(), again.client()).empty());
  // A second restart, from the file of the device that sent it: the sent mark has to have been
  // saved by run_due itself, as the test does not save after it.
  Device third = restart(*server, again);
  EXPECT_TRUE(zc::messaging::run_due(third.state(), third.client()).empty());
  EXPECT_EQ(waiting(*server, desk), 1u);
}

TEST_F(Later, AnotherDevicesMessageIsSentOnlyWhenTwoMinutesLateAndNeverTwice) {
  const std::uint64_t now = zc::now_ms();
  // All three items belong to the phone, and the lateness decides: at 60 seconds the laptop leaves
  // the item to it, while at 120 seconds, the limit itself, it steps in.
  schedule(laptop, "0000000000000060", now - 60'000, phone);
  schedule(laptop, "0000000000000120", now - 120'000, phone);
  // Already in the conversation: the scheduling device sent it first.
  schedule(laptop, "00000000000000d0", now - 500'000, phone);
  // An empty message is enough, because the match is made by its id.
  zc::Message done;
  done.id = "00000000000000d0";
  laptop.state().messages.append(id, done);
  auto events = zc::messaging::run_due(laptop.state(), laptop.client());
  const auto& scheduled = laptop.state().teams.later.scheduled;
  EXPECT_FALSE(scheduled.at("0000000000000060").sent);
  // Still the stamp schedule() gave it: an item left to its own device is not touched, so nothing
  // about it needs telling.
  EXPECT_EQ(scheduled.at("0000000000000060").updated, 1u);
  EXPECT_TRUE(scheduled.at("0000000000000120").sent);
  EXPECT_TRUE(scheduled.at("00000000000000d0").sent);
  // "00000000000000d0" first (id order), then "0000000000000120" with its message.
  ASSERT_EQ(events.size(), 3u) << zc::events_json(events);
  // The item found already sent is marked and gives a Later event without a message. It comes
  // first because in the fourteenth place its id has "0" where the other has "1".
  EXPECT_EQ(events[0], (ClientEvent{ClientEvent::Later{}}));
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Message>(events[1].value));
  EXPECT_EQ(events[2], (ClientEvent{ClientEvent::Later{}}));
  EXPECT_EQ(waiting(*server, desk), 1u);
}

TEST_F(Later, ARetryableFailureWaitsAndAnyOtherEndsTheItem) {
  const std::uint64_t now = zc::now_ms();
  schedule(laptop, "00000000000000a1", now - 1, laptop);
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 1}});
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 1}});
  // No events and an unchanged stamp mean that the failed attempt left no trace on the item, which
  // is what makes the next round try it again.
  EXPECT_TRUE(zc::messaging::run_due(laptop.state(), laptop.client()).empty());
  const auto& s1 = laptop.state().teams.later.scheduled.at("00000000000000a1");
  EXPECT_FALSE(s1.sent);
  EXPECT_FALSE(s1.error);
  EXPECT_EQ(s1.updated, 1u);

  // A conversation this device does not hold cannot be posted to: that ends the item.
  schedule(laptop, "00000000000000a2", now - 1, laptop).conversation = std::string(32, 'e');
  // This round does two things: the first item goes out, since the faults are used up, and the
  // second one ends with its error.
  zc::messaging::run_due(laptop.state(), laptop.client());
  const auto& s2 = laptop.state().teams.later.scheduled.at("00000000000000a2");
  EXPECT_FALSE(s2.sent);
  ASSERT_TRUE(s2.error);
  EXPECT_EQ(*s2.error, "not found");
  EXPECT_TRUE(laptop.state().teams.later.scheduled.at("00000000000000a1").sent);
  // A further round with one item sent and the other ended in error must post nothing, so the desk
  // still has a single message.
  zc::messaging::run_due(laptop.state(), laptop.client());
  EXPECT_EQ(waiting(*server, desk), 1u);
}

TEST_F(Later, FinishedItemsGoThirtyDaysAfterTheirLastChangeAndIdleRoundsDoNotSave) {
  const std::uint64_t now = zc::now_ms();
  auto& reminders = laptop.state().teams.later.reminders;
  // The age counts from the last change and not from the due time, which is 1 for both finished
  // items. At exactly 30 days "old" goes, and at 29 days "recent" stays. "ahead" is unfinished and
  // not due for a day.
  reminders["old"] = reminder("old", "m", 1, true, now - 30 * kDay);
  reminders["recent"] = reminder("recent", "m", 1, true, now - 29 * kDay);
  reminders["ahead"] = reminder("ahead", "m", now + kDay, false, now + kDay);
  zc::messaging::run_due(laptop.state(), laptop.client());
  EXPECT_FALSE(reminders.contains("old"));
  EXPECT_TRUE(reminders.contains("recent"));
  ASSERT_TRUE(laptop.state().save());
  // Taken after a save, with the old item already removed, so the next round has nothing to do and
  // the count must stand still.
  const auto before = saves_of(laptop);
  EXPECT_TRUE(zc::messaging::run_due(laptop.state(), laptop.client()).empty());
  EXPECT_EQ(saves_of(laptop), before);

  // An item whose stamp lies ahead of the clock still moves forward when it changes.
  reminders["ahead"].at = now - 1;
  zc::messaging::run_due(laptop.state(), laptop.client());
  // One past the old stamp of now + kDay. Using the clock here would move the stamp back by a day,
  // and the change would look older than the one before.
  EXPECT_EQ(reminders.at("ahead").updated, now + kDay + 1);
}

}  // namespace
}  // namespace messaging_test
