#include "zolt_client/team_log/fold.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "harness.hpp"
#include "zolt_client/team_log/rules.hpp"

using namespace team_log_test;

namespace {

std::optional<zc::Body> parse(const zc::TeamLog& log, const std::string& id) {
  return tl::body_of(log.recs.at(id));
}

// The invariants every re-folded log keeps, checked from the records alone.
void expect_invariants(const zc::TeamLog& log) {
  zc::LogState st;
  for (std::size_t i = 0; i < log.chain.size(); ++i) {
    const std::string& id = log.chain[i];
    auto b = parse(log, id);
    ASSERT_TRUE(b) << id;
    const std::string parent = i == 0 ? "" : log.chain[i - 1];
    ASSERT_EQ(b->prev, parent) << "link " << i;
    const std::string author = tl::author_account(*b);
    if (i == 0) {
      ASSERT_TRUE(std::holds_alternative<zc::Op::Genesis>(b->op.value));
    } else {
      ASSERT_FALSE(tl::validate(st, author, b->op)) << "chained record " << i << " validates";
    }
    // No sibling with a lower id would have been taken here.
    for (const auto& [sid, rec] : log.recs) {
      if (sid >= id) break;
      auto sb = tl::body_of(rec);
      if (!sb || sb->prev != parent) continue;
      if (i == 0)
        EXPECT_FALSE(std::holds_alternative<zc::Op::Genesis>(sb->op.value)) << "lower genesis " << sid;
      else
        EXPECT_TRUE(tl::validate(st, tl::author_account(*sb), sb->op))
            << "lower sibling " << sid << " validates";
    }
    tl::apply(st, author, b->op);
  }
  EXPECT_EQ(st, log.state) << "the state is the fold of the chain";
}

// The state after the chain up to `id`, applied from the genesis without any memo.
std::optional<zc::LogState> walked_state_before(const zc::TeamLog& log, const std::string& id) {
  zc::LogState st;
  for (const auto& entry : log.chain) {
    auto b = parse(log, entry);
    if (!b) return std::nullopt;
    tl::apply(st, tl::author_account(*b), b->op);
    if (entry == id) return st;
  }
  return std::nullopt;
}

struct Cast {
  Home home;
  Device alice = device(home, "alice", "d1", 0xC1);   // owner
  Device alice2 = device(home, "alice", "d2", 0xC9);  // owner's second device
  Device bob = device(home, "bob", "d1", 0xC2);       // admin
  Device carol = device(home, "carol", "d1", 0xC3);   // member
  Device dave = device(home, "dave", "d1", 0xC4);     // guest
  Device erin = device(home, "erin", "d1", 0xC5);     // never invited
  Device frank = device(home, "frank", "d1", 0xC6);   // banned
  std::vector<const Device*> all() const { return {&alice, &alice2, &bob, &carol, &dave, &erin, &frank}; }
};

const std::vector<std::string> kChannels = {std::string(32, '1'), std::string(32, '2'), std::string(32, '3')};

// A random operation of any kind, allowed or not.
zc::Op random_op(std::mt19937_64& rng, const Cast& cast) {
  auto pick = [&](auto& v) -> decltype(auto) { return v[rng() % v.size()]; };
  const auto people = cast.all();
  const std::string who = pick(people)->account();
  const zc::TeamRole role = static_cast<zc::TeamRole>(rng() % 4);
  switch (rng() % 8) {
    case 0:
      return op_of(zc::Op::Role{who, role});
    case 1:
      return op_of(zc::Op::Ban{who, rng() % 2 == 0});
    case 2:
      return op_of(zc::Op::Channel{pick(kChannels), rng() % 2 == 0,
                                   rng() % 3 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0),
                                   rng() % 2 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0)});
    case 3:
      return op_of(zc::Op::ChannelAdmin{pick(kChannels), who, rng() % 2 == 0});
    case 4:
      return op_of(zc::Op::Set{"name " + std::to_string(rng() % 100), std::nullopt, std::nullopt});
    case 5:
      return op_of(zc::Op::Group{"g" + std::to_string(rng() % 3), {who}});
    case 6:
      return op_of(zc::Op::Transfer{who});
    default:
      return op_of(zc::Op::Channel{pick(kChannels), false, std::nullopt, std::nullopt, zc::Allowed::admins});
  }
}

// A workspace with every role in place, then `n` random records by random devices on random
// parents (mostly chained ones, so forks happen everywhere).
zc::TeamLog random_log(const Cast& cast, std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  zc::TeamLog log;
  const std::string team = start(log, cast.alice);
  tl::refold(log);
  std::uint64_t ts = kNowMs;
  auto add = [&](const Device& d, const std::string& prev, const zc::Op& op) {
    auto m = d.make(&log, prev, team, op, ts += 1 + rng() % 3);
    log.recs[m.id] = m.rec;
    if (log.recs.size() % 4 == 0) tl::refold(log);
  };
  add(cast.alice, log.head(), op_of(zc::Op::Role{cast.bob.account(), zc::TeamRole::admin}));
  add(cast.alice, log.head(), op_of(zc::Op::Role{cast.dave.account(), zc::TeamRole::guest}));
  add(cast.alice, log.head(), op_of(zc::Op::Ban{cast.frank.account(), true}));
  const auto people = cast.all();
  for (int i = 0; i < n; ++i) {
    std::string prev;
    const auto r = rng() % 10;
    if (r < 6) {
      prev = log.head();
    } else if (r < 8) {
      prev = log.chain[rng() % log.chain.size()];
    } else {
      auto it = log.recs.begin();
      std::advance(it, static_cast<long>(rng() % log.recs.size()));
      prev = it->first;
    }
    add(*people[rng() % people.size()], prev, random_op(rng, cast));
  }
  tl::refold(log);
  return log;
}

}  // namespace

TEST(Refold, RandomLogsByEveryRoleKeepTheInvariants) {
  const Cast cast;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    zc::TeamLog log = random_log(cast, seed, 120);
    ASSERT_FALSE(log.chain.empty());
    expect_invariants(log);

    // Idempotent, and the memo answers like the plain walk from the genesis.
    zc::TeamLog again = log;
    tl::refold(again);
    EXPECT_EQ(again.chain, log.chain);
    EXPECT_EQ(again.state, log.state);
    for (const auto& id : log.chain)
      ASSERT_EQ(tl::state_before(again, id), walked_state_before(log, id)) << id;
    EXPECT_EQ(tl::state_before(log, log.head()), log.state);
    EXPECT_FALSE(tl::state_before(again, std::string(64, '0')));
    EXPECT_FALSE(walked_state_before(log, std::string(64, '0')));

    // Fresh devices that get the same records in any order, chunks or repeats agree.
    std::vector<std::pair<std::string, zc::SignedRecord>> recs(log.recs.begin(), log.recs.end());
    std::mt19937_64 rng(seed * 7919);
    for (int round = 0; round < 3; ++round) {
      std::shuffle(recs.begin(), recs.end(), rng);
      zc::TeamLog dev;
      std::size_t at = 0;
      while (at < recs.size()) {
        const std::size_t n = 1 + rng() % 60;
        for (std::size_t k = at; k < std::min(recs.size(), at + n); ++k)
          dev.recs[recs[k].first] = recs[k].second;
        // A repeated delivery of earlier records changes nothing.
        for (std::size_t k = 0; k < std::min<std::size_t>(at, 5); ++k)
          dev.recs[recs[k].first] = recs[k].second;
        tl::refold(dev);
        at += n;
      }
      expect_invariants(dev);
      EXPECT_EQ(dev.chain, log.chain);
      EXPECT_EQ(dev.state, log.state);
    }
  }
}

// The fold that starts from its memo gives what the fold from the genesis gives, whatever
// arrives in whatever order: forks deep in the chain, late lower geneses, records whose parents
// come later, and records outside the chain removed (refused, lost or pruned) in between.
TEST(Refold, IncrementalFoldAgreesWithTheFoldFromTheGenesis) {
  const Cast cast;
  for (std::uint64_t seed = 11; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    zc::TeamLog source = random_log(cast, seed, 100);
    std::mt19937_64 rng(seed * 104729);
    const std::string team = tl::body_of(source.recs.at(source.chain.front()))->team;
    // Rival geneses, each with a record below it, so that the root itself is contested.
    for (int i = 0; i < 3; ++i) {
      auto g = cast.bob.make(nullptr, "", team, genesis_op(std::string(32, 'a' + i), "rival"));
      auto under = cast.bob.make(nullptr, g.id, team, op_of(zc::Op::Set{"under", {}, {}}));
      source.recs[g.id] = g.rec;
      source.recs[under.id] = under.rec;
    }
    std::vector<std::pair<std::string, zc::SignedRecord>> recs(source.recs.begin(), source.recs.end());
    std::shuffle(recs.begin(), recs.end(), rng);

    zc::TeamLog inc;
    std::size_t at = 0;
    int steps = 0;
    while (at < recs.size()) {
      const std::size_t n = 1 + rng() % 12;
      for (std::size_t k = at; k < std::min(recs.size(), at + n); ++k)
        inc.recs[recs[k].first] = recs[k].second;
      at += n;
      // Now and then records outside the chain go, and once in a while a chained one.
      if (rng() % 3 == 0) {
        std::vector<std::string> out;
        const std::set<std::string> chained(inc.chain.begin(), inc.chain.end());
        for (const auto& [id, rec] : inc.recs)
          if (!chained.contains(id) && rng() % 4 == 0) out.push_back(id);
        if (!inc.chain.empty() && rng() % 8 == 0) out.push_back(inc.chain[rng() % inc.chain.size()]);
        for (const auto& id : out) inc.recs.erase(id);
      }
      // A copy folds on its own memo and leaves the original's alone.
      if (rng() % 5 == 0) {
        zc::TeamLog side = inc;
        auto extra = cast.alice.make(&side, side.head(), team, op_of(zc::Op::Set{"side", {}, {}}));
        side.recs[extra.id] = extra.rec;
        tl::refold(side);
      }
      tl::refold(inc);
      ++steps;

      zc::TeamLog full;
      full.recs = inc.recs;
      tl::refold_full(full);
      ASSERT_EQ(inc.chain, full.chain) << "step " << steps;
      ASSERT_EQ(inc.state, full.state) << "step " << steps;
      for (std::size_t i = 0; i < inc.chain.size(); i += 1 + rng() % 7) {
        ASSERT_EQ(tl::chain_position(inc, inc.chain[i]), i);
        ASSERT_EQ(tl::state_before(inc, inc.chain[i]), walked_state_before(full, inc.chain[i])) << i;
      }
      for (const auto& [id, rec] : inc.recs) {
        if (std::find(full.chain.begin(), full.chain.end(), id) == full.chain.end()) {
          ASSERT_FALSE(tl::chain_position(inc, id)) << id;
        }
      }
      zc::TeamLog bare;  // no memo: every body parsed
      bare.recs = inc.recs;
      ASSERT_EQ(tl::unrooted(inc), tl::unrooted(bare)) << "step " << steps;
    }
    expect_invariants(inc);
  }
}

TEST(Refold, ForksAndEdgeCases) {
  const Cast cast;
  zc::TeamLog log;
  const std::string team = start(log, cast.alice);
  EXPECT_TRUE(zc::TeamLog{}.chain.empty());
  {
    zc::TeamLog none;
    auto m = cast.bob.make(nullptr, std::string(64, 'a'), team, op_of(zc::Op::Channel{kChannels[0], true}));
    none.recs[m.id] = m.rec;
    tl::refold(none);
    EXPECT_TRUE(none.chain.empty()) << "no genesis, no chain";
    EXPECT_EQ(none.state, zc::LogState{});
  }
  tl::refold(log);
  const std::string g = log.head();
  // Two allowed children of the head: the lower id wins; a refused lower one loses to a higher.
  std::vector<tl::Made> kids;
  for (int i = 0; i < 6; ++i)
    kids.push_back(
        cast.alice.make(&log, g, team, op_of(zc::Op::Channel{kChannels[0], true}), kNowMs + i + 1));
  std::sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return a.id < b.id; });
  log.recs[kids[3].id] = kids[3].rec;
  log.recs[kids[1].id] = kids[1].rec;
  tl::refold(log);
  EXPECT_EQ(log.chain, (std::vector<std::string>{g, kids[1].id}));
  // A lower child by the guest-to-be... by someone the rules refuse: erin may not register a
  // channel once creation is for admins; make the lowest id hers.
  zc::TeamLog l2;
  const std::string t2 = start(l2, cast.alice, std::string(32, 'b'));
  tl::refold(l2);
  const std::string g2 = l2.head();
  tl::Made refused, allowed;
  for (int i = 0;; ++i) {
    refused = cast.erin.make(&l2, g2, t2, op_of(zc::Op::Role{cast.erin.account(), zc::TeamRole::admin}),
                             kNowMs + i);
    allowed = cast.alice.make(&l2, g2, t2, op_of(zc::Op::Set{"x", {}, {}}), kNowMs + 1);
    if (refused.id < allowed.id) break;
  }
  l2.recs[refused.id] = refused.rec;
  l2.recs[allowed.id] = allowed.rec;
  tl::refold(l2);
  EXPECT_EQ(l2.chain, (std::vector<std::string>{g2, allowed.id}));
  // Every child refused: the chain stops at the head.
  l2.recs.erase(allowed.id);
  tl::refold(l2);
  EXPECT_EQ(l2.chain, (std::vector<std::string>{g2}));
  // A body that does not parse is never chained, even as the only child.
  l2.recs.erase(refused.id);
  l2.recs[std::string(64, '0')] = {"{\"v\":1,\"prev\":\"" + g2 + "\"}", ""};
  tl::refold(l2);
  EXPECT_EQ(l2.chain, (std::vector<std::string>{g2}));
  // A genesis offered below the chain goes through the rules (and is refused).
  auto late = cast.alice.make(&l2, g2, t2, genesis_op(std::string(32, 'b')));
  l2.recs[late.id] = late.rec;
  tl::refold(l2);
  EXPECT_EQ(l2.chain, (std::vector<std::string>{g2}));

  // Two geneses: the lower id is the root; the other and its children stay out.
  zc::TeamLog two;
  auto ga = cast.alice.make(nullptr, "", team, genesis_op(std::string(32, 'a'), "A"));
  auto gb = cast.alice.make(nullptr, "", team, genesis_op(std::string(32, 'a'), "B"));
  const auto& low = ga.id < gb.id ? ga : gb;
  const auto& high = ga.id < gb.id ? gb : ga;
  auto under_high = cast.alice.make(nullptr, high.id, team, op_of(zc::Op::Set{"under", {}, {}}));
  two.recs = {{ga.id, ga.rec}, {gb.id, gb.rec}, {under_high.id, under_high.rec}};
  tl::refold(two);
  EXPECT_EQ(two.chain, (std::vector<std::string>{low.id}));
  EXPECT_EQ(tl::state_before(two, low.id), two.state);
}

TEST(PruneUnrooted, InventedParentsAreBoundedPerAuthor) {
  const Cast cast;
  zc::TeamLog log;
  const std::string team = start(log, cast.alice);
  tl::refold(log);
  auto legit = cast.bob.make(&log, log.head(), team, op_of(zc::Op::Channel{kChannels[0], true}));
  log.recs[legit.id] = legit.rec;
  // An honest record waiting for its parent, and a flood of records under invented parents.
  auto waiting =
      cast.carol.make(&log, std::string(64, 'e'), team, op_of(zc::Op::Channel{kChannels[1], true}));
  log.recs[waiting.id] = waiting.rec;
  std::vector<std::string> spam;
  for (int i = 0; i < 450; ++i) {
    char parent[65];
    std::snprintf(parent, sizeof parent, "%064x", i);
    auto m = cast.erin.make(&log, parent, team, op_of(zc::Op::Set{"x", {}, {}}), kNowMs + i);
    log.recs[m.id] = m.rec;
    spam.push_back(m.id);
  }
  const auto removed = tl::prune_unrooted(log, tl::max_unrooted_per_author);
  EXPECT_EQ(removed.size(), 50u);
  for (int i = 0; i < 450; ++i)
    EXPECT_EQ(log.recs.contains(spam[i]), i >= 50) << "the oldest go first: " << i;
  EXPECT_TRUE(log.recs.contains(waiting.id));
  EXPECT_TRUE(log.recs.contains(legit.id)) << "rooted records are never pruned";
  EXPECT_EQ(tl::unrooted(log).size(), 401u);
  tl::refold(log);
  EXPECT_EQ(log.chain.size(), 2u);
}

TEST(OpText, ReadableTexts) {
  struct Case {
    zc::Op op;
    std::string action, detail;
  };
  zc::TeamSettings s;
  const std::vector<Case> cases = {
      {genesis_op("n", "Acme"), "created", "created the workspace Acme"},
      {op_of(zc::Op::Role{"a@h.x", zc::TeamRole::admin}), "role", "made a@h.x an admin"},
      {op_of(zc::Op::Role{"a@h.x", zc::TeamRole::guest}), "role", "made a@h.x a guest"},
      {op_of(zc::Op::Transfer{"a@h.x"}), "owner", "transferred ownership to a@h.x"},
      {op_of(zc::Op::Set{"N", "t", s}), "settings",
       "renamed the workspace to N, changed the description, changed the workspace settings"},
      {op_of(zc::Op::Set{{}, "t", {}}), "settings", "changed the description"},
      {op_of(zc::Op::Set{}), "settings", ""},
      {op_of(zc::Op::Ban{"a@h.x", true}), "ban", "banned a@h.x"},
      {op_of(zc::Op::Ban{"a@h.x", false}), "unban", "unbanned a@h.x"},
      {op_of(zc::Op::Channel{"c", true}), "channel", "created a public channel"},
      {op_of(zc::Op::Channel{"c", true, false}), "channel", "created a private channel"},
      {op_of(zc::Op::Channel{"c", false, true, false, zc::Allowed::admins}), "channel",
       "made a channel public, unarchived a channel, made a channel announcement-only"},
      {op_of(zc::Op::Channel{"c", false, false, true, zc::Allowed::everyone}), "channel",
       "made a channel private, archived a channel, let everyone post in a channel"},
      {op_of(zc::Op::Channel{"c", false}), "channel", ""},
      {op_of(zc::Op::ChannelAdmin{"c", "a@h.x", true}), "channel_admin", "added a@h.x as channel admin"},
      {op_of(zc::Op::ChannelAdmin{"c", "a@h.x", false}), "channel_admin", "removed a@h.x as channel admin"},
      {op_of(zc::Op::Group{"devs", {"a@h.x", "b@h.x", "c@h.x"}}), "group", "set @devs to 3 people"},
      {op_of(zc::Op::Group{"devs", {}}), "group", "deleted @devs"},
  };
  for (const auto& c : cases) {
    auto [action, detail] = tl::op_text(c.op);
    EXPECT_EQ(action, c.action);
    EXPECT_EQ(detail, c.detail);
  }
}
