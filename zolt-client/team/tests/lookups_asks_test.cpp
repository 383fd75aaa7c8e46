// The workspace lookups, join requests and the join-job queue over a device's stored state.

#include <gtest/gtest.h>

#include "../../team_log/tests/harness.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/join_requests.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team_log/fold.hpp"

using namespace team_log_test;
namespace ta = zolt_client::team::team_asks;
namespace team = zolt_client::team;

namespace {

const std::string kChannel = std::string(32, 'c'), kLegacy = std::string(32, 'e'),
                  kDirect = std::string(32, 'd');

// Bob's device, in Alice's governed workspace (which registers channel kChannel) and a legacy one.
struct Workspaces : ::testing::Test {
  // Declared before the devices because they are built from it, and members are initialised in
  // declaration order.
  Home home;
  Device alice = device(home, "alice", "d1", 0xC1);
  Device bob = device(home, "bob", "d1", 0xC2);
  zc::State state;
  std::string team;

  void SetUp() override {
    state.device_id = bob.id();
    zc::TeamLog log;
    team = start(log, alice);
    tl::refold(log);
    // Built on the head left by the refold above; the second refold is what brings the channel
    // into the folded state that the lookups read.
    auto ch = alice.make(&log, log.head(), team, op_of(zc::Op::Channel{kChannel, true, true}));
    log.recs[ch.id] = ch.rec;
    tl::refold(log);
    // Makes sure the channel record was accepted into the chain. Otherwise the tests would run
    // against a workspace that registers no channel and fail in misleading ways.
    ASSERT_EQ(log.chain.size(), 2u);
    state.teams.log.logs[team] = log;
    add(team, zc::ConvKind::team, {alice.account(), bob.account()});
    // No log is stored for this id, and that is the whole difference between a legacy workspace
    // and a governed one here.
    add(kLegacy, zc::ConvKind::team, {alice.account(), bob.account()});
  }
  // Called again with the same id, it overwrites these five fields and leaves the others, such as
  // team, as they were. The returned reference is used to set team in the same statement.
  zc::ConversationInfo& add(const std::string& id, zc::ConvKind kind, std::vector<std::string> members,
                            bool active = true) {
    auto& c = state.conversations[id];
    c.id = id;
    c.kind = kind;
    c.active = active;
    c.members = std::move(members);
    return c;
  }
  std::vector<std::string> lines(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& m : state.messages.list(id)) out.push_back(m.system.value_or(""));
    return out;
  }
};

// Success becomes an empty string, so one comparison checks both that a call failed and with which
// message.
std::string error_of(const std::expected<zc::ConversationInfo, zc::Error>& r) {
  return r ? "" : r.error().to_string();
}

}  // namespace

TEST_F(Workspaces, Lookups) {
  add(kDirect, zc::ConvKind::group, {bob.account()});
  EXPECT_EQ(error_of(team::require_member(state, team)), "");
  EXPECT_EQ(error_of(team::require_member(state, std::string(32, '9'))), "not found");
  EXPECT_EQ(error_of(team::require_member(state, kDirect)), "that conversation is not a workspace");
  state.conversations[kDirect].active = false;
  EXPECT_EQ(error_of(team::require_member(state, kDirect)), "that conversation is not a workspace")
      << "the kind is checked before whether the account is still in it";
  // This stays in force for the is_team_group check on kLegacy further down, which is why that one
  // expects false.
  state.conversations[kLegacy].active = false;
  EXPECT_EQ(error_of(team::require_member(state, kLegacy)), "you are no longer in this workspace");

  EXPECT_TRUE(team::is_team_group(state, team));
  EXPECT_FALSE(team::is_team_group(state, kLegacy)) << "left";
  EXPECT_FALSE(team::is_team_group(state, kDirect));
  EXPECT_FALSE(team::is_team_group(state, std::string(32, '9')));

  const std::string other(32, 'f');
  // has_channel answers no only when a governed log is held and lacks the channel. With no log to
  // consult, as for the legacy and the unknown workspace below, it answers yes, so a yes does not
  // prove that the channel exists.
  EXPECT_TRUE(team::has_channel(state, team, kChannel));
  EXPECT_FALSE(team::has_channel(state, team, other)) << "a governed log that does not register it";
  EXPECT_TRUE(team::has_channel(state, kLegacy, other));
  EXPECT_TRUE(team::has_channel(state, std::string(32, '9'), other));

  const std::string not_governed = "that is not a channel of a workspace with roles";
  // Puts the workspace id and the error text into one string, so a successful lookup is compared
  // with the id itself.
  auto where = [&](const std::string& id) {
    auto r = team::workspace_channel(state, id);
    return r ? *r : r.error().to_string();
  };
  // The log registers this channel, but the device holds no conversation for it yet, and the
  // lookup starts from the conversation.
  EXPECT_EQ(where(kChannel), "not found");
  add(kChannel, zc::ConvKind::channel, {bob.account()}).team = team;
  EXPECT_EQ(where(kChannel), team);
  add(other, zc::ConvKind::channel, {bob.account()}).team = team;
  EXPECT_EQ(where(other), not_governed) << "not registered in the log";
  state.conversations[other].team = kLegacy;
  // Made active again so that the missing log, and not having left, is the reason for the refusal.
  state.conversations[kLegacy].active = true;
  EXPECT_EQ(where(other), not_governed) << "a legacy workspace";
  state.conversations[kChannel].team.reset();
  EXPECT_EQ(where(kChannel), not_governed) << "names no workspace";
  // Restores the link first, so that the next refusal can come only from the inactive workspace.
  state.conversations[kChannel].team = team;
  state.conversations[team].active = false;
  EXPECT_EQ(where(kChannel), not_governed) << "a workspace this account left";

  state.conversations[team].active = true;
  zc::state::ClientHandle handle;
  handle.state = std::make_shared<zc::SharedState>();
  // The handle works on its own copy of the state, so the copy has to be taken after the workspace
  // was made active again.
  handle.state->state = state;
  auto locked = team::workspace_channel(handle, kChannel);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, team);
}

TEST_F(Workspaces, DirectPeer) {
  // A peer exists only for an active direct conversation with exactly two members, one of them
  // this account and the other not. The row listing Bob twice has the right count but nobody else
  // in it, so it gives none.
  struct Case {
    std::vector<std::string> members;
    zc::ConvKind kind;
    bool active;
    std::optional<std::string> peer;
  } cases[] = {
      {{alice.account(), bob.account()}, zc::ConvKind::direct, true, alice.account()},
      {{bob.account(), "zed@home.example"}, zc::ConvKind::direct, true, "zed@home.example"},
      {{bob.account(), bob.account()}, zc::ConvKind::direct, true, std::nullopt},
      {{alice.account(), bob.account()}, zc::ConvKind::direct, false, std::nullopt},
      {{alice.account(), bob.account()}, zc::ConvKind::group, true, std::nullopt},
      {{alice.account(), bob.account(), "zed@home.example"}, zc::ConvKind::direct, true, std::nullopt},
      {{bob.account()}, zc::ConvKind::direct, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row reuses the one id; add replaces members, kind and active, so nothing that matters
    // carries over from the row before.
    add(kDirect, c.kind, c.members, c.active);
    EXPECT_EQ(ta::direct_peer(state, kDirect), c.peer) << ::testing::PrintToString(c.members);
  }
  EXPECT_EQ(ta::direct_peer(state, std::string(32, '9')), std::nullopt);

  const std::string a = alice.account(), b = bob.account();
  // First is meant per account: b + "/0" is third in the list but still the first of b's devices.
  // An account with no device in the list has no first one, as Carol's check shows.
  const std::vector<std::string> members = {a + "/1", a + "/2", b + "/0", b + "/1"};
  EXPECT_TRUE(ta::is_first_device(members, a, a + "/1"));
  EXPECT_FALSE(ta::is_first_device(members, a, a + "/2"));
  EXPECT_TRUE(ta::is_first_device(members, b, b + "/0"));
  EXPECT_FALSE(ta::is_first_device(members, b, b + "/1"));
  EXPECT_FALSE(ta::is_first_device(members, "carol@home.example", "carol@home.example/0"));
}

TEST_F(Workspaces, ForwardedRequests) {
  const std::string carol = "carol@home.example";
  // The ban is put straight into the folded state with no record behind it. It belongs to this
  // workspace's log, so the same account is accepted for the legacy workspace, which has no log.
  state.teams.log.logs[team].state.bans.insert("mallory@home.example");
  struct Case {
    // The account must arrive already in its plain form: capitals or a leading space get the
    // request refused, not corrected. A note may have 500 characters but not 501, and no line
    // break.
    std::string what, conversation, sender, account, note;
    bool stored;
  } cases[] = {
      {"a request", team, alice.account(), carol, "hi", true},
      {"a note of 500 characters", team, alice.account(), carol, std::string(500, 'n'), true},
      {"a note of 501 characters", team, alice.account(), carol, std::string(501, 'n'), false},
      {"a line break", team, alice.account(), carol, "hi\nthere", false},
      {"an account already a member", team, alice.account(), bob.account(), "", false},
      {"a banned account", team, alice.account(), "mallory@home.example", "", false},
      {"a banned account, legacy workspace", kLegacy, alice.account(), "mallory@home.example", "", true},
      {"capitals", team, alice.account(), "Carol@home.example", "", false},
      {"spaces", team, alice.account(), " carol@home.example", "", false},
      {"not an account", team, alice.account(), "carol", "", false},
      {"a sender outside the group", team, "zed@home.example", carol, "", false},
      {"an unknown conversation", std::string(32, '9'), alice.account(), carol, "", false},
  };
  for (const auto& c : cases) {
    // Needed because the check below asks whether the workspace has any pending request; one
    // stored by an earlier row would make a refused row look stored.
    state.teams.asks.pending.clear();
    auto events = ta::receive_forward({state, c.conversation, std::string(c.sender) + "/phone", c.sender},
                                      c.account, c.note, 5);
    EXPECT_EQ(events.size(), c.stored ? 1u : 0u) << c.what;
    EXPECT_EQ(state.teams.asks.pending.contains(c.conversation), c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(events[0], zc::ClientEvent{zc::event::Team{c.conversation}});
      // The stored request keeps the member who forwarded it beside the account that asks, and a
      // stamp in the past, here 5, is kept as it came.
      EXPECT_EQ(state.teams.asks.pending[c.conversation][c.account],
                (zc::JoinRequest{c.account, c.note, c.sender, 5}));
    }
  }
  state.conversations[team].active = false;
  EXPECT_TRUE(ta::receive_forward({state, team, alice.id(), alice.account()}, carol, "", 5).empty())
      << "left";
  // Rejoined before the limits are tested, as a workspace that was left stores nothing.
  state.conversations[team].active = true;

  // A stamp from the future is capped; 200 requests fill a workspace, but one already stored
  // is still replaced.
  state.teams.asks.pending.clear();
  // The cap is the receiver's clock at the time of the call, so the test can only bracket it
  // between a reading before and one after.
  const std::uint64_t before = zc::now_ms();
  ASSERT_EQ(ta::receive_forward({state, team, alice.id(), alice.account()}, carol, "", UINT64_MAX).size(),
            1u);
  EXPECT_GE(state.teams.asks.pending[team][carol].ts, before);
  EXPECT_LE(state.teams.asks.pending[team][carol].ts, zc::now_ms());
  // Carol's request is already stored, so 199 more make exactly 200 and the next new account is
  // the first one refused.
  for (int i = 0; i < 199; ++i)
    ASSERT_EQ(ta::receive_forward({state, team, alice.id(), alice.account()},
                                  "u" + std::to_string(i) + "@home.example", "", 1)
                  .size(),
              1u);
  EXPECT_TRUE(
      ta::receive_forward({state, team, alice.id(), alice.account()}, "late@home.example", "", 1).empty());
  // A repeat from the same account takes no extra place, so it is accepted when full; the count
  // stays at 200 and the note is the new one.
  EXPECT_EQ(ta::receive_forward({state, team, alice.id(), alice.account()}, carol, "again", 1).size(), 1u);
  EXPECT_EQ(state.teams.asks.pending[team].size(), 200u);
  EXPECT_EQ(state.teams.asks.pending[team][carol].note, "again");
}

TEST_F(Workspaces, RepliesToOwnRequests) {
  const std::string other(32, 'b');
  add(kDirect, zc::ConvKind::direct, {alice.account(), bob.account()});
  add(other, zc::ConvKind::direct, {bob.account(), "zed@home.example"});
  // Puts back a single pending request, made through the given conversation, and clears the lines.
  // Each reply needs this, because a request that has been answered takes no second answer.
  auto ask = [&](const std::string& via) {
    state.teams.asks.mine = {zc::MyJoinRequest{team, "", via, zc::JoinState::pending, 1}};
    state.messages.clear();
  };
  ask(kDirect);
  // Zed really is the other person in this conversation, so the reply fails only because the
  // request was made through kDirect.
  EXPECT_TRUE(
      ta::receive_reply({state, other, "zed@home.example/phone", "zed@home.example"}, team, "Acme", true)
          .empty())
      << "another 1:1 than the request's";
  EXPECT_TRUE(
      ta::receive_reply({state, kDirect, "zed@home.example/phone", "zed@home.example"}, team, "Acme", true)
          .empty())
      << "not the conversation's other person";
  EXPECT_TRUE(ta::receive_reply({state, kDirect, alice.id(), alice.account()}, kLegacy, "Acme", true).empty())
      << "another workspace";
  // The three refused replies must leave no trace: the request is still pending and no line was
  // written.
  EXPECT_EQ(state.teams.asks.mine[0].state, zc::JoinState::pending);
  EXPECT_TRUE(lines(kDirect).empty());

  // Gives the name as received, the name as stored and the line shown. Control characters are
  // removed first, so "Ac\x01me\n" becomes "Acme"; a name with nothing left is shown as "the
  // workspace"; 81 characters are cut to 80.
  struct Case {
    std::string name;
    bool approved;
    std::string stored, line;
  } cases[] = {
      {"Acme", true, "Acme", "alice@home.example: your request to join Acme was approved"},
      {"Ac\x01me\n", false, "Acme", "alice@home.example: your request to join Acme was declined"},
      {"", true, "", "alice@home.example: your request to join the workspace was approved"},
      {"\x01\x02\x7f", true, "", "alice@home.example: your request to join the workspace was approved"},
      {std::string(81, 'n'), true, std::string(80, 'n'),
       "alice@home.example: your request to join " + std::string(80, 'n') + " was approved"},
  };
  for (const auto& c : cases) {
    ask(kDirect);
    auto events = ta::receive_reply({state, kDirect, alice.id(), alice.account()}, team, c.name, c.approved);
    // The event names the 1:1 conversation, where the line was written, and not the workspace that
    // was asked about.
    EXPECT_EQ(events, (std::vector<zc::ClientEvent>{zc::ClientEvent{zc::event::Settings{kDirect}}}));
    EXPECT_EQ(state.teams.asks.mine[0].state, c.approved ? zc::JoinState::approved : zc::JoinState::denied);
    EXPECT_EQ(state.teams.asks.mine[0].name, c.stored);
    EXPECT_EQ(lines(kDirect), std::vector<std::string>{c.line});
  }
  // The last row of the loop left the request approved. A later refusal must neither turn that
  // round nor add a line.
  EXPECT_TRUE(ta::receive_reply({state, kDirect, alice.id(), alice.account()}, team, "Other", false).empty())
      << "a second answer for the same request";
  EXPECT_EQ(state.teams.asks.mine[0].state, zc::JoinState::approved);
  EXPECT_EQ(lines(kDirect).size(), 1u);
}

TEST_F(Workspaces, TidyBeforeListing) {
  const std::string gone(32, '9');
  // A reference, so the checks after each tidy see the changed lists without fetching them again.
  auto& asks = state.teams.asks;
  asks.pending[team]["carol@home.example"] = {"carol@home.example", "", alice.account(), 1};
  // Alice is already a member of both workspaces, so her requests have no purpose any more. In the
  // legacy one hers is the only request, and the workspace's whole entry goes with it.
  asks.pending[team][alice.account()] = {alice.account(), "", bob.account(), 1};
  asks.pending[kLegacy][alice.account()] = {alice.account(), "", bob.account(), 1};
  asks.pending[gone]["carol@home.example"] = {"carol@home.example", "", alice.account(), 1};
  // One request for each outcome: this account is in the first workspace, so the pending request
  // counts as approved; the second is unknown here and goes on waiting; the third was already
  // denied and stays so, although Bob is a member.
  asks.mine = {{team, "", kDirect, zc::JoinState::pending, 1},
               {gone, "", kDirect, zc::JoinState::pending, 1},
               {kLegacy, "", kDirect, zc::JoinState::denied, 1}};
  ta::tidy(state);
  ASSERT_EQ(asks.pending.size(), 1u) << "the emptied workspace and the unknown one go";
  EXPECT_EQ(asks.pending[team].size(), 1u);
  EXPECT_TRUE(asks.pending[team].contains("carol@home.example"));
  EXPECT_EQ(asks.mine[0].state, zc::JoinState::approved);
  EXPECT_EQ(asks.mine[1].state, zc::JoinState::pending);
  EXPECT_EQ(asks.mine[2].state, zc::JoinState::denied) << "only pending requests change";

  state.conversations[team].active = false;
  // Carol's request was still valid a moment ago; it goes because this account can no longer act
  // for the workspace.
  ta::tidy(state);
  EXPECT_TRUE(asks.pending.empty()) << "a workspace this account left";
}

TEST_F(Workspaces, JoinJobQueue) {
  zc::net::Client api{"http://127.0.0.1:9", bob.id(), zc::net::api_http_client(), key_from(0xC2)};
  // The last field is zero in each job built here, so comparisons of jobs turn on workspace,
  // channel, account and due time.
  auto job = [](std::string t, std::string c, std::string a, std::uint64_t due) {
    return zc::JoinJob{std::move(t), std::move(c), std::move(a), due, 0};
  };
  team::add_join_job(state, job("t1", "c1", "a@h", 10));
  team::add_join_job(state, job("t1", "c2", "a@h", 10));
  team::add_join_job(state, job("t2", "c1", "a@h", 20));
  ASSERT_EQ(state.teams.jobs.size(), 2u) << "the same channel and account replace, whatever the workspace";
  // A replacement goes to the back of the queue instead of taking the old job's place, so c2 is
  // now in front.
  EXPECT_EQ(state.teams.jobs.back(), job("t2", "c1", "a@h", 20));

  state.teams.jobs.clear();
  // The account is the same throughout and the channels differ, which gives 500 separate pairs and
  // fills the queue exactly.
  for (int i = 0; i < 500; ++i) team::add_join_job(state, job("t", "c" + std::to_string(i), "a@h", 100));
  team::add_join_job(state, job("t", "new", "a@h", 100));
  EXPECT_EQ(state.teams.jobs.size(), 500u);
  EXPECT_EQ(state.teams.jobs.back().channel, "c499") << "a new pair is dropped at 500";
  // Taking out the old c7 job makes the room for its replacement, so the count stays at 500 while
  // the due time changes from 100 to 50.
  team::add_join_job(state, job("t", "c7", "a@h", 50));
  EXPECT_EQ(state.teams.jobs.size(), 500u);
  EXPECT_EQ(state.teams.jobs.back(), job("t", "c7", "a@h", 50)) << "a queued pair is still replaced";

  // Jobs due at the round's time run (here: for a workspace this device does not hold, so they
  // end without events); those one millisecond later stay, in order.
  state.teams.jobs = {job(std::string(32, '9'), "c1", "a@h", 100), job("t", "c2", "a@h", 101),
                      job(std::string(32, '9'), "c3", "a@h", 99), job("t", "c4", "a@h", 200)};
  EXPECT_TRUE(team::run_due_join_jobs(state, api, 100).empty());
  // The two jobs that ran are gone for good, although their workspace is unknown; they are not
  // queued for another try.
  EXPECT_EQ(state.teams.jobs,
            (std::vector<zc::JoinJob>{job("t", "c2", "a@h", 101), job("t", "c4", "a@h", 200)}));
}
