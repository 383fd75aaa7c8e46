// Posting into conversations and delivering commits and Welcomes through the test server, with
// several devices of two or three accounts in one process.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace messaging_test {
namespace {

using zolt_client::Announcer;
using zolt_client::ConvKind;

// A lost reply reads as a network error or an unreadable reply.
bool unanswered(const Error& e) {
  return e.kind() == Error::Kind::Network || e.kind() == Error::Kind::Protocol;
}

class Posting : public TwoAccounts {
 protected:
  // The laptop starts a conversation with the given accounts; every other device joins it.
  std::string start(const std::vector<std::string>& accounts, std::string_view title = "Plans") {
    auto started = zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{}, accounts,
                                                   title, std::nullopt, std::nullopt);
    EXPECT_TRUE(started) << started.error().to_string();
    if (!started) return {};
    for (Device* d : {&phone, &desk, &bob_phone}) {
      Drained got = drain(*d);
      EXPECT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
    }
    return started->id;
  }
  std::expected<void, Error> post(Device& from, const std::string& conversation, std::string_view text) {
    auto group = group_of(from, conversation);
    if (!group) return std::unexpected(Error::not_found());
    return zolt_client::post_to_conversation(from.state(), from.client(), *group, bytes_of(text));
  }
};

TEST_F(Posting, ATextReachesEveryOtherDeviceOnceAndNotTheSender) {
  const std::string id = start({user(bob)});
  ASSERT_FALSE(id.empty());
  const auto& conv = laptop.state().conversations.at(id);
  EXPECT_EQ(conv.members, (std::vector<std::string>{user(alice), user(bob)}));
  EXPECT_EQ(conv.kind, ConvKind::direct);
  EXPECT_EQ(conv.title, "Plans");
  EXPECT_EQ(conv.id.size(), 32u);

  ASSERT_TRUE(post(laptop, id, "first"));
  ASSERT_TRUE(post(laptop, id, "second"));
  EXPECT_EQ(waiting(*server, laptop), 0u);
  for (Device* d : {&phone, &desk, &bob_phone}) {
    Drained got = drain(*d);
    EXPECT_TRUE(got.errors.empty()) << d->id();
    EXPECT_EQ(got.texts, (std::vector<std::string>{"first", "second"})) << d->id();
  }
}

TEST_F(Posting, StartingChecksTheAccountsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> accounts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "add at least one other person"},
      {{" " + user(alice) + " ", user(alice)}, "add at least one other person"},
      {{"Nobody"}, "nobody is not user@home"},
      {{user(bob), "CAROL@ "}, "carol@ is not user@home"},
  };
  for (const auto& c : cases) {
    auto started = zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{}, c.accounts,
                                                   "", std::nullopt, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), c.error);
  }
  EXPECT_EQ(zolt_client::other_accounts({" Bob@zolt.test", "bob@zolt.test ", user(alice)}, user(alice)),
            (std::vector<std::string>{"bob@zolt.test"}));
}

TEST_F(Posting, AccountsWithoutDevicesAreNamedAndAKnownOneIsReported) {
  const std::string ghost1 = account("ghost"), ghost2 = account("ghost");
  auto failed = zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{},
                                                {user(ghost2), user(ghost1)}, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "not on ZOLT yet (or out of keys): " + std::min(user(ghost1), user(ghost2)) + ", " +
                std::max(user(ghost1), user(ghost2)));

  // Bob is known now; once his devices are out of key packages he is started without, and said so.
  const std::string first = start({user(bob)});
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < 2; ++i) {
    auto drained = zolt_client::claim_key_packages(phone.state(), phone.client(), user(bob));
    ASSERT_TRUE(drained) << drained.error().to_string();
  }
  const std::string carol = account("carol");
  Device carol_desk = enroll(carol, "desk");
  auto started = zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{},
                                                 {user(bob), user(carol)}, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->not_added, (std::vector<std::string>{user(bob)}));
  const auto& conv = laptop.state().conversations.at(started->id);
  EXPECT_EQ(conv.members, (std::vector<std::string>{user(alice), user(carol)}));
  EXPECT_EQ(conv.alert, "out of keys, not added: " + user(bob));
  EXPECT_EQ(conv.title, user(carol));
}

TEST_F(Posting, AGivenGroupIdNamesTheConversationAndNeverReplacesOne) {
  const std::vector<std::uint8_t> gid(16, 0xab);
  zolt_client::ConvDetails team;
  team.kind = ConvKind::team;
  auto started =
      zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{}, {}, "Team", team, gid);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->id, "abababababababababababababababab");
  // Alice's phone is the only other device: it got the Welcome.
  EXPECT_EQ(drain(phone).conversations, (std::vector<std::string>{started->id}));

  laptop.state().conversations.at(started->id).title = "kept";
  auto again =
      zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{}, {}, "Team", team, gid);
  ASSERT_FALSE(again);
  EXPECT_EQ(laptop.state().conversations.at(started->id).title, "kept");
}

TEST_F(Posting, AConversationOfThisDeviceAloneSendsNothing) {
  Device solo = enroll(account("solo"), "only");
  zolt_client::ConvDetails team;
  team.kind = ConvKind::team;
  auto started =
      zolt_client::start_conversation(solo.state(), solo.client(), Announcer{}, {}, "", team, std::nullopt);
  ASSERT_TRUE(started) << started.error().to_string();
  auto group = group_of(solo, started->id);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->epoch(), 0u);
  ASSERT_TRUE(
      zolt_client::post_to_conversation(solo.state(), solo.client(), *group, bytes_of("note to self")));
  EXPECT_EQ(waiting(*server, solo), 0u);

  // A commit in a group of one reaches the server, which holds its epoch for it, but no device:
  // sent to this device it would come back as a message it cannot read.
  auto commit = group->self_update();
  ASSERT_TRUE(commit) << commit.error().text;
  ASSERT_TRUE(zolt_client::send_handshake(solo.state(), solo.client(), *group, {}, *commit));
  EXPECT_EQ(group->epoch(), 1u);
  EXPECT_EQ(waiting(*server, solo), 0u);
  auto other = zolt_client::net::send(solo.client(), {}, bytes_of("another commit"),
                                      zolt_client::commit_tag(*group, 0));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error::conflict());
}

TEST_F(Posting, ACommitRaceHasOneWinnerAndBothSidesConverge) {
  const std::string id = start({user(bob)});
  ASSERT_FALSE(id.empty());
  auto mine = group_of(laptop, id);
  auto theirs = group_of(desk, id);
  ASSERT_TRUE(mine && theirs);
  const std::uint64_t epoch = mine->epoch();
  auto a = mine->self_update();
  auto b = theirs->self_update();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(zolt_client::send_handshake(laptop.state(), laptop.client(), *mine,
                                          zolt_client::recipients(laptop.state(), *mine), *a));
  auto lost = zolt_client::send_handshake(desk.state(), desk.client(), *theirs,
                                          zolt_client::recipients(desk.state(), *theirs), *b);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), Error::conflict());
  EXPECT_EQ(theirs->epoch(), epoch);
  EXPECT_FALSE(theirs->has_pending_commit());

  for (Device* d : {&desk, &phone, &bob_phone}) {
    Drained got = drain(*d);
    EXPECT_TRUE(got.errors.empty()) << d->id() << ": " << (got.errors.empty() ? "" : got.errors.front());
    EXPECT_EQ(got.commits, 1) << d->id();
  }
  ASSERT_TRUE(post(desk, id, "after the race"));
  EXPECT_EQ(drain(laptop).texts, (std::vector<std::string>{"after the race"}));
  // The loser can commit again in the new epoch.
  auto again = group_of(desk, id);
  auto next = again->self_update();
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(zolt_client::send_handshake(desk.state(), desk.client(), *again,
                                          zolt_client::recipients(desk.state(), *again), *next));
}

// A commit the server took is merged and saved with the stored members in one save: a device that
// ends right after it, before the command that made it gets on, lists the group as it now is once
// started again, not the member it took out.
TEST_F(Posting, ATakenCommitIsSavedWithTheMembersItLeaves) {
  const std::string id = start({user(bob)});
  ASSERT_FALSE(id.empty());
  auto mine = group_of(laptop, id);
  std::vector<std::string> bobs;
  for (const auto& m : mine->members())
    if (zolt_client::user_id_or_empty(m) == user(bob)) bobs.push_back(m);
  ASSERT_FALSE(bobs.empty());
  auto commit = mine->remove_members(bobs);
  ASSERT_TRUE(commit) << commit.error().text;
  ASSERT_TRUE(zolt_client::send_handshake(laptop.state(), laptop.client(), *mine,
                                          zolt_client::recipients(laptop.state(), *mine), *commit));
  mine.reset();
  laptop = restart(*server, laptop);
  EXPECT_EQ(laptop.state().conversations.at(id).members, std::vector<std::string>{user(alice)});
}

// The server takes the commit but its answer is lost: the same bytes go out again, from memory
// or after a restart, and the group never forks.
TEST_F(Posting, ACommitWhoseAnswerIsLostIsResentAndTheGroupDoesNotFork) {
  const std::string id = start({user(bob)});
  ASSERT_FALSE(id.empty());
  for (bool restart_first : {false, true}) {
    SCOPED_TRACE(restart_first ? "after a restart" : "in memory");
    auto mine = group_of(laptop, id);
    const std::uint64_t epoch = mine->epoch();
    auto commit = mine->self_update();
    ASSERT_TRUE(commit);
    server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
    auto sent = zolt_client::send_handshake(laptop.state(), laptop.client(), *mine,
                                            zolt_client::recipients(laptop.state(), *mine), *commit);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(unanswered(sent.error())) << sent.error().to_string();
    EXPECT_TRUE(mine->has_pending_commit());
    EXPECT_TRUE(zolt_client::has_unsent_handshakes(laptop.state(), *mine));
    mine.reset();
    if (restart_first) laptop = restart(*server, laptop);

    // The others hold the commit already; a post waits for the resend and then follows it.
    for (Device* d : {&phone, &desk, &bob_phone}) EXPECT_EQ(drain(*d).commits, 1) << d->id();
    ASSERT_TRUE(post(laptop, id, "still one group"));
    auto now = group_of(laptop, id);
    EXPECT_EQ(now->epoch(), epoch + 1);
    EXPECT_FALSE(now->has_pending_commit());
    EXPECT_FALSE(zolt_client::has_unsent_handshakes(laptop.state(), *now));
    for (Device* d : {&phone, &desk, &bob_phone}) {
      Drained got = drain(*d);
      EXPECT_TRUE(got.errors.empty()) << d->id() << ": " << (got.errors.empty() ? "" : got.errors.front());
      EXPECT_EQ(got.texts, (std::vector<std::string>{"still one group"})) << d->id();
      EXPECT_EQ(got.commits, 0) << d->id();
    }
  }
}

TEST_F(Posting, AnUnansweredCommitThatLostTheEpochIsDropped) {
  const std::string id = start({user(bob)});
  ASSERT_FALSE(id.empty());
  auto mine = group_of(laptop, id);
  auto a = mine->self_update();
  ASSERT_TRUE(a);
  // Never reached the server (twice: a transport may repeat a request on a fresh connection).
  server->fault({{"path", "/v1/send"}, {"action", "cut"}, {"count", 2}});
  ASSERT_FALSE(zolt_client::send_handshake(laptop.state(), laptop.client(), *mine,
                                           zolt_client::recipients(laptop.state(), *mine), *a));
  server->clear_faults();
  auto theirs = group_of(desk, id);
  auto b = theirs->self_update();
  ASSERT_TRUE(b);
  ASSERT_TRUE(zolt_client::send_handshake(desk.state(), desk.client(), *theirs,
                                          zolt_client::recipients(desk.state(), *theirs), *b));
  // The resend finds the epoch taken, drops the commit and the device follows the winner.
  auto resent = zolt_client::resend_handshakes(laptop.state(), laptop.client(), *mine);
  EXPECT_TRUE(resent) << resent.error().to_string();
  EXPECT_FALSE(mine->has_pending_commit());
  EXPECT_FALSE(zolt_client::has_unsent_handshakes(laptop.state(), *mine));
  mine.reset();
  EXPECT_EQ(drain(laptop).commits, 1);
  ASSERT_TRUE(post(laptop, id, "after"));
  EXPECT_EQ(drain(desk).texts, (std::vector<std::string>{"after"}));
}

// A commit that adds a device loses its answer: its Welcome is kept behind it, goes out once the
// resent commit is merged (after a restart too), and goes with the commit when that one lost the
// epoch to another member's.
TEST_F(Posting, AWelcomeBehindACommitWhoseAnswerIsLostFollowsIt) {
  for (bool commit_wins : {true, false}) {
    SCOPED_TRACE(commit_wins ? "the commit was taken" : "another commit took the epoch");
    const std::string id = start({user(bob)});
    ASSERT_FALSE(id.empty());
    Device tablet = enroll(alice, commit_wins ? "tablet" : "watch");
    auto claimed = zolt_client::net::claim_key_packages(laptop.client(), user(alice), tablet.id());
    ASSERT_TRUE(claimed && claimed->devices.size() == 1);
    auto package = zolt_proto::b64_decode(claimed->devices[0].key_package);
    ASSERT_TRUE(package);
    auto mine = group_of(laptop, id);
    auto commit = mine->add_members({*package});
    ASSERT_TRUE(commit && commit->welcome);
    // Taken and unanswered, or never reached (twice: a transport may repeat it once).
    if (commit_wins)
      server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
    else
      server->fault({{"path", "/v1/send"}, {"action", "cut"}, {"count", 2}});
    auto sent =
        zolt_client::send_handshake(laptop.state(), laptop.client(), *mine,
                                    zolt_client::recipients(laptop.state(), *mine), *commit, {tablet.id()});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(unanswered(sent.error())) << sent.error().to_string();
    server->clear_faults();
    EXPECT_EQ(waiting(*server, tablet), 0u);
    mine.reset();
    laptop = restart(*server, laptop);

    if (!commit_wins) {
      auto theirs = group_of(desk, id);
      auto update = theirs->self_update();
      ASSERT_TRUE(update);
      ASSERT_TRUE(zolt_client::send_handshake(desk.state(), desk.client(), *theirs,
                                              zolt_client::recipients(desk.state(), *theirs), *update));
    }
    zolt_client::resend_all_handshakes(laptop.state(), laptop.client());
    auto now = group_of(laptop, id);
    EXPECT_FALSE(now->has_pending_commit());
    EXPECT_FALSE(zolt_client::has_unsent_handshakes(laptop.state(), *now));
    now.reset();
    for (Device* d : {&phone, &desk, &bob_phone}) {
      Drained got = drain(*d);
      EXPECT_TRUE(got.errors.empty()) << d->id() << ": " << (got.errors.empty() ? "" : got.errors.front());
    }
    Drained welcomed = drain(tablet);
    EXPECT_TRUE(welcomed.errors.empty()) << (welcomed.errors.empty() ? "" : welcomed.errors.front());
    EXPECT_EQ(welcomed.conversations,
              commit_wins ? std::vector<std::string>{id} : std::vector<std::string>{});
    if (!commit_wins) {
      EXPECT_EQ(drain(laptop).commits, 1);
    }

    // Everyone is in one group: a post reaches every other member device, the tablet when added.
    ASSERT_TRUE(post(laptop, id, "one group"));
    std::vector<Device*> others{&phone, &desk, &bob_phone};
    if (commit_wins) others.push_back(&tablet);
    for (Device* d : others) EXPECT_EQ(drain(*d).texts, (std::vector<std::string>{"one group"})) << d->id();
  }
}

TEST_F(Posting, AWelcomeWhoseAnswerIsLostKeepsTheConversationAndIsResent) {
  server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
  auto started = zolt_client::start_conversation(laptop.state(), laptop.client(), Announcer{}, {user(bob)},
                                                 "Lost", std::nullopt, std::nullopt);
  // Its outcome is not known: the start waits, it has not failed.
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(started->waiting);
  ASSERT_EQ(laptop.state().conversations.size(), 1u);
  const std::string id = laptop.state().conversations.begin()->first;
  EXPECT_EQ(started->id, id);
  laptop = restart(*server, laptop);
  zolt_client::resend_all_handshakes(laptop.state(), laptop.client());
  auto group = group_of(laptop, id);
  EXPECT_EQ(group->epoch(), 1u);
  EXPECT_EQ(laptop.state().conversations.at(id).members, (std::vector<std::string>{user(alice), user(bob)}));
  for (Device* d : {&phone, &desk, &bob_phone})
    EXPECT_EQ(drain(*d).conversations, (std::vector<std::string>{id}));
  ASSERT_TRUE(post(laptop, id, "welcome"));
  EXPECT_EQ(drain(desk).texts, (std::vector<std::string>{"welcome"}));
}

}  // namespace
}  // namespace messaging_test
