/*
 * Runs the exchange of workspace log records as Bob's device sees it: taking in records that a
 * group member sends, appending its own, and asking for a log it lacks. Alice's complete log is
 * kept in source; records are made there, turned into JSON and passed to receive, which updates
 * the separate copy in state along with its audit and chat lines. Source must be refolded after a
 * record is put in, since the next record is built on its head. Bob's own posts and requests fail
 * at encryption, so those tests check what the state keeps after a failure.
 */
#include "zolt_client/team/log_exchange.hpp"

#include <gtest/gtest.h>

#include "../../team_log/tests/harness.hpp"
#include "../../tests/support/fake_mls.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace flows = zolt_client::team::log_flows;

using namespace team_log_test;

namespace {

const std::string kC1 = std::string(32, '1'), kC2 = std::string(32, '2');

// Bob's device in Alice's workspace. The stand-in engine cannot encrypt, so every post fails
// after the log has changed; nothing reaches the network.
struct LogExchange : ::testing::Test {
  // Members are initialised in the order they are declared, and later ones use earlier ones: the
  // devices need home, team needs source and alice, and api needs bob. Moving them would read
  // objects not yet built.
  Home home;
  Device alice = device(home, "alice", "d1", 0xC1);
  Device bob = device(home, "bob", "d1", 0xC2);
  Device gina = device(home, "gina", "d1", 0xC3);
  zc::TeamLog source;
  std::string team = start(source, alice);
  zolt_testing::TempDir dir;
  zc::State state;
  std::shared_ptr<zc::testing::FakeMls> mls = std::make_shared<zc::testing::FakeMls>();
  zc::net::Client api{"http://127.0.0.1:9", bob.id(), zc::net::api_http_client(), key_from(0xC2)};

  void SetUp() override {
    // The chain and head of source must be worked out before a test reads source.chain[0] or
    // appends to it.
    tl::refold(source);
    state.device_id = bob.id();
    state.auth_secret = crypto::SecretBytes(bob.auth.seed().begin(), bob.auth.seed().end());
    state.attestation = bob.att;
    state.home_keys[std::string(kHome)] = home.keys;
    state.mls = mls;
    state.file = zc::StateFile::create(dir.path(), crypto::Bytes(32, 7));
    auto id = zolt_proto::hex_decode(team).value();
    // Gina has a device but is not in this group. That makes her an outsider when she is the
    // sender, even though the log can still give her a role.
    mls->groups[id] = zc::testing::FakeGroup{id, 1, {alice.id(), bob.id()}};
    zc::ConversationInfo c;
    c.id = team;
    // Starts as a plain group; receiving the workspace's first record is what turns it into a team
    // and gives it its title.
    c.kind = zc::ConvKind::group;
    c.active = true;
    c.members = {alice.account(), bob.account()};
    state.conversations[team] = c;
  }
  // Each record is built on the current head and stamped kNowMs plus the number of records already
  // held, so with one record in source the next gets kNowMs + 1. The refold moves the head on for
  // the following call.
  std::string append_source(const Device& d, const zc::Op& op) {
    auto m = d.make(&source, source.head(), team, op, kNowMs + source.recs.size());
    source.recs[m.id] = m.rec;
    tl::refold(source);
    return m.id;
  }
  // Uses at, so an id that was never put into source throws instead of adding an empty record.
  std::vector<nlohmann::json> values(const std::vector<std::string>& ids) const {
    std::vector<nlohmann::json> out;
    for (const auto& id : ids) out.push_back(source.recs.at(id).to_value());
    return out;
  }
  // A message without system text appears as an empty string, so an unexpected ordinary message
  // still breaks a comparison.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& m : state.messages.list(team)) out.push_back(m.system.value_or(""));
    return out;
  }
};

std::vector<std::string> kinds(const std::vector<zc::ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_value().value("kind", ""));
  return out;
}

}  // namespace

TEST_F(LogExchange, ReceivedLogsGrowTheChainTellNewEntriesAndReportRefusals) {
  const std::string c1 = append_source(alice, op_of(zc::Op::Channel{kC1, true}));
  auto first =
      flows::receive({state, team, alice.id(), alice.account()}, api, values({source.chain[0], c1}), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(kinds(*first), (std::vector<std::string>{"team", "settings"}));
  EXPECT_TRUE(lines().empty()) << "a log arriving for the first time writes no lines";
  EXPECT_EQ(state.conversations[team].kind, zc::ConvKind::team);
  EXPECT_EQ(state.conversations[team].title, "Acme");
  // The same records must fold to the same chain on both sides, in the same order.
  EXPECT_EQ(state.teams.log.logs[team].chain, source.chain);

  const std::string role = append_source(alice, op_of(zc::Op::Role{gina.account(), zc::TeamRole::guest}));
  // Only the new record is sent; it attaches to the chain already stored by the first call.
  auto second = flows::receive({state, team, alice.id(), alice.account()}, api, values({role}), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(lines(), (std::vector<std::string>{"alice@home.example made gina@home.example a guest"}));

  // Relayed by Alice: the guest's channel, refused where it attaches.
  auto bad = gina.make(&source, source.head(), team, op_of(zc::Op::Channel{kC2, true}), kNowMs + 99);
  auto third = flows::receive({state, team, alice.id(), alice.account()}, api, {bad.rec.to_value()}, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(kinds(*third), (std::vector<std::string>{"alert", "settings"}));
  EXPECT_EQ(lines().back(),
            "gina@home.example tried an unauthorised change: creating a channel without permission");
  // The refused record leaves a line and an audit entry but is not kept. It was never put into
  // source either, so the next record is built on the same head.
  EXPECT_FALSE(state.teams.log.logs[team].recs.contains(bad.id));
  EXPECT_EQ(state.teams.log.audit[team].back().action, "unauthorised");

  // Outsiders, unknown and left conversations are ignored whole.
  auto c2 = alice.make(&source, source.head(), team, op_of(zc::Op::Channel{kC2, true}), kNowMs + 120);
  EXPECT_TRUE(
      flows::receive({state, team, gina.id(), gina.account()}, api, {c2.rec.to_value()}, false)->empty());
  EXPECT_TRUE(flows::receive({state, std::string(32, '9'), alice.id(), alice.account()}, api,
                             {c2.rec.to_value()}, false)
                  ->empty());
  state.conversations[team].active = false;
  EXPECT_TRUE(
      flows::receive({state, team, alice.id(), alice.account()}, api, {c2.rec.to_value()}, false)->empty());
  // The three are the workspace's first record, the channel kC1 and Gina's role.
  EXPECT_EQ(state.teams.log.logs[team].chain.size(), 3u);
}

TEST_F(LogExchange, AppendKeepsTheRecordWhenThePostFails) {
  // Bob needs the first record before he can append, since his own has to name a predecessor.
  ASSERT_TRUE(
      flows::receive({state, team, alice.id(), alice.account()}, api, values({source.chain[0]}), false));
  auto r = flows::append(state, api, team, op_of(zc::Op::Channel{kC1, true}));
  // Kept, and marked to be posted again, the post's failure told beside it.
  ASSERT_TRUE(r) << r.error().to_string();
  // The call as a whole succeeds although nothing was sent; callers have to look at sent to tell
  // the two apart.
  EXPECT_FALSE(r->sent);
  ASSERT_TRUE(r->not_sent);
  // The error comes from the encryption step, which shows that the post ended before any network
  // call.
  EXPECT_EQ(r->not_sent->kind(), zc::Error::Kind::Crypto);
  EXPECT_EQ(flows::unsent(state, team), std::vector<std::string>{r->id});
  const auto& log = state.teams.log.logs[team];
  ASSERT_EQ(log.chain.size(), 2u) << "stored and chained before the post";
  const auto b = tl::body_of(log.recs.at(log.chain[1])).value();
  EXPECT_EQ(b.by, bob.id());
  EXPECT_EQ(b.prev, log.chain[0]);
  EXPECT_TRUE(log.state.channels.contains(kC1));
}

TEST_F(LogExchange, RequestsAreSentAtMostOnceAMinute) {
  // Nothing taken and no chain: the device asks, and records when it did even though the post fails.
  auto r = flows::receive({state, team, alice.id(), alice.account()}, api, {}, false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(state.teams.log.wanted.contains(team));
  const std::uint64_t asked = state.teams.log.wanted[team];
  flows::request_log(state, api, team);
  // A second call straight away is held back, so the recorded time does not move.
  EXPECT_EQ(state.teams.log.wanted[team], asked);
  // Set back by exactly 60000 ms, the shortest wait after which a new request is allowed.
  state.teams.log.wanted[team] = asked - 60000;
  flows::request_log(state, api, team);
  // Equality is accepted because both requests can fall in the same millisecond. Had the request
  // been held back, the value would still be asked - 60000 and the check would fail.
  EXPECT_GE(state.teams.log.wanted[team], asked);
}
