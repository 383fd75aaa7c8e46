// The workspace view: which channels a member, a guest and a legacy workspace show, their flags
// and order, pending joins, the unread sum and the own role.

#include "zolt_client/team/view.hpp"

#include "support.hpp"

namespace team_test {
namespace {

// In id order the channels run general, Alpha, beta, secret, listed. The order expected of the
// legacy workspace puts Alpha first and listed before secret, so rows left in id order would fail
// there.
const std::string kGeneral = hex_id('1'), kAlpha = hex_id('2'), kBeta = hex_id('3'), kSecret = hex_id('4'),
                  kListed = hex_id('5');

std::vector<std::string> names(const team::TeamInfo& info) {
  std::vector<std::string> out;
  for (const auto& c : info.channels) out.push_back(c.name);
  return out;
}

class View : public TeamTest {
 protected:
  // General is both joined and listed, so a view that merged the two sources badly would show it
  // twice. The unread counts are 7, 3 and 0.
  void SetUp() override {
    auto& ws = conv(kTeam, ConvKind::team, {"bob@home.test", "me@home.test"});
    ws.title = "Acme";
    ws.created = 42;
    joined(kGeneral, "general", 7);
    joined(kAlpha, "Alpha", 3);
    joined(kBeta, "beta", 0);
    listed(kListed, "listed");
    listed(kSecret, "secret");
    listed(kGeneral, "general");
  }
  void joined(const std::string& id, const std::string& title, std::uint32_t unread) {
    auto& c = conv(id, ConvKind::channel);
    c.team = kTeam;
    c.title = title;
    c.public_ = true;
    c.unread = unread;
  }
  // Nine members mark a row as taken from the directory; the joined general row is expected to
  // show 2 instead.
  void listed(const std::string& id, const std::string& name) {
    zolt_client::records::DirEntry e;
    e.id = id;
    e.name = name;
    e.public_ = true;
    e.members = 9;
    e.ts = 1;
    state.conversations[kTeam].team_dir[id] = e;
  }
  // Secret is registered as private here although its directory entry says public, so its absence
  // from the governed list shows that the log's flag wins. The reference points into the state, so
  // a test can go on changing the log through it.
  LogState& governed() {
    LogState& st = workspace(kTeam);
    for (const auto& id : {kGeneral, kAlpha, kBeta, kListed}) st.channels[id].public_ = true;
    st.channels[kSecret].public_ = false;
    st.settings.default_channels = {kGeneral};
    st.channels[kBeta].posting = Allowed::admins;
    st.channels[kBeta].admins = {"me@home.test"};
    st.bans = {"eve@home.test"};
    st.roles["bob@home.test"] = TeamRole::owner;
    return st;
  }
};

TEST_F(View, AGovernedWorkspaceListsRegisteredChannelsDefaultsFirst) {
  governed();
  const auto info = team::team_info(state, kTeam).value();
  EXPECT_EQ(names(info), (std::vector<std::string>{"general", "Alpha", "beta", "listed"}));
  EXPECT_TRUE(info.channels[0].default_);
  EXPECT_TRUE(info.channels[0].joined) << "the joined row replaces the directory's";
  EXPECT_EQ(info.channels[0].members, 2u);
  EXPECT_EQ(info.channels[2].posting, Allowed::admins);
  EXPECT_TRUE(info.channels[2].admin);
  EXPECT_FALSE(info.channels[3].joined);
  EXPECT_EQ(info.channels[3].members, 9u);
  EXPECT_EQ(info.unread, 10u);
  EXPECT_TRUE(info.enforced);
  // No role was given to this account, and an account absent from the roles counts as a member.
  EXPECT_EQ(info.role, TeamRole::member);
  EXPECT_EQ(info.banned, (std::vector<std::string>{"eve@home.test"}));
  EXPECT_EQ(info.roles.at("bob@home.test"), TeamRole::owner);
  EXPECT_EQ(info.name, "Acme");
  EXPECT_EQ(info.created, 42u);
}

TEST_F(View, AGuestSeesOnlyItsChannelsAndALegacyWorkspaceIsUnrestricted) {
  governed().roles["me@home.test"] = TeamRole::guest;
  EXPECT_EQ(names(team::team_info(state, kTeam).value()),
            (std::vector<std::string>{"general", "Alpha", "beta"}));

  // Without its log the workspace is a legacy one, while its conversations and directory stay.
  // Secret comes back because only the log called it private.
  state.teams.log.logs.clear();
  const auto legacy = team::team_info(state, kTeam).value();
  EXPECT_EQ(legacy.role, TeamRole::admin);
  EXPECT_FALSE(legacy.enforced);
  EXPECT_TRUE(legacy.roles.empty());
  EXPECT_EQ(legacy.settings, TeamSettings{});
  EXPECT_EQ(names(legacy), (std::vector<std::string>{"Alpha", "beta", "general", "listed", "secret"}));
  EXPECT_TRUE(legacy.channels[0].admin);
  EXPECT_FALSE(legacy.channels[3].admin);
  EXPECT_EQ(team::my_role(state, hex_id('9')), TeamRole::admin);

  state.conversations[kTeam].active = false;
  EXPECT_FALSE(team::team_info(state, kTeam));
}

TEST_F(View, JoinRequestsShowForADayAndUnreadSaturates) {
  // The request is one millisecond short of the limit, the last moment at which it still shows.
  state.teams.pending[kListed] = {kTeam, kNow - team::pending_join_ms + 1};
  state.teams.pending[kSecret] = {hex_id('9'), kNow};
  auto info = team::team_info(state, kTeam).value();
  // Captures `info` by reference, so it reads the newer view once `info` is assigned again. The
  // name must be in the list, since the result of the search is dereferenced unchecked.
  auto row = [&](const std::string& name) {
    return *std::find_if(info.channels.begin(), info.channels.end(),
                         [&](const auto& c) { return c.name == name; });
  };
  EXPECT_TRUE(row("listed").pending);
  EXPECT_FALSE(row("secret").pending) << "recorded for another workspace";
  // An age of exactly `pending_join_ms` is already too old.
  state.teams.pending[kListed].ts = kNow - team::pending_join_ms;
  state.teams.pending[kSecret] = {kTeam, kNow + 1'000'000};
  // With general's 7 the sum is UINT32_MAX + 2, which would wrap round to 1 in 32 bits.
  state.conversations[kAlpha].unread = UINT32_MAX - 5;
  info = team::team_info(state, kTeam).value();
  EXPECT_FALSE(row("listed").pending) << "a day old";
  EXPECT_TRUE(row("secret").pending) << "a future ts counts as now";
  EXPECT_EQ(info.unread, UINT32_MAX);
}

}  // namespace
}  // namespace team_test
