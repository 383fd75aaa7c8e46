// The posting check's refusals in their order, and the workspace lookups beside it.

#include "zolt_client/state_ops/posting.hpp"

#include "fixture.hpp"
#include "zolt_client/state/governance.hpp"

namespace ops_test {
namespace {

// Checks who may post where, from the whole posting check down to the rules it rests on. The
// fixture builds one governed workspace with a restricted channel, an open one and a member group,
// and the tests then change roles, flags and the log in that shared state before asking again. The
// lookups tie a conversation to its workspace, and the last test puts the channel rules to a bare
// LogState without any client state.
class Posting : public OpsTest {
 protected:
  // An announcement channel "chan" of the governed workspace "ws1".
  Posting() {
    conv("chan", ConvKind::channel).team = "ws1";
    auto& rules = workspace("ws1");
    rules.channels["chan"] = ChannelRules{false, false, Allowed::admins, {"chanadmin@home.test"}, ""};
    rules.channels["open"] = ChannelRules{};
    rules.groups["devs"] = {"a@home.test"};
    // The workspace's own group is a conversation whose id equals its team id, which is how the
    // lookups below tell it from a channel.
    conv("ws1", ConvKind::team).team = "ws1";
  }
  // An empty string means posting is allowed, so a table can hold both outcomes in one column.
  std::string refusal(std::string_view id) {
    auto r = check_can_post(state, id);
    return r ? "" : r.error().to_string();
  }
};

TEST_F(Posting, RefusalsInOrder) {
  const std::string left = "you are no longer in this conversation";
  const std::string archived = "this conversation is archived (read-only); unarchive it to post";
  const std::string announce = "security: only admins post in this announcement channel";
  const std::string undoing = "this conversation is undoing an unauthorised change; try again in a moment";
  struct Case {
    const char* name;
    std::string account;
    bool active, archived, recovering;
    std::string want;
  };
  // The first two rows break several rules at once to fix which refusal is told: having left comes
  // before archived, and archived before the announcement rule. The last row shows that even an
  // owner waits while a change is being undone.
  const Case cases[] = {
      {"left and archived", "me@home.test", false, true, true, left},
      {"archived announcement, non-admin", "me@home.test", true, true, false, archived},
      {"member in announcement channel", "me@home.test", true, false, false, announce},
      {"guest in announcement channel", "me@home.test", true, false, false, announce},
      {"workspace owner", "owner@home.test", true, false, false, ""},
      {"workspace admin", "admin@home.test", true, false, false, ""},
      {"channel admin", "chanadmin@home.test", true, false, false, ""},
      {"owner while undoing", "owner@home.test", true, false, true, undoing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The acting account is taken from the device id, so changing it here switches who is posting.
    state.device_id = c.account + "/dev";
    auto& ch = state.conversations["chan"];
    ch.active = c.active;
    ch.archived = c.archived;
    auto& rules = state.teams.log.logs["ws1"].state;
    rules.roles = {{"owner@home.test", TeamRole::owner}, {"admin@home.test", TeamRole::admin}};
    // The guest role hangs on the start of the case's name, so renaming that row changes what it
    // tests.
    if (std::string(c.name).starts_with("guest")) rules.roles["me@home.test"] = TeamRole::guest;
    state.teams.log.recover.clear();
    if (c.recovering) state.teams.log.recover["chan"] = Recover{};
    EXPECT_EQ(refusal("chan"), c.want);
  }
  EXPECT_EQ(refusal("unknown"), "not found");
}

TEST_F(Posting, OnlyGovernedChannelsApplyTheChannelRule) {
  // A channel the log does not register, the workspace's own group, and a legacy workspace.
  conv("unlisted", ConvKind::channel).team = "ws1";
  EXPECT_EQ(refusal("unlisted"), "");
  EXPECT_EQ(refusal("ws1"), "");
  // With an empty chain the workspace counts as legacy: its channel rules stop applying and
  // team_of finds nothing for the channel.
  state.teams.log.logs["ws1"].chain.clear();
  EXPECT_EQ(refusal("chan"), "");
  EXPECT_FALSE(team_of(state, "chan"));
  // The undoing mark is looked up by conversation id, so it also blocks a conversation that
  // belongs to no workspace.
  state.teams.log.recover["plain"] = Recover{};
  conv("plain");
  EXPECT_EQ(refusal("plain"), "this conversation is undoing an unauthorised change; try again in a moment");
}

TEST_F(Posting, WorkspaceLookups) {
  auto ws = team_of(state, "chan");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->team, "ws1");
  EXPECT_TRUE(ws->rules.channels.contains("chan"));
  EXPECT_FALSE(team_of(state, "ws1"));  // a workspace group is not a channel

  EXPECT_EQ(group_members(state, "chan", "devs"), (std::vector<std::string>{"a@home.test"}));
  // Groups are found through the workspace's own conversation too, although team_of answers
  // nothing for it. Names must match exactly, in case and without a leading @.
  EXPECT_EQ(group_members(state, "ws1", "devs"), (std::vector<std::string>{"a@home.test"}));
  EXPECT_FALSE(group_members(state, "chan", "Devs"));
  EXPECT_FALSE(group_members(state, "chan", "@devs"));
  conv("plain");
  EXPECT_FALSE(group_members(state, "plain", "devs"));

  EXPECT_EQ(zolt_client::state::team_of_conversation(state, "chan"),
            (zolt_client::state::Governed{zolt_client::state::Governed::Kind::channel, "ws1", "chan"}));
  EXPECT_EQ(zolt_client::state::team_of_conversation(state, "ws1"),
            (zolt_client::state::Governed{zolt_client::state::Governed::Kind::workspace, "ws1", ""}));
  EXPECT_EQ(zolt_client::state::team_of_conversation(state, "nope"), zolt_client::state::Governed{});
}

TEST(LogRules, MayPostAndChannelAdmins) {
  LogState rules;
  rules.roles = {{"o@h.test", TeamRole::owner}, {"a@h.test", TeamRole::admin}, {"g@h.test", TeamRole::guest}};
  rules.channels["ann"] = ChannelRules{false, false, Allowed::admins, {"ca@h.test"}, ""};
  rules.channels["open"] = ChannelRules{};
  struct Case {
    std::string channel, account;
    bool may_post, admin;
  };
  const Case cases[] = {
      {"ann", "o@h.test", true, true},    {"ann", "a@h.test", true, true},
      {"ann", "ca@h.test", true, true},   {"ann", "m@h.test", false, false},
      {"ann", "g@h.test", false, false},  {"open", "m@h.test", true, false},
      {"open", "ca@h.test", true, false}, {"none", "m@h.test", true, false},
      {"none", "a@h.test", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.account);
    EXPECT_EQ(may_post(rules, c.channel, c.account), c.may_post);
    EXPECT_EQ(is_channel_admin(rules, c.channel, c.account), c.admin);
  }
}

}  // namespace
}  // namespace ops_test
