// Adding people to a conversation that exists, through the test server: every claim comes before
// the commit, so a refused one leaves the group, the roster and everyone's inbox as they were.

#include "zolt_client/send/members.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/state.hpp"

namespace messaging_test {
namespace {

class Members : public TwoAccounts {
 protected:
  void SetUp() override {
    TwoAccounts::SetUp();
    if (HasFatalFailure()) return;
    carol = account("carol");
    carol_desk = enroll(carol, "desk", 5);  // each refused attempt below still spends one
    dave = account("dave");
    dave_desk = enroll(dave, "desk");
    auto started = zolt_client::start_conversation(laptop.state(), laptop.client(), zolt_client::Announcer{},
                                                   {user(bob)}, "Trip", std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    id = started->id;
    for (Device* d : {&phone, &desk, &bob_phone}) ASSERT_TRUE(drain(*d).errors.empty()) << d->id();
  }
  std::vector<std::string> roster() { return laptop.state().conversations.at(id).members; }

  std::string carol, dave, id;
  Device carol_desk, dave_desk;
};

TEST_F(Members, ARefusedClaimCommitsNothing) {
  // Carol's claim goes through; Dave's, the second, does not.
  const nlohmann::json refusals[] = {
      {{"status", 503}, {"error", "busy"}},
      {{"status", 404}, {"error", "no such account"}},
      {{"action", "cut"}},
  };
  const auto epoch = group_of(laptop, id)->epoch();
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.dump());
    nlohmann::json rule = refusal;
    rule["path"] = "/v1/keys/" + user(dave);
    server->fault(rule);
    auto added = zolt_client::add_members(laptop.state(), laptop.client(), id, {user(carol), user(dave)});
    ASSERT_FALSE(added);
    server->clear_faults();
    EXPECT_EQ(group_of(laptop, id)->epoch(), epoch);
    EXPECT_EQ(roster(), (std::vector<std::string>{user(alice), user(bob)}));
    for (const Device* d : {&phone, &desk, &bob_phone, &carol_desk, &dave_desk})
      EXPECT_EQ(waiting(*server, *d), 0u) << d->id();
  }

  // Once both claims pass, one commit brings both in.
  ASSERT_TRUE(zolt_client::add_members(laptop.state(), laptop.client(), id, {user(carol), user(dave)}));
  EXPECT_GT(group_of(laptop, id)->epoch(), epoch);
  EXPECT_EQ(roster(), (std::vector<std::string>{user(alice), user(bob), user(carol), user(dave)}));
  for (const Device* d : {&phone, &desk, &bob_phone}) EXPECT_EQ(waiting(*server, *d), 1u) << d->id();
  EXPECT_EQ(drain(carol_desk).conversations, std::vector<std::string>{id});
  EXPECT_EQ(drain(dave_desk).conversations, std::vector<std::string>{id});
}

}  // namespace
}  // namespace messaging_test
