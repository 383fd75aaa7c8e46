/*
 * Checks what a workspace's log does to the rest of a client's state. The fixture has alice's
 * device append records, refolding after each so that the next is made on the current head, and
 * stores the log under the workspace id beside four conversations that disagree with it. The tests
 * then sync those conversations, read the merged audit view or record member changes, and compare
 * the state afterwards. The last test needs no log: it hands a role table to the choice of who
 * acts first against an offender.
 */
#include "zolt_client/team_log/workspace.hpp"

#include <gtest/gtest.h>

#include "../../tests/support/fake_mls.hpp"
#include "harness.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team_log/fold.hpp"

using namespace team_log_test;

namespace {

// The log registers the first two; kElsewhere never appears in it.
const std::string kChannel = std::string(32, 'c'), kOther = std::string(32, 'd'),
                  kElsewhere = std::string(32, 'e');

// A state whose workspace log names the workspace, registers two channels and holds a few changes.
struct WorkspaceState : ::testing::Test {
  // Must stay above alice, whose initialiser uses it: members are built in the order they are
  // declared.
  Home home;
  Device alice = device(home, "alice", "d1", 0xC1);
  zc::State state;
  std::string team;

  void SetUp() override {
    // The state is bob's although alice writes the log, so entries recorded here carry bob's
    // account, without the "/d1".
    state.device_id = "bob@home.example/d1";
    zc::TeamLog log;
    team = start(log, alice);
    tl::refold(log);
    std::uint64_t ts = kNowMs;
    // The records are stamped kNowMs + 1 to kNowMs + 5, which the audit test relies on. The second
    // op for kOther archives a channel that the one before it registered.
    for (zc::Op op :
         {op_of(zc::Op::Set{"Renamed", "About", {}}), op_of(zc::Op::Channel{kChannel, true, false}),
          op_of(zc::Op::Channel{kOther, true}), op_of(zc::Op::Channel{kOther, false, {}, true}),
          op_of(zc::Op::ChannelAdmin{kChannel, "bob@home.example", true})}) {
      auto m = alice.make(&log, log.head(), team, op, ++ts);
      log.recs[m.id] = m.rec;
      tl::refold(log);
    }
    // The record that opens the log plus the five ops; an op the fold did not accept would leave
    // the chain shorter.
    ASSERT_EQ(log.chain.size(), 6u);
    state.teams.log.logs[team] = log;
    // Each conversation starts titled "old" and public, so a test can tell a value the sync wrote
    // from one it left.
    auto conv = [&](const std::string& id, zc::ConvKind kind, std::optional<std::string> in) {
      zc::ConversationInfo c;
      c.id = id;
      c.kind = kind;
      c.team = std::move(in);
      c.title = "old";
      c.public_ = true;
      state.conversations[id] = c;
    };
    // The first two are stored with a kind the log contradicts; the last names a workspace this
    // state holds no log for.
    conv(team, zc::ConvKind::group, std::nullopt);
    conv(kChannel, zc::ConvKind::group, team);
    conv(kOther, zc::ConvKind::channel, team);
    conv(kElsewhere, zc::ConvKind::channel, std::string(32, 'f'));
  }
};

}  // namespace

TEST_F(WorkspaceState, LogStateIsImposedOnGovernedConversations) {
  // Differs from the fixture's value, so a sync that made this channel public would show.
  state.conversations[kElsewhere].public_ = false;
  tl::sync_conversations(state, team);
  const auto& ws = state.conversations[team];
  EXPECT_EQ(ws.kind, zc::ConvKind::team) << "a group stored for the workspace becomes one";
  EXPECT_EQ(ws.title, "Renamed");
  EXPECT_EQ(ws.topic, "About");
  EXPECT_EQ(state.conversations[kChannel].kind, zc::ConvKind::channel);
  EXPECT_FALSE(state.conversations[kChannel].public_);
  EXPECT_EQ(state.conversations[kChannel].title, "old") << "channel titles are not the log's";
  EXPECT_TRUE(state.conversations[kOther].archived);
  EXPECT_FALSE(state.conversations[kElsewhere].public_) << "a channel of another workspace is left alone";
  // Title and topic came from the log, yet no time is noted for them.
  EXPECT_TRUE(ws.meta_ts.empty());
}

// A channel whose details came before the log registered it (so they could not name its
// workspace) is taken in once the log holds it, when the one who registered it made it here; a
// conversation someone else made, or one whose details named no workspace on purpose, is not.
TEST_F(WorkspaceState, AChannelIsTakenInByTheLogOnlyWhenWhoRegisteredItMadeIt) {
  state.mls = std::make_shared<zolt_client::testing::FakeMls>();
  struct Case {
    const char* name;
    std::optional<std::string> maker;
    bool left_on_purpose;  // its details named no workspace
    bool taken;
  };
  const Case cases[] = {
      {"made by the one who registered it", alice.account(), false, true},
      {"made by someone else", std::string("mallory@home.example"), false, false},
      {"its maker unknown here", std::nullopt, false, false},
      {"its details named no workspace", alice.account(), true, false},
  };
  // All cases run on one state, so each first undoes what the case before it left, such as the
  // team set when the first was taken in.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = state.conversations[kOther];
    c.team.reset();
    c.kind = zc::ConvKind::group;
    c.meta_ts.clear();
    // A time for "team" with no team set marks details that left the workspace out on purpose.
    if (k.left_on_purpose) c.meta_ts["team"] = kNowMs;
    // Without this the third case would still have mallory as maker from the second.
    zolt_client::forget_maker(state, kOther);
    if (k.maker) zolt_client::note_maker(state, kOther, *k.maker);
    tl::sync_conversations(state, team);
    const auto& after = state.conversations[kOther];
    EXPECT_EQ(after.team, k.taken ? std::optional<std::string>(team) : std::nullopt);
    EXPECT_EQ(after.kind, k.taken ? zc::ConvKind::channel : zc::ConvKind::group);
  }
}

TEST_F(WorkspaceState, AuditViewMergesTheChainAndTheTrail) {
  // Has the same time as the record that registered kChannel, to fix the order of a tie.
  state.teams.log.push_audit(
      team, zc::AuditEntry{kNowMs + 2, "carol@home.example", "member_added", "added x", team});
  // Pushed last but with time 1, so only sorting can bring it to the front.
  state.teams.log.push_audit(team,
                             zc::AuditEntry{1, "carol@home.example", "recovered", "undid y's change", team});
  const auto list = tl::audit(state, team);
  // Six entries from the chain and two from the trail.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].action, "recovered") << "sorted by time";
  EXPECT_EQ(list[1].action, "created");
  EXPECT_EQ(list[1].by, "alice@home.example");
  EXPECT_EQ(list[2].detail, "renamed the workspace to Renamed, changed the description");
  EXPECT_EQ(list[3].detail, "created a private channel");
  EXPECT_EQ(list[3].conversation, kChannel);
  EXPECT_EQ(list[4].action, "member_added") << "a stored entry after the log entry of the same time";
  EXPECT_EQ(list[7].action, "channel_admin");
  EXPECT_EQ(list[7].conversation, kChannel);
  EXPECT_TRUE(tl::audit(state, std::string(32, '9')).empty());
}

TEST_F(WorkspaceState, MemberChangesAreAuditedOnlyWhereALogGoverns) {
  // The first list holds those added, the second those removed; each name gives an entry of its
  // own.
  zc::team_log::audit_member_changes(state, kChannel, {"x@home.example"}, {"y@home.example"});
  zc::team_log::audit_member_changes(state, kElsewhere, {"x@home.example"}, {});
  const auto& trail = state.teams.log.audit[team];
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0].by, "bob@home.example");
  EXPECT_EQ(trail[0].detail, "added x@home.example");
  EXPECT_EQ(trail[1].action, "member_removed");
  EXPECT_EQ(trail[1].conversation, kChannel);
  // The subscript above would itself create the entry for team, so a count of one shows that
  // kElsewhere got no trail.
  EXPECT_EQ(state.teams.log.audit.size(), 1u);
}

TEST(FirstFixer, HighestRoleThenIdentity) {
  zc::LogState st;
  st.roles = {{"o@h.example", zc::TeamRole::owner}, {"g@h.example", zc::TeamRole::guest}};
  // Members are devices while roles belong to accounts, so both of the owner's devices rank alike
  // and the lower identity, "/2", goes first.
  const std::vector<std::string> members = {"a@h.example/1", "g@h.example/1", "o@h.example/2",
                                            "o@h.example/3"};
  EXPECT_TRUE(tl::is_first_fixer(&st, members, "x@h.example", "o@h.example/2"));
  // First by identity, but without a role it comes after the owner.
  EXPECT_FALSE(tl::is_first_fixer(&st, members, "x@h.example", "a@h.example/1"));
  EXPECT_TRUE(tl::is_first_fixer(&st, members, "o@h.example", "a@h.example/1")) << "never the offender";
  EXPECT_TRUE(tl::is_first_fixer(nullptr, members, "x@h.example", "a@h.example/1"))
      << "no log: identity order";
  // The only member is the offender's own device, so nobody is chosen.
  EXPECT_FALSE(tl::is_first_fixer(&st, {"o@h.example/2"}, "o@h.example", "o@h.example/2"));
}
