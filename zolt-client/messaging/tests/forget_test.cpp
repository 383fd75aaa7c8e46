// Forgetting a conversation: the leave posted to the group, or the account's other devices told
// when it cannot be, and everything of the conversation gone from this device.

#include "zolt_client/messaging/forget.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
using zc::ClientEvent;

// Two conversations with the same members: id is the one to be forgotten, while other shows what
// has to stay and is still there to carry messages between the account's own devices.
class Forgetting : public Messaging {
 protected:
  void SetUp() override {
    Messaging::SetUp();
    if (HasFatalFailure()) return;
    alice = account("alice");
    bob = account("bob");
    laptop = enroll(alice, "laptop");
    phone = enroll(alice, "phone");
    desk = enroll(bob, "desk");
    id = start({user(bob)}, "Plans");
    other = start({user(bob)}, "Other");
  }
  // Returns a value, so it has to use EXPECT: the ASSERT macros need a void function. A failed
  // start gives an empty id. Both other devices sync after each start, which leaves their inboxes
  // empty for the tests.
  std::string start(const std::vector<std::string>& accounts, std::string_view title) {
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, accounts, title,
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(started) << started.error().to_string();
    for (Device* d : {&phone, &desk}) EXPECT_TRUE(sync(*d).errors.empty());
    return started ? started->id : std::string();
  }
  // How many saves the device's state committed: a save moves it on.
  std::uint64_t saves_of(const Device& d) { return d.state().file->saves_committed(); }

  std::string alice, bob, id, other;
  Device laptop, phone, desk;
};

TEST_F(Forgetting, AnActiveConversationIsLeftAndEverythingOfItGoes) {
  zc::State& s = laptop.state();
  const auto store = zc::attachments::attachments_dir(s);
  std::filesystem::create_directories(store);
  // The file names double as attachment ids: each message below points at its file through
  // att->id, and that link decides which file goes with the conversation.
  const std::string file(64, 'a'), kept(64, 'b');
  for (const auto& name : {file, kept}) std::ofstream(store / name) << "sealed";
  zc::Message with_file;
  with_file.id = "0000000000000001";
  with_file.att.emplace().id = file;
  s.messages.append(id, with_file);
  with_file.att->id = kept;
  s.messages.append(other, with_file);  // a file of another conversation stays
  zc::OutboxItem queued;
  queued.id = "0000000000000002";
  queued.conversation = id;
  s.rich.outbox.push_back(queued);
  queued.conversation = other;
  s.rich.outbox.push_back(queued);
  // One scheduled message and two reminders, one of them in the other conversation. After the
  // forget the counts must be 0 and 1, which shows that entries are picked by conversation and the
  // lists are not simply cleared.
  s.teams.later.scheduled["s1"].conversation = id;
  s.teams.later.reminders["r1"].conversation = id;
  s.teams.later.reminders["r2"].conversation = other;
  s.rich.receipts.pending_delivered[id] = {"x"};

  ASSERT_TRUE(zc::forget_conversation(s, laptop.client(), id));
  EXPECT_FALSE(s.conversations.contains(id));
  EXPECT_FALSE(s.messages.has_list(id));
  EXPECT_FALSE(std::filesystem::exists(store / file));
  EXPECT_TRUE(std::filesystem::exists(store / kept));
  ASSERT_EQ(s.rich.outbox.size(), 1u);
  EXPECT_EQ(s.rich.outbox[0].conversation, other);
  EXPECT_TRUE(s.teams.later.scheduled.empty());
  EXPECT_EQ(s.teams.later.reminders.size(), 1u);
  EXPECT_FALSE(s.rich.receipts.pending_delivered.contains(id));
  // The engine is asked as well as the state's own lists, since the MLS group is held apart from
  // the conversations map and has to be gone too.
  auto raw = zolt_proto::hex_decode(id);
  EXPECT_FALSE(s.mls->conversation(*raw));
  // Saved: a restart brings back the state without it.
  Device again = restart(*server, laptop);
  // restart() reports a failure and returns a device without a state, so this must hold before
  // state() is used.
  ASSERT_TRUE(again.handle.state);
  EXPECT_FALSE(again.state().conversations.contains(id));
  EXPECT_TRUE(again.state().conversations.contains(other));

  // Exactly the leave went out, to every other device; the own phone forgets it on the leave.
  EXPECT_EQ(waiting(*server, desk), 1u);
  // The phone is told by the group message itself: syncing it gives one Removed event, and the
  // conversation leaves its state without a call to forget_conversation there.
  Synced on_phone = sync(phone);
  ASSERT_TRUE(on_phone.errors.empty()) << on_phone.errors.front();
  EXPECT_EQ(on_phone.events, (std::vector<ClientEvent>{{ClientEvent::Removed{id}}}));
  EXPECT_FALSE(phone.state().conversations.contains(id));
}

TEST_F(Forgetting, ALeaveThatCannotBePostedIsMadeUpForByAnOwnDeviceSync) {
  // Both send paths are made to fail, so the leave is lost whichever of them it takes. The count
  // of 1 keeps the fault short, because the record for the phone has to be posted right
  // afterwards.
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 1}});
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 1}});
  ASSERT_TRUE(zc::forget_conversation(laptop.state(), laptop.client(), id));
  EXPECT_FALSE(laptop.state().conversations.contains(id));
  // Bob heard nothing; the phone got one record through the other conversation.
  EXPECT_EQ(waiting(*server, desk), 0u);
  // The inbox is taken raw here because sync() would apply the record and hand back events, while
  // the test needs its plaintext. The phone's group of the other conversation has to be the one
  // that decrypts it.
  auto items = integration::take_inbox(phone);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  auto bytes = zolt_proto::b64_decode((*items)[0].payload);
  ASSERT_TRUE(bytes);
  auto group = group_of(phone, other);
  ASSERT_TRUE(group);
  auto opened = group->process(*bytes);
  ASSERT_TRUE(opened) << opened.error().text;
  const std::string text(opened->plaintext.begin(), opened->plaintext.end());
  // The record's kind and its body are looked for as two separate fragments, so the test does not
  // depend on the fields around them or on their order.
  EXPECT_NE(text.find(R"("what":"conv_forget")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"conversation":")" + id + "\"}"), std::string::npos) << text;
}

TEST_F(Forgetting, AGroupThisDeviceWasRemovedFromPostsNothing) {
  // Bob's desk is taken out by the laptop; the desk then forgets the conversation.
  auto group = group_of(laptop, id);
  ASSERT_TRUE(group);
  // The removal is made on the group directly and posted with send_handshake, so no workspace or
  // conversation call stands between the commit and the desk.
  auto commit = group->remove_members({desk.id()});
  ASSERT_TRUE(commit);
  ASSERT_TRUE(zc::send_handshake(laptop.state(), laptop.client(), *group,
                                 zc::recipients(laptop.state(), *group), *commit));
  // The phone takes the commit out of its inbox here; otherwise the zero expected of it at the end
  // would count the laptop's message.
  ASSERT_TRUE(sync(phone).errors.empty());
  Synced removed = sync(desk);
  ASSERT_EQ(removed.events, (std::vector<ClientEvent>{{ClientEvent::Removed{id}}}));
  // The desk has already learned of its removal, yet forgetting must still succeed and clear what
  // it holds locally.
  ASSERT_TRUE(zc::forget_conversation(desk.state(), desk.client(), id));
  EXPECT_FALSE(desk.state().conversations.contains(id));
  EXPECT_EQ(waiting(*server, laptop), 0u);
  EXPECT_EQ(waiting(*server, phone), 0u);
}

TEST_F(Forgetting, IdsThatAreNotHexChangeNothingAndAnUnknownOneStillSucceeds) {
  // Saving first settles anything SetUp left pending, so the count taken next moves on if
  // forgetting saves and for no other reason.
  ASSERT_TRUE(laptop.state().save());
  const auto before = saves_of(laptop);
  // Two ways of not being hex: 31 digits is an odd length, and the second has the right length of
  // 32 but ends in "g".
  for (const std::string& bad : {std::string(31, 'a'), std::string(31, 'a') + "g"}) {
    auto got = zc::forget_conversation(laptop.state(), laptop.client(), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().to_string(), "not found");
  }
  EXPECT_EQ(saves_of(laptop), before);
  // 32 times "c" is well-formed hex, so it passes the check that stopped the two ids above, and a
  // conversation that is not held counts as already forgotten.
  EXPECT_TRUE(zc::forget_conversation(laptop.state(), laptop.client(), std::string(32, 'c')));
  EXPECT_NE(saves_of(laptop), before);  // saved
  EXPECT_EQ(laptop.state().conversations.size(), 2u);
}

}  // namespace
}  // namespace messaging_test
