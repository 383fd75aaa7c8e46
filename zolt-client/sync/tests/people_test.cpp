// The profile, presence and bookmark steps of the round between real devices: one device of the
// account speaks per roster, the presence heartbeat keeps its interval, bookmarks follow
// membership.

#include "zolt_client/sync/people.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/team_people.hpp"

namespace integration {
namespace {

using zolt_client::ConvKind;
using zolt_client::Presence;
using zolt_client::RoundParts;

// Three enrolled devices on the test server: the laptop and phone share one account, the desk
// belongs to another. The tests let rounds take in the group changes, then call the people and
// bookmark steps directly and count what is left in the other devices' inboxes.
class People : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is checked here
    // before the server is used.
    if (HasFatalFailure()) return;
    const std::string alice = server->new_account("alice"), bob = server->new_account("bob");
    laptop = enroll_or_fail(*server, alice, "laptop");
    phone = enroll_or_fail(*server, alice, "phone");
    desk = enroll_or_fail(*server, bob, "desk");
    parts.process_group_message = process_with_engine;
  }
  // The group's Welcome or commit taken in by a round of each device.
  void rounds(std::initializer_list<const Device*> devices) {
    for (const Device* d : devices) {
      auto r = zolt_client::sync_round(d->handle, 0, parts);
      // A failed round ends this helper and skips the remaining devices, but the calling test goes
      // on.
      ASSERT_TRUE(r) << d->id() << ": " << r.error().to_string();
    }
  }
  void set_kind(const std::vector<const Device*>& devices, const std::string& id, ConvKind kind) {
    // at() throws for a device that has not stored the conversation, so a joining device needs its
    // round first.
    for (const Device* d : devices) d->state().conversations.at(id).kind = kind;
  }
  // The member name hides the free function, hence the qualified call.
  std::size_t waiting(const Device& d) const { return integration::waiting(*server, d); }

  RoundParts parts;
  Device laptop, phone, desk;
};

TEST_F(People, OnlyTheFirstDeviceOfTheAccountPublishesTheProfileOncePerRoster) {
  const crypto::Bytes group = invite(desk, {&laptop, &phone});
  rounds({&laptop, &phone});
  const std::string id = zolt_proto::hex_encode(group);
  set_kind({&laptop, &phone, &desk}, id, ConvKind::team);
  EXPECT_EQ(zolt_client::team::team_groups(laptop.state()), (std::vector<std::string>{id}));
  // Both devices hold the same profile, so their place in the roster decides which of them sends
  // it.
  for (const Device* d : {&laptop, &phone}) {
    zolt_client::MemberProfile profile;
    profile.title = "Engineer";
    d->state().teams.people.profiles[id][d->state().my_user_id()] = {profile, 1};
  }

  zolt_client::team::team_people::people_step(phone.state(), phone.client());  // not the first: records only
  EXPECT_EQ(waiting(desk), 0u);
  zolt_client::team::team_people::people_step(laptop.state(), laptop.client());
  EXPECT_EQ(waiting(desk), 1u);
  // The account's other device gets the profile too. Its Welcome was already taken in by the round
  // above, so this one item is the profile.
  EXPECT_EQ(waiting(phone), 1u);
  // A reference into the laptop's state: the checks below also see what the second step leaves
  // there.
  const auto& sent = laptop.state().teams.people.profile_sent_roster;
  ASSERT_TRUE(sent.contains(id));
  EXPECT_EQ(phone.state().teams.people.profile_sent_roster.at(id), sent.at(id));
  // The same roster again: nothing is sent.
  zolt_client::team::team_people::people_step(laptop.state(), laptop.client());
  EXPECT_EQ(waiting(desk), 1u);
  // The digest was saved with the state.
  auto again = reopen(laptop);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state().teams.people.profile_sent_roster, sent);
}

TEST_F(People, PresenceIsRepeatedEveryFourMinutesWhileSharedAndNotOffline) {
  const crypto::Bytes group = invite(desk, {&laptop});
  rounds({&laptop});
  const std::string id = zolt_proto::hex_encode(group);
  set_kind({&laptop}, id, ConvKind::team);
  auto& people = laptop.state().teams.people;
  // With the current roster recorded as served, no profile goes out and the desk's count shows
  // presence alone.
  people.profile_sent_roster[id] =
      zolt_client::team::roster_digest(**laptop.state().mls->conversation(group));  // not the subject here
  const std::uint64_t now = zolt_client::now_ms();
  struct Case {
    const char* name;
    Presence presence;
    bool share;
    std::uint64_t sent;
    bool expect_sent;
  };
  // Offline and not shared use a last send of 0, long overdue, so the presence or the sharing flag
  // must be what holds them back. A time in the future would wrap in an unsigned subtraction and
  // look very old. At 240,000 ms the interval has just been reached.
  const Case cases[] = {
      {"three minutes ago", Presence::away, true, now - 180'000, false},
      {"in the future", Presence::away, true, now + 600'000, false},
      {"offline", Presence::offline, true, 0, false},
      {"not shared", Presence::active, false, 0, false},
      {"four minutes ago", Presence::away, true, now - 240'000, true},
  };
  // The desk never empties its inbox here, so the count is cumulative: 0 through the first four
  // cases, then 1.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    people.my_presence = c.presence;
    people.share_presence = c.share;
    people.presence_sent = c.sent;
    zolt_client::team::team_people::people_step(laptop.state(), laptop.client());
    if (c.expect_sent) ++expected;
    EXPECT_EQ(waiting(desk), expected);
    if (c.expect_sent) {
      EXPECT_GE(people.presence_sent, now);
    } else {
      // A heartbeat held back leaves the stored time as it was, even one in the future.
      EXPECT_EQ(people.presence_sent, c.sent);
    }
  }
}

TEST_F(People, BookmarksGoOutFromTheFirstMemberOncePerRoster) {
  const crypto::Bytes group = invite(desk, {&laptop});
  rounds({&laptop});
  const std::string id = zolt_proto::hex_encode(group);
  // The desk runs no round in this test, so its conversation entry is put in by hand.
  add_active_conversation(desk.state(), group);
  auto& find = laptop.state().teams.find;
  find.bookmarks[id];  // an empty list: skipped
  zolt_client::bookmarks_step(laptop.state(), laptop.client());
  // Skipping the empty list leaves the roster unrecorded, so the first bookmark added later still
  // goes out to the same members.
  EXPECT_FALSE(find.sent_roster.contains(id));
  zolt_client::Bookmark b;
  b.id = "b1";
  b.title = "Docs";
  b.url = "https://example.org";
  b.ts = 1;
  find.bookmarks[id]["b1"] = b;
  desk.state().teams.find.bookmarks[id]["b1"] = b;

  // The desk stands after the laptop in the member list: it records the roster and sends nothing.
  zolt_client::bookmarks_step(desk.state(), desk.client());
  EXPECT_TRUE(desk.state().teams.find.sent_roster.contains(id));
  EXPECT_EQ(waiting(laptop), 0u);
  zolt_client::bookmarks_step(laptop.state(), laptop.client());
  EXPECT_EQ(waiting(desk), 1u);
  zolt_client::bookmarks_step(laptop.state(), laptop.client());
  EXPECT_EQ(waiting(desk), 1u);

  // The phone joins: the laptop, still first, sends the list once to the new roster.
  auto claimed = zolt_client::net::claim_key_packages(desk.client(), phone.state().my_user_id(), phone.id());
  ASSERT_TRUE(claimed && claimed->devices.size() == 1);
  auto& core = desk.mls->core();
  auto g = *core.conversation(group);
  auto commit = g.add_members(core, {*zolt_proto::b64_decode(claimed->devices[0].key_package)});
  ASSERT_TRUE(commit && commit->welcome);
  // The commit goes to the existing member and the Welcome to the newcomer. The desk merges its
  // own commit after both sends succeeded, so it does not enter an epoch the server has not
  // accepted.
  ASSERT_TRUE(
      zolt_client::net::send(desk.client(), {laptop.id()}, commit->commit,
                             zolt_client::net::GroupEpoch{zolt_proto::b64_encode(group), commit->epoch}));
  ASSERT_TRUE(zolt_client::net::send(desk.client(), {phone.id()}, *commit->welcome));
  ASSERT_TRUE(g.merge_pending(core));
  rounds({&laptop, &phone});
  zolt_client::bookmarks_step(laptop.state(), laptop.client());
  // The desk still holds the first list, so the second makes 2. The phone's Welcome was consumed
  // by its round, which leaves the list as its 1.
  EXPECT_EQ(waiting(desk), 2u);
  EXPECT_EQ(waiting(phone), 1u);
  zolt_client::bookmarks_step(laptop.state(), laptop.client());
  EXPECT_EQ(waiting(desk), 2u);
}

}  // namespace
}  // namespace integration
