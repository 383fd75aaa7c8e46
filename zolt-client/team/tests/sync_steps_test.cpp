// The workspace steps of the round: who publishes the directory after which change, the join jobs
// and repairs that are due, the pending joins that are cleared, and the whole log sent once per
// roster.

#include "zolt_client/team/sync_steps.hpp"

#include "support.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/recovery.hpp"

namespace flows = zolt_client::team::log_flows;

namespace team_test {
namespace {

class Steps : public TeamTest {
 protected:
  std::vector<ClientEvent> run() {
    std::vector<ClientEvent> events;
    team::sync_step(state, api, events);
    return events;
  }
  void roster(std::vector<std::string> devices) {
    std::sort(devices.begin(), devices.end());
    mls->groups[zolt_proto::hex_decode(kTeam).value()].members = std::move(devices);
  }
};

TEST_F(Steps, TheFirstMemberPublishesOnRosterChangesOthersOnlyForTheirOwnEntries) {
  with_group(kTeam, ConvKind::team, {std::string(kMyDevice), "zed@home.test/z"});
  run();
  EXPECT_EQ(posted("team_dir").size(), 1u) << "first member, no roster recorded yet";
  run();
  EXPECT_EQ(posted("team_dir").size(), 1u) << "nothing changed";
  roster({std::string(kMyDevice), "zed@home.test/z", "zed@home.test/z2"});
  run();
  EXPECT_EQ(posted("team_dir").size(), 2u) << "a new device";

  // Not first: the roster alone never publishes, and the recorded roster is dropped.
  roster({"ann@home.test/a", std::string(kMyDevice)});
  run();
  EXPECT_EQ(posted("team_dir").size(), 2u);
  EXPECT_FALSE(state.teams.sent_roster.contains(kTeam));
  // Its own public channel changes: it publishes.
  auto& ch = with_group(kChan, ConvKind::channel, {std::string(kMyDevice)});
  ch.team = kTeam;
  ch.public_ = true;
  ch.title = "general";
  run();
  EXPECT_EQ(posted("team_dir").size(), 3u);
  run();
  EXPECT_EQ(posted("team_dir").size(), 3u);
}

TEST_F(Steps, AWorkspaceWithoutPublicChannelsIsQuietOnDevicesThatAreNotFirst) {
  with_group(kTeam, ConvKind::team, {"ann@home.test/a", std::string(kMyDevice)});
  run();
  EXPECT_TRUE(posted("team_dir").empty());
}

TEST_F(Steps, PendingJoinsClearWhenAnsweredExpiredOrOrphaned) {
  with_group(kTeam, ConvKind::team, {"ann@home.test/a", std::string(kMyDevice)});
  conv(hex_id('1'), ConvKind::channel);  // joined meanwhile
  state.teams.pending[hex_id('1')] = {kTeam, kNow - 1000};
  state.teams.pending[hex_id('2')] = {kTeam, kNow - 25 * 3'600'000ull};
  state.teams.pending[hex_id('3')] = {hex_id('9'), kNow - 1000};  // workspace gone
  state.teams.pending[hex_id('4')] = {kTeam, kNow - 3'600'000};   // waiting
  const auto events = run();
  EXPECT_EQ(events.size(), 3u);
  ASSERT_EQ(state.teams.pending.size(), 1u);
  EXPECT_TRUE(state.teams.pending.contains(hex_id('4')));
}

// The workspace step works the join jobs that are due, between the directory and the pending
// joins, and saves what it took out.
TEST_F(Steps, TheJoinJobsDueAreWorkedAndSaved) {
  auto job = [](std::string channel, std::uint64_t due) {
    return JoinJob{hex_id('9'), std::move(channel), "ann@home.test", due, 0};
  };
  state.teams.jobs = {job(hex_id('1'), kNow), job(hex_id('2'), kNow + 1), job(hex_id('3'), kNow - 5)};
  ASSERT_FALSE(zolt_client::state_stored(state.file->dir()));
  run();
  EXPECT_EQ(state.teams.jobs, std::vector<JoinJob>{job(hex_id('2'), kNow + 1)});
  EXPECT_TRUE(zolt_client::state_stored(state.file->dir()));
}

// The log step first tries the repairs that are due (a failed attempt is counted and put off),
// then sends the log; a repair not yet due is left alone.
TEST_F(Steps, TheRepairsDueRunBeforeTheLogIsSent) {
  with_group(kTeam, ConvKind::team, {std::string(kMyDevice), "zed@home.test/z"});
  auto& log = state.teams.log.logs[kTeam];
  log.recs["r1"] = SignedRecord{"{}", "sig"};
  log.chain = {"r1"};
  Recover fix;
  fix.drop = {"zed@home.test/z"};  // the fake engine cannot remove: the attempt fails
  fix.due = kNow;
  state.teams.log.recover[kTeam] = fix;
  Recover later;
  later.re_add = {"ann@home.test"};
  later.due = kNow + 1;
  state.teams.log.recover[kConv] = later;

  std::vector<ClientEvent> events;
  flows::sync_step(state, api, events);
  ASSERT_TRUE(state.teams.log.recover.contains(kTeam));
  EXPECT_EQ(state.teams.log.recover[kTeam].tries, 1);
  EXPECT_GT(state.teams.log.recover[kTeam].due, kNow);
  EXPECT_EQ(state.teams.log.recover[kConv], later);
  EXPECT_TRUE(zolt_client::state_stored(state.file->dir())) << "the counted attempt is saved";
  EXPECT_EQ(posted("team_log").size(), 1u);
}

TEST_F(Steps, TheLogIsSentOncePerRosterFromTheFirstMember) {
  with_group(kTeam, ConvKind::team, {std::string(kMyDevice), "zed@home.test/z"});
  std::vector<ClientEvent> events;
  flows::sync_step(state, api, events);
  EXPECT_TRUE(posted("team_log").empty()) << "a log without records is never sent";

  auto& log = state.teams.log.logs[kTeam];
  log.recs["r1"] = SignedRecord{"{}", "sig"};
  log.chain = {"r1"};
  flows::sync_step(state, api, events);
  EXPECT_EQ(posted("team_log").size(), 1u);
  flows::sync_step(state, api, events);
  EXPECT_EQ(posted("team_log").size(), 1u);
  roster({"ann@home.test/a", std::string(kMyDevice)});
  flows::sync_step(state, api, events);
  EXPECT_EQ(posted("team_log").size(), 1u) << "not first: only recorded";
  EXPECT_EQ(state.teams.log.log_sent_roster[kTeam],
            team::roster_digest(*state.mls->conversation(zolt_proto::hex_decode(kTeam).value()).value()));
}

}  // namespace
}  // namespace team_test
