#include "zolt_client/team_log/exchange.hpp"

#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"
#include "zolt_client/team_log/fold.hpp"

using namespace team_log_test;

namespace {

const std::string kC1 = std::string(32, '1'), kC2 = std::string(32, '2');

zc::Op channel(const std::string& id) {
  return op_of(zc::Op::Channel{id, true});
}

// Alice's workspace as Bob's device holds it, with Alice's genesis chained.
struct Exchange : ::testing::Test {
  Home home;
  Device alice = device(home, "alice", "d1", 0xC1);
  Device bob = device(home, "bob", "d1", 0xC2);
  Device guest = device(home, "gina", "d1", 0xC3);
  zc::TeamLog source;  // the sender's copy
  std::string team = start(source, alice);
  zc::TeamLog mine;

  void SetUp() override { tl::refold(source); }
  // The accounts in the workspace group.
  std::set<std::string> members{alice.account(), bob.account(), guest.account()};
  tl::InTeam in_team() const {
    return [this](const std::string& a) { return members.contains(a); };
  }

  tl::Me me() const { return {bob.id(), bob.account(), bob.att, bob.auth.seed()}; }
  std::optional<std::vector<tl::Verified>> take(const std::vector<zc::SignedRecord>& recs) {
    std::vector<nlohmann::json> values;
    for (const auto& r : recs) values.push_back(r.to_value());
    return tl::take_records(mine, team, values, kNowMs, home.lookup(), in_team());
  }
  zc::SignedRecord rec(const std::string& id) const { return source.recs.at(id); }
  // Alice appends on her head.
  std::string append(const Device& d, const zc::Op& op) {
    auto m = d.make(&source, source.head(), team, op, kNowMs + source.recs.size());
    source.recs[m.id] = m.rec;
    tl::refold(source);
    return m.id;
  }
};

}  // namespace

TEST_F(Exchange, MessageLimitsRepeatsAndTheRecordCap) {
  const std::string g = source.head();
  std::vector<nlohmann::json> too_many(401, rec(g).to_value());
  EXPECT_FALSE(tl::take_records(mine, team, too_many, kNowMs, home.lookup(), in_team()))
      << "401 values: ignored whole";
  EXPECT_TRUE(mine.recs.empty());
  std::vector<nlohmann::json> many(400, rec(g).to_value());
  many.front() = nlohmann::json("not a record");
  auto taken = tl::take_records(mine, team, many, kNowMs, home.lookup(), in_team());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u) << "repeats in one message are taken once";
  EXPECT_EQ(take({rec(g)})->size(), 0u) << "a record already held";

  const std::string a = append(alice, channel(kC1));
  const std::string b = append(alice, channel(kC2));
  for (std::size_t i = mine.recs.size(); i < tl::max_recs - 1; ++i) mine.recs["x" + std::to_string(i)] = {};
  taken = take({rec(a), rec(b)});
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u) << "taking stops at the cap";
  EXPECT_EQ((*taken)[0].id, a);
}

TEST_F(Exchange, FirstArrivalGrowsWithoutLines) {
  append(alice, channel(kC1));
  auto taken = take({rec(source.chain[0]), rec(source.chain[1])});
  ASSERT_EQ(taken->size(), 2u);
  auto m = tl::merge(mine, team, 0, *taken, me(), kNowMs);
  EXPECT_TRUE(m.grew);
  EXPECT_TRUE(m.new_entries.empty());
  EXPECT_EQ(mine.chain, source.chain);
  EXPECT_FALSE(m.want_log);
  // A later growth names each new entry.
  const std::string c = append(alice, channel(kC2));
  m = tl::merge(mine, team, mine.chain.size(), *take({rec(c)}), me(), kNowMs);
  EXPECT_EQ(m.new_entries, (std::vector<std::string>{c}));
}

TEST_F(Exchange, RefusedAtItsParentIsRemovedAndReported) {
  const std::string r = append(alice, op_of(zc::Op::Role{guest.account(), zc::TeamRole::guest}));
  take({rec(source.chain[0]), rec(r)});
  tl::merge(mine, team, 0, {}, me(), kNowMs);
  ASSERT_EQ(mine.chain.size(), 2u);
  // The guest registers a channel on the head: the rules refuse it there.
  auto bad = guest.make(&mine, mine.head(), team, channel(kC1), kNowMs + 50);
  // And a record under a parent nobody has.
  auto orphan = alice.make(&mine, std::string(64, 'e'), team, channel(kC2), kNowMs + 60);
  auto taken = take({bad.rec, orphan.rec});
  ASSERT_EQ(taken->size(), 2u);
  auto m = tl::merge(mine, team, mine.chain.size(), *taken, me(), kNowMs);
  ASSERT_EQ(m.refused.size(), 1u);
  EXPECT_EQ(m.refused[0],
            std::make_pair(guest.account(), std::string("creating a channel without permission")));
  EXPECT_FALSE(mine.recs.contains(bad.id));
  EXPECT_TRUE(mine.recs.contains(orphan.id)) << "held until its parent comes";
  EXPECT_FALSE(m.grew);
  EXPECT_TRUE(m.want_log);
}

TEST_F(Exchange, OnAChainOnlyAuthorsOfTheWorkspaceAreTaken) {
  // Dora made a channel while she was in the workspace, then left; Olga never was in it.
  const Device dora = device(home, "dora", "d1", 0xC4);
  const Device olga = device(home, "olga", "d1", 0xC5);
  members.insert(dora.account());
  const std::string past = append(dora, channel(kC1));
  const std::string marked = append(alice, op_of(zc::Op::Role{guest.account(), zc::TeamRole::guest}));
  members.erase(dora.account());
  members.erase(guest.account());

  // A device without a chain takes the log it is sent, the past of those gone included.
  auto first = take({rec(source.chain[0]), rec(past), rec(marked)});
  ASSERT_EQ(first->size(), 3u);
  tl::merge(mine, team, 0, *first, me(), kNowMs);
  ASSERT_EQ(mine.chain, source.chain);

  // On the chain: an outsider's change relayed by a member is not taken, and neither are the
  // later ones of someone who left; someone who holds a role (a guest, as removed people are)
  // is still heard, and the rules judge them.
  const auto outsider = olga.make(&mine, mine.head(), team, channel(std::string(32, '3')), kNowMs + 10);
  const auto gone = dora.make(&mine, mine.head(), team, channel(std::string(32, '4')), kNowMs + 11);
  const auto removed = guest.make(&mine, mine.head(), team, channel(std::string(32, '5')), kNowMs + 12);
  const auto member = bob.make(&mine, mine.head(), team, channel(std::string(32, '6')), kNowMs + 13);
  auto taken = take({outsider.rec, gone.rec, removed.rec, member.rec});
  ASSERT_TRUE(taken);
  std::vector<std::string> ids;
  for (const auto& v : *taken) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{removed.id, member.id}));
  EXPECT_FALSE(mine.recs.contains(outsider.id));
  EXPECT_FALSE(mine.recs.contains(gone.id));
  auto m = tl::merge(mine, team, mine.chain.size(), *taken, me(), kNowMs);
  ASSERT_EQ(m.refused.size(), 1u);
  EXPECT_EQ(m.refused[0].first, guest.account());
  EXPECT_EQ(mine.head(), member.id);
  EXPECT_TRUE(mine.state.channels.contains(kC1)) << "the past of someone gone stays";

  // Many outsiders cannot fill the log: none of their records is held.
  const std::size_t held = mine.recs.size();
  for (std::uint8_t i = 0; i < 20; ++i) {
    const Device o = device(home, "out" + std::to_string(i), "d1", static_cast<std::uint8_t>(0xD0 + i));
    take({o.make(&mine, mine.head(), team, channel(std::string(31, '7') + "abcdef0123456789"[i % 16]),
                 kNowMs + 20 + i)
              .rec});
  }
  EXPECT_EQ(mine.recs.size(), held);
}

TEST_F(Exchange, OwnLostChangesAreMadeAnewOrDropped) {
  take({rec(source.head())});
  tl::merge(mine, team, 0, {}, me(), kNowMs);
  const std::string g = mine.head();
  // Bob (a member) registers a channel while Alice registers the same one; the lower id wins,
  // and here it is Alice's.
  tl::Made bobs, alices;
  for (int i = 0;; ++i) {
    bobs = bob.make(&mine, g, team, channel(kC1), kNowMs + 10 + i);
    alices = alice.make(&mine, g, team, channel(kC1), kNowMs + 10);
    if (alices.id < bobs.id) break;
  }
  // Bob's second change, made after the first, loses too (its parent lost).
  zc::TeamLog with_bobs = mine;
  with_bobs.recs[bobs.id] = bobs.rec;
  tl::refold(with_bobs);
  auto bobs2 = bob.make(&with_bobs, bobs.id, team, channel(kC2), kNowMs + 100);
  mine.recs[bobs.id] = bobs.rec;
  mine.recs[bobs2.id] = bobs2.rec;
  auto taken = take({alices.rec});
  auto m = tl::merge(mine, team, 1, *taken, me(), kNowMs + 200);
  EXPECT_EQ(m.own_lost, 2u);
  // The same channel again is refused on the winning chain; the second channel is made anew.
  EXPECT_EQ(m.dropped, (std::vector<std::string>{"registering a channel twice"}));
  ASSERT_EQ(m.reappended.size(), 1u);
  EXPECT_FALSE(mine.recs.contains(bobs.id));
  EXPECT_FALSE(mine.recs.contains(bobs2.id));
  const auto again = tl::body_of(m.reappended[0].rec).value();
  EXPECT_EQ(again.prev, alices.id);
  EXPECT_EQ(again.ts, kNowMs + 200);
  EXPECT_EQ(again.op, channel(kC2));
  EXPECT_EQ(mine.chain, (std::vector<std::string>{g, alices.id, m.reappended[0].id}));
  EXPECT_FALSE(m.want_log);

  // A device that took Bob's two records before Alice's sends its whole log: the old records
  // come back, and neither change is made (or reported as not applied) a second time.
  const auto chain = mine.chain;
  taken = take({rec(g), bobs.rec, bobs2.rec});
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->empty());
  m = tl::merge(mine, team, chain.size(), *taken, me(), kNowMs + 300);
  EXPECT_EQ(m.own_lost, 0u);
  EXPECT_TRUE(m.reappended.empty());
  EXPECT_TRUE(m.dropped.empty());
  EXPECT_EQ(mine.chain, chain);
  EXPECT_FALSE(mine.recs.contains(bobs.id));
  EXPECT_FALSE(mine.recs.contains(bobs2.id));
  // Kept in the stored log, so this holds after a restart too.
  auto stored = zc::TeamLog::from_value(mine.to_value());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_retired(bobs.id) && stored->is_retired(bobs2.id));
}

TEST_F(Exchange, AnOwnRenameMadeAnewIsNotMadeAgainWhenItsOldRecordReturns) {
  const std::string r = append(alice, op_of(zc::Op::Role{bob.account(), zc::TeamRole::admin}));
  take({rec(source.chain[0]), rec(r)});
  tl::merge(mine, team, 0, {}, me(), kNowMs);
  ASSERT_EQ(mine.chain.size(), 2u);
  const std::string head = mine.head();
  // Bob (an admin) renames the workspace while Alice registers a channel; Alice's id is lower.
  tl::Made bobs, alices;
  for (int i = 0;; ++i) {
    bobs =
        bob.make(&mine, head, team, op_of(zc::Op::Set{"Bobs", std::nullopt, std::nullopt}), kNowMs + 10 + i);
    alices = alice.make(&mine, head, team, channel(kC1), kNowMs + 10);
    if (alices.id < bobs.id) break;
  }
  mine.recs[bobs.id] = bobs.rec;
  auto m = tl::merge(mine, team, 2, *take({alices.rec}), me(), kNowMs + 200);
  ASSERT_EQ(m.reappended.size(), 1u);
  const auto chain = mine.chain;
  ASSERT_EQ(chain.size(), 4u);
  // The rename is still allowed on the head, so a returning old record would be made anew again.
  m = tl::merge(mine, team, chain.size(), *take({bobs.rec}), me(), kNowMs + 300);
  EXPECT_TRUE(m.reappended.empty());
  EXPECT_EQ(m.own_lost, 0u);
  EXPECT_EQ(mine.chain, chain);
  EXPECT_EQ(mine.state.name, "Bobs");
}

TEST_F(Exchange, RetiredIdsAreBounded) {
  zc::TeamLog log;
  for (std::size_t i = 0; i <= zc::TeamLog::max_retired; ++i) log.retire("r" + std::to_string(i));
  log.retire("r5");  // already there: no second entry
  EXPECT_EQ(log.retired.size(), zc::TeamLog::max_retired);
  EXPECT_FALSE(log.is_retired("r0")) << "the oldest goes";
  EXPECT_TRUE(log.is_retired("r1"));
  EXPECT_EQ(log.retired.back(), "r" + std::to_string(zc::TeamLog::max_retired));
  // A log without any keeps its stored text as before.
  EXPECT_EQ(zc::TeamLog{}.to_value().dump().find("retired"), std::string::npos);
}

TEST_F(Exchange, WholeLogsGoOutInChunksOf400) {
  std::string prev = source.head();
  for (int i = 0; i < 999; ++i) {
    auto m = alice.make(&source, prev, team, op_of(zc::Op::Set{"n" + std::to_string(i), {}, {}}), kNowMs + i);
    source.recs[m.id] = m.rec;
    prev = m.id;
  }
  tl::refold(source);
  ASSERT_EQ(source.chain.size(), 1000u);
  source.recs[std::string(64, 'f')] = {};  // outside the chain: not sent
  const auto chunks = tl::chain_chunks(source);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 400u);
  EXPECT_EQ(chunks[1].size(), 400u);
  EXPECT_EQ(chunks[2].size(), 200u);
  EXPECT_EQ(chunks[1][0], source.recs.at(source.chain[400]));
  // A late joiner taking them in any order of messages ends with the same chain.
  for (auto order : {std::vector<int>{0, 1, 2}, std::vector<int>{2, 0, 1}}) {
    mine = {};
    for (int k : order) {
      std::vector<nlohmann::json> values;
      for (const auto& r : chunks[k]) values.push_back(r.to_value());
      const std::size_t old = mine.chain.size();
      auto taken = tl::take_records(mine, team, values, kNowMs, home.lookup(), in_team());
      ASSERT_TRUE(taken);
      tl::merge(mine, team, old, *taken, me(), kNowMs);
    }
    EXPECT_EQ(mine.chain, source.chain);
    EXPECT_EQ(mine.state, source.state);
  }
}
