// Who is in a workspace. Someone who leaves keeps no role in its log on any device, whatever they
// held: an admin, a member who administers a channel, one of two owners; another member can then
// bring them back as a member. Two admins inviting the same person at once: the one whose change
// the server refuses is told, in a sentence, that the person may be in already.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "workspaces_support.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/state.hpp"

namespace teams_membership_test {

using app_test::ServerTest;
using workspaces_test::Person;
using workspaces_test::rounds;

// The roles and the channel admins of the workspace's log as the device holds it.
struct Held {
  std::map<std::string, zolt_client::TeamRole> roles;
  std::set<std::string> channel_admins;
};

Held held(Person& p, const std::string& team) {
  Held out;
  auto session = p.device->backend->state().current_session();
  if (!session) {
    ADD_FAILURE() << session.error();
    return out;
  }
  std::lock_guard lock(session->state->lock);
  if (const zolt_client::LogState* st = zolt_client::state_of(session->state->state, team)) {
    out.roles = st->roles;
    for (const auto& [_, rules] : st->channels)
      out.channel_admins.insert(rules.admins.begin(), rules.admins.end());
  }
  return out;
}

TEST_F(ServerTest, SomeoneWhoLeavesKeepsNoRoleInTheLog) {
  Person alice(*server, dir.path(), "alice"), dan(*server, dir.path(), "dan");
  Person bob(*server, dir.path(), "bob"), carol(*server, dir.path(), "carol"),
      erin(*server, dir.path(), "erin");
  const std::string team = workspaces_test::workspace(alice, {&dan, &bob, &carol, &erin});
  ASSERT_FALSE(HasFailure());
  const std::string general = alice.channel(team, "general")["id"];
  // bob an admin, carol a member who administers "general", erin a second owner.
  ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", bob.id}, {"role", "admin"}}), "null");
  ASSERT_EQ(alice.call("channel_set_admin", {{"channel", general}, {"account", carol.id}, {"on", true}}),
            "null");
  ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", erin.id}, {"role", "owner"}}), "null");
  std::vector<Person*> everyone{&alice, &dan, &bob, &carol, &erin};
  rounds(everyone, 2);
  ASSERT_EQ(held(dan, team).roles.size(), 3u);
  ASSERT_TRUE(held(dan, team).channel_admins.contains(carol.id));

  const std::pair<Person*, const char*> leavers[] = {
      {&bob, "an admin"}, {&carol, "a channel's admin"}, {&erin, "one of two owners"}};
  for (const auto& [who, what] : leavers) {
    SCOPED_TRACE(what);
    ASSERT_EQ(who->call("team_leave", {{"team", team}, {"leaveChannels", true}}), "null");
  }
  rounds({&alice, &dan}, 2);
  for (Person* p : {&alice, &dan}) {
    SCOPED_TRACE(p->id);
    const Held h = held(*p, team);
    EXPECT_EQ(h.roles,
              (std::map<std::string, zolt_client::TeamRole>{{alice.id, zolt_client::TeamRole::owner}}));
    for (const auto& [who, what] : leavers) EXPECT_FALSE(h.channel_admins.contains(who->id)) << what;
  }

  // A member may invite a former admin back as what everyone is at first.
  EXPECT_EQ(dan.call("team_invite", {{"team", team}, {"accounts", {bob.id}}}), "null");
  rounds({&alice, &dan, &bob}, 2);
  EXPECT_EQ(alice.team(team)["roles"].contains(bob.id), false);
  EXPECT_TRUE(bob.team(team).is_object()) << "bob is back in the workspace";
}

TEST_F(ServerTest, TheSecondOfTwoAdminsInvitingTheSamePersonIsToldTheyMayBeInAlready) {
  Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol");
  const std::string team = workspaces_test::workspace(alice, {&bob});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(alice.call("team_set_role", {{"team", team}, {"account", bob.id}, {"role", "admin"}}), "null");
  rounds({&bob}, 1);
  // alice adds carol; bob, who has not seen that yet, adds her too.
  ASSERT_EQ(alice.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}), "null");
  EXPECT_EQ(bob.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}),
            app_test::bad(carol.id +
                          " may be in this workspace already: someone else changed it at the same moment"));
  rounds({&bob, &carol}, 2);
  const auto members = bob.team(team)["members"];
  EXPECT_NE(std::find(members.begin(), members.end(), carol.id), members.end());
  EXPECT_EQ(bob.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}),
            app_test::bad("they are all in this workspace already"));
}

// An invitation whose commit into the workspace group gets no answer it can read (nothing served,
// or served with its answer lost) or a refusal of the moment waits: no failure, and asking again
// sends the kept commit again and claims nothing. Once the server answers, the next round makes
// the invitation whole: the newcomer is in the workspace with its log and its default channel. A
// refusal for good stays a refusal.
TEST_F(ServerTest, AnInvitationWhoseCommitIsNotAnsweredWaitsAndIsMadeWholeByTheNextRound) {
  const std::pair<const char*, nlohmann::json> faults[] = {
      {"cut", {{"action", "cut"}}},
      {"cut_body", {{"action", "cut_body"}}},
      {"cut_served", {{"action", "cut_served"}}},
      {"503", {{"status", 503}, {"error", "busy"}}},
      {"403", {{"status", 403}, {"error", "refused"}}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    const bool refused = fault.value("status", 0) == 403;
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol");
    const std::string team = workspaces_test::workspace(alice, {&bob});
    ASSERT_FALSE(HasFailure());
    auto invite = [&] { return alice.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}); };
    nlohmann::json rule = fault;
    rule["path"] = "/v1/send";
    rule["method"] = "POST";
    rule["count"] = 2;
    server->fault(rule);
    if (refused) {
      EXPECT_EQ(invite(), app_test::bad("server error 403: refused"));
      EXPECT_EQ(invite(), app_test::bad("server error 403: refused"));
      EXPECT_EQ(invite(), "null");
      continue;
    }
    const nlohmann::json waits = {
        {"waiting", "Adding " + carol.id + "\u2026 this finishes when the server answers"}};
    for (int i = 0; i < 2; ++i) {
      auto answer = invite();
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(nlohmann::json::parse(*answer), waits);
    }
    server->clear_faults();
    alice.round();
    const auto members = alice.team(team)["members"];
    EXPECT_NE(std::find(members.begin(), members.end(), carol.id), members.end()) << members.dump();
    bool joined = false;
    for (int i = 0; i < 6 && !joined; ++i) {
      rounds({&carol, &alice, &bob}, 1);
      const auto g = carol.channel(team, "general");
      joined = g.is_object() && g["joined"] == true && carol.team(team)["enforced"] == true;
    }
    EXPECT_TRUE(joined) << carol.team(team).dump();
    // Asked again once the round has finished it: that invitation, done; once told so, a new one.
    EXPECT_EQ(invite(), "null");
    EXPECT_EQ(invite(), app_test::bad("they are all in this workspace already"));
  }
}

// An invitation whose key-package claim waits lets the round in meanwhile: another member's change
// of the workspace's members that arrives then is taken in, and the invitation's commit is made on
// the group as it stands now, so it goes through instead of losing the epoch.
TEST_F(ServerTest, AnInvitationWhoseClaimWaitsIsMadeOnTheGroupAsItStandsAfterIt) {
  Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
      carol(*server, dir.path(), "carol"), dan(*server, dir.path(), "dan");
  const std::string team = workspaces_test::workspace(alice, {&bob});
  ASSERT_FALSE(HasFailure());
  rounds({&bob}, 1);
  server->fault({{"path", "/v1/keys/"}, {"prefix", true}, {"action", "delay"}, {"delay_ms", 6000}});
  auto inviting = std::async(std::launch::async, [&] {
    return alice.call("team_invite", {{"team", team}, {"accounts", {dan.id}}});
  });
  ASSERT_TRUE(app_test::soon([&] { return server->admin("GET", "/faults")["faults"].empty(); }))
      << "the claim never reached the server";
  // While alice's claim waits: bob adds carol, and alice's round takes bob's commit in.
  ASSERT_EQ(bob.call("team_invite", {{"team", team}, {"accounts", {carol.id}}}), "null");
  alice.round();
  EXPECT_EQ(inviting.get(), "null");
  rounds({&alice, &bob, &carol, &dan}, 2);
  for (Person* p : {&alice, &bob, &dan}) {
    const auto members = p->team(team)["members"];
    EXPECT_NE(std::find(members.begin(), members.end(), dan.id), members.end()) << p->name;
    EXPECT_NE(std::find(members.begin(), members.end(), carol.id), members.end()) << p->name;
  }
}

}  // namespace teams_membership_test
