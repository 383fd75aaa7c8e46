// Devices of three accounts in one workspace, on skewed clocks, over a network that reorders,
// delays, doubles, partitions and loses: after it settles every device holds the same chain and
// log state, the same conversation details, directory and profiles.

#include "devices.hpp"

#include <gtest/gtest.h>

#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace flows = zolt_client::team::log_flows;

namespace devices_test {
namespace {

const std::string kChat = std::string(32, 'c');
const std::vector<std::string> kChannels = {std::string(32, '1'), std::string(32, '2')};
constexpr std::uint64_t kStart = team_log_test::kNowMs;

// A channel id from the scenario's own generator, so a seed replays exactly.
std::string seeded_id(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[rng() % 16];
  return id;
}

using team_log_test::op_of;

// What one device shows of the things every device must agree on.
struct Seen {
  std::vector<std::string> chain;
  zc::LogState state;
  std::string details, directory, profiles;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::string details_of(const zc::State& st, const std::string& id) {
  const auto& c = st.conversations.at(id);
  nlohmann::json j = {{"title", c.title},    {"topic", c.topic},    {"archived", c.archived},
                      {"kind", int(c.kind)}, {"public", c.public_}, {"team", c.team.value_or("-")},
                      {"stamps", c.meta_ts}};
  return j.dump();
}

Seen seen(const Node& n, const std::string& team) {
  Seen s;
  const zc::State& st = n.state;
  if (auto it = st.teams.log.logs.find(team); it != st.teams.log.logs.end()) {
    s.chain = it->second.chain;
    s.state = it->second.state;
  }
  for (const auto& id : {team, kChat, kChannels[0], kChannels[1]}) s.details += details_of(st, id) + "\n";
  for (const auto& [id, e] : st.conversations.at(team).team_dir) s.directory += e.to_value().dump() + "\n";
  if (auto it = st.teams.people.profiles.find(team); it != st.teams.people.profiles.end())
    for (const auto& [account, p] : it->second)
      s.profiles += account + " " + p.v.to_value().dump() + " " + std::to_string(p.ts) + "\n";
  return s;
}

// Alice (owner) on two devices, Bob (made admin) on three, Carol (member) on one, each device on
// its own clock; the workspace, two registered public channels and a plain group chat.
class Devices : public ::testing::Test {
 protected:
  // `skewed`: each device's clock off by up to 3.1 s; `small`: one device per account.
  void start(std::uint64_t seed, bool skewed, bool small = false) {
    net.reset();  // its clock goes before the next one is set
    net = std::make_unique<Network>(seed, kStart);
    const auto skew = [&](std::int64_t ms) { return skewed ? ms : 0; };
    alice = {net->add("alice", "laptop", 0)};
    bob = {net->add("bob", "desk", skew(-2300))};
    carol = {net->add("carol", "laptop", skew(3100))};
    if (!small) {
      alice.push_back(net->add("alice", "phone", skew(1700)));
      bob.push_back(net->add("bob", "phone", skew(400)));
      bob.push_back(net->add("bob", "tablet", skew(-900)));
    }
    std::vector<std::size_t> all(net->nodes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const Device& creator = net->nodes[alice[0]]->who;
    const std::string nonce(32, '5');
    team = tl::team_id_hex(creator.id(), creator.key_b64(), nonce);
    net->join(team, zc::ConvKind::team, all);
    for (const auto& ch : kChannels) {
      net->join(ch, zc::ConvKind::channel, all, team);
      // Channels are made with a name; the directory refuses entries without one.
      for (auto& n : net->nodes) n->state.conversations.at(ch).title = "room-" + ch.substr(0, 1);
    }
    net->join(kChat, zc::ConvKind::group, all);

    append(alice[0], op_of(zc::Op::Genesis{nonce, "Acme", ""}));
    net->settle();
    append(alice[0], op_of(zc::Op::Role{account(bob[0]), zc::TeamRole::admin}));
    for (const auto& ch : kChannels)
      append(alice[0], op_of(zc::Op::Channel{ch, true, true, std::nullopt, std::nullopt}));
    net->settle();
    for (auto& n : net->nodes) ASSERT_EQ(chain_of(*n).size(), 4u) << n->who.id();
  }

  std::string account(std::size_t i) const { return net->nodes[i]->who.account(); }
  static std::vector<std::string> chain_of(const Node& n) {
    for (const auto& [id, log] : n.state.teams.log.logs) return log.chain;
    return {};
  }

  void append(std::size_t i, const zc::Op& op) {
    net->on(i, [&](Node& n) {
      auto r = flows::append(n.state, *n.api, team, op);
      EXPECT_TRUE(r) << n.who.id() << ": " << r.error().to_string();
      return 0;
    });
  }

  // A change a person might make; appended only when the device's own log allows it, as the
  // workspace commands do, unless `unchecked` (a client that skips the check).
  bool change(std::size_t i, bool unchecked) {
    auto& rng = net->rng();
    const std::string c = account(carol[0]);
    const std::string dave = "dave@" + std::string(team_log_test::kHome);
    const std::string& ch = kChannels[rng() % kChannels.size()];
    zc::Op op;
    switch (rng() % 8) {
      case 0:
        op = op_of(zc::Op::Set{"Acme " + std::to_string(rng() % 50), std::nullopt, std::nullopt});
        break;
      case 1:
        op = op_of(zc::Op::Set{std::nullopt, "topic " + std::to_string(rng() % 50), std::nullopt});
        break;
      case 2:
        op = op_of(zc::Op::Channel{ch, false, std::nullopt, rng() % 2 == 0,
                                   rng() % 2 ? zc::Allowed::admins : zc::Allowed::everyone});
        break;
      case 3:
        op = op_of(zc::Op::ChannelAdmin{ch, c, rng() % 2 == 0});
        break;
      case 4:
        op = op_of(zc::Op::Role{c, rng() % 2 ? zc::TeamRole::guest : zc::TeamRole::member});
        break;
      case 5:
        op = op_of(zc::Op::Ban{dave, rng() % 2 == 0});
        break;
      case 6:
        op = op_of(zc::Op::Group{"ops", {rng() % 2 ? c : account(bob[0])}});
        break;
      default:
        op = op_of(zc::Op::Channel{seeded_id(rng), true, true, std::nullopt, std::nullopt});
        break;
    }
    Node& n = *net->nodes[i];
    const zc::LogState* st = zolt_client::state::state_of(n.state, team);
    if (!unchecked && (!st || tl::validate(*st, n.who.account(), op))) return false;
    append(i, op);
    return true;
  }

  void meta(std::size_t i, const std::string& conversation, zc::ConvDetails d) {
    net->on(i, [&](Node& n) {
      auto r = zc::team::workspace_mode::set_meta_field(n.state, *n.api, conversation, d);
      EXPECT_TRUE(r) << n.who.id() << ": " << r.error().to_string();
      return 0;
    });
  }

  void profile(std::size_t i, const std::string& name) {
    net->on(i, [&](Node& n) {
      zc::MemberProfile p;
      p.display_name = name;
      auto r = zc::team::team_people::publish_profile(n.state, *n.api, team, p);
      EXPECT_TRUE(r) << n.who.id() << ": " << r.error().to_string();
      return 0;
    });
  }

  void directory(std::size_t i) {
    net->on(i, [&](Node& n) {
      auto r = zc::team::announce_directory(n.state, *n.api, team, {}, {});
      EXPECT_TRUE(r) << n.who.id() << ": " << r.error().to_string();
      return 0;
    });
  }

  // Quiescence: the partition over and nothing lost any more; every device sends its whole log
  // (as after a roster change) and its directory until the chains agree.
  void quiesce() {
    net->heal();
    net->faults = {};
    net->settle();
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < net->nodes.size(); ++i)
        net->on(i, [&](Node& n) {
          auto r = flows::send_logs(n.state, *n.api, team);
          EXPECT_TRUE(r) << r.error().to_string();
          return 0;
        });
      net->settle();
      bool same = true;
      for (auto& n : net->nodes) same = same && chain_of(*n) == chain_of(*net->nodes[0]);
      if (same) break;
    }
    for (std::size_t i = 0; i < net->nodes.size(); ++i) directory(i);
    net->settle();
  }

  // The chain and log state; with `stamped`, also what settles by stamps (details, directory,
  // profiles).
  void expect_agreement(bool stamped) {
    const Seen first = seen(*net->nodes[0], team);
    for (std::size_t i = 1; i < net->nodes.size(); ++i) {
      const Seen s = seen(*net->nodes[i], team);
      EXPECT_EQ(s.chain, first.chain) << net->nodes[i]->who.id();
      EXPECT_EQ(s.state, first.state) << net->nodes[i]->who.id();
      if (!stamped) continue;
      EXPECT_EQ(s.details, first.details) << net->nodes[i]->who.id();
      EXPECT_EQ(s.directory, first.directory) << net->nodes[i]->who.id();
      EXPECT_EQ(s.profiles, first.profiles) << net->nodes[i]->who.id();
    }
  }

  // Both admins change the workspace from whichever device, Carol now and then (sometimes with
  // a client that skips the check), while details, profiles and directories go round; a
  // partition splits the devices for a while.
  void storm(int actions) {
    net->faults = {10, 10};
    auto& rng = net->rng();
    std::size_t appended = 0;
    std::vector<std::size_t> admins = alice;
    admins.insert(admins.end(), bob.begin(), bob.end());
    for (int k = 0; k < actions; ++k) {
      if (k == actions / 3) net->partition({alice[0], bob[0]}, 4000);
      const auto r = rng() % 20;
      if (r < 10) {
        // Two changes at nearly the same moment.
        appended += change(admins[rng() % admins.size()], false);
        appended += change(admins[rng() % admins.size()], false);
      } else if (r < 12) {
        appended += change(carol[0], rng() % 3 == 0);
      } else if (r < 15) {
        zc::ConvDetails d;
        d.title = "chat " + std::to_string(rng() % 4);
        if (rng() % 2) d.topic = "about " + std::to_string(rng() % 4);
        meta(rng() % net->nodes.size(), kChat, d);
      } else if (r < 17) {
        zc::ConvDetails d;
        d.title = "room-" + std::to_string(rng() % 4);
        meta(admins[rng() % admins.size()], kChannels[rng() % 2], d);
      } else if (r < 19) {
        profile(rng() % net->nodes.size(), "name " + std::to_string(rng() % 5));
      } else {
        directory(rng() % net->nodes.size());
      }
      net->wait(rng() % 600);
    }
    quiesce();
    EXPECT_GT(appended, static_cast<std::size_t>(actions) / 3);
    EXPECT_GT(net->held_back, 0u);
    EXPECT_GT(net->lost, 0u);
    // The chain holds changes of both admins beyond the set-up.
    std::set<std::string> authors;
    const auto& log = net->nodes[0]->state.teams.log.logs.at(team);
    for (std::size_t i = 4; i < log.chain.size(); ++i)
      authors.insert(tl::author_account(*tl::body_of(log.recs.at(log.chain[i]))));
    EXPECT_TRUE(authors.contains(account(alice[0])) && authors.contains(account(bob[0])));
  }

  std::unique_ptr<Network> net;
  std::vector<std::size_t> alice, bob, carol;
  std::string team;
};

// Clocks apart by seconds: the log does not depend on them, and the stamped details,
// directories and profiles settle alike because every device compares the stamps as sent.
// (Seed 11 once ended with one device on another chat title, when receivers cut stamps to their
// own clocks.)
TEST_F(Devices, TwoAdminsAtOnceOnSkewedClocksEndInOneLogAndOneSetOfDetails) {
  for (std::uint64_t seed : {11u, 13u, 14u}) {
    SCOPED_TRACE(seed);
    start(seed, true);
    if (HasFatalFailure()) return;
    storm(16);
    expect_agreement(true);
    if (HasFailure()) return;
  }
}

TEST_F(Devices, TwoAdminsAtOnceEndInOneLogAndOneSetOfDetails) {
  start(12, false);
  if (HasFatalFailure()) return;
  storm(16);
  expect_agreement(true);
}

// Dan's tablet joins when the log already holds 1000 records: the first device sends it in
// messages of 400, 400 and 200 that reach the devices in any order and some twice, and the
// tablet asks for what it still lacks until its chain is the others'.
TEST_F(Devices, ALateJoinerTakesAThousandRecordsInAnyOrder) {
  for (std::uint64_t seed : {21u}) {
    SCOPED_TRACE(seed);
    start(seed, true, true);
    if (HasFatalFailure()) return;
    // The history, made on the laptop while everyone else was away; they get it now too.
    Node& laptop = *net->nodes[alice[0]];
    auto& log = laptop.state.teams.log.logs.at(team);
    std::string prev = log.chain.back();
    for (std::size_t i = log.chain.size(); i < 1000; ++i) {
      auto m = laptop.who.make(&log, prev, team,
                               op_of(zc::Op::Set{std::nullopt, "topic " + std::to_string(i), std::nullopt}),
                               net->now() + i);
      log.recs[m.id] = m.rec;
      prev = m.id;
    }
    tl::refold(log);
    ASSERT_EQ(log.chain.size(), 1000u);

    const std::size_t dan = net->add("dan", "tablet", -4000);
    std::vector<std::size_t> all(net->nodes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    net->join(team, zc::ConvKind::team, all);
    net->faults = {0, 25};
    net->on(alice[0], [&](Node& n) {
      auto r = flows::send_logs(n.state, *n.api, team);
      EXPECT_TRUE(r) << r.error().to_string();
      return 0;
    });
    // Whatever the order, the requests and their answers fill the gaps; a request waits a
    // minute after the last one, so time passes until nothing more is asked.
    for (int minute = 0; minute < 6 && chain_of(*net->nodes[dan]) != log.chain; ++minute) {
      net->settle();
      net->wait(61'000);
      // Any later change makes a device that holds records under unknown parents ask again.
      if (chain_of(*net->nodes[dan]) != log.chain)
        append(bob[0], op_of(zc::Op::Set{std::nullopt, "later " + std::to_string(minute), std::nullopt}));
    }
    net->settle();
    for (auto& n : net->nodes) {
      EXPECT_EQ(chain_of(*n), log.chain) << n->who.id();
      EXPECT_EQ(n->state.teams.log.logs.at(team).state, log.state) << n->who.id();
    }
    EXPECT_GT(net->doubled, 0u);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace devices_test
