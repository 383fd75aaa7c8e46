// One workspace run end to end with the real engine against the test server: two admins changing
// it at the same moment, a late joiner taking a long log in messages of 400 records, a member's
// unauthorised add undone by one repairer (with a second repairer losing the race for the epoch,
// and a device that catches up afterwards), and a channel join served by the channel's first
// device or, while that device is away, by the fallback. After each part every device involved
// holds the same chain, log state, members and details.

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/recovery.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
namespace tl = zolt_client::team_log;
namespace flows = zolt_client::team::log_flows;

template <class T>
zc::Op op_of(T v) {
  zc::Op op;
  op.value = std::move(v);
  return op;
}

std::vector<std::string> lines_of(Device& d, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : d.state().messages.list(id))
    if (m.system) out.push_back(*m.system);
  return out;
}

// Alice (owner) on a laptop and a phone, Bob on a desk and a phone, Carol on a laptop, all in
// Alice's workspace; Bob is made an admin.
class WorkspaceRun : public TwoAccounts {
 protected:
  void SetUp() override {
    TwoAccounts::SetUp();
    if (HasFatalFailure()) return;
    carol = account("carol");
    carol_laptop = enroll(carol, "laptop");
    if (HasFatalFailure()) return;
    const zc::State& s = laptop.state();
    auto key =
        zolt_proto::signing_key_from_bytes(crypto::ByteView(s.auth_secret.data(), s.auth_secret.size()));
    ASSERT_TRUE(key);
    const std::string nonce = zc::random_hex(16);
    team = tl::team_id_hex(laptop.id(), zolt_proto::public_key_b64(*key), nonce);
    const auto group_id = zolt_proto::hex_decode(team).value();
    auto started =
        zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob), user(carol)},
                               "Acme", std::nullopt, crypto::ByteView(group_id));
    ASSERT_TRUE(started) << started.error().to_string();
    laptop.state().conversations.at(team).kind = zc::ConvKind::team;
    append(laptop, op_of(zc::Op::Genesis{nonce, "Acme", ""}));
    sync_all();
    append(laptop, op_of(zc::Op::Role{user(bob), zc::TeamRole::admin}));
    sync_all();
    ASSERT_EQ(chain(desk).size(), 2u);
  }

  std::vector<Device*> devices() { return {&laptop, &phone, &desk, &bob_phone, &carol_laptop}; }
  void sync_all(const std::vector<Device*>& which = {}) {
    for (Device* d : which.empty() ? devices() : which) {
      Synced got = sync(*d);
      EXPECT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
    }
  }
  void append(Device& d, const zc::Op& op) {
    auto r = flows::append(d.state(), d.client(), team, op);
    ASSERT_TRUE(r) << d.id() << ": " << r.error().to_string();
  }
  std::vector<std::string> chain(Device& d) {
    auto it = d.state().teams.log.logs.find(team);
    return it == d.state().teams.log.logs.end() ? std::vector<std::string>{} : it->second.chain;
  }
  std::vector<std::string> members(Device& d, const std::string& id) {
    auto g = group_of(d, id);
    return g ? g->members() : std::vector<std::string>{};
  }
  // Chain, log state, group members and stored members agree on all `which`.
  void expect_agreement(const std::vector<Device*>& which, const std::string& conversation) {
    Device& first = *which.front();
    const auto& log = first.state().teams.log.logs.at(team);
    for (Device* d : which) {
      const auto& other = d->state().teams.log.logs.at(team);
      EXPECT_EQ(other.chain, log.chain) << d->id();
      EXPECT_EQ(other.state, log.state) << d->id();
      EXPECT_EQ(members(*d, conversation), members(first, conversation)) << d->id();
      EXPECT_EQ(d->state().conversations.at(conversation).members,
                first.state().conversations.at(conversation).members)
          << d->id();
    }
  }

  std::string carol, team;
  Device carol_laptop;
};

TEST_F(WorkspaceRun, TwoAdminsAtOnceThenALateJoinerTakesTheLongLog) {
  // Both admins change the workspace on the same head before either hears of the other: the
  // lower record id wins the fork and the other is appended anew on top of it.
  append(laptop, op_of(zc::Op::Set{"Acme North", std::nullopt, std::nullopt}));
  append(desk, op_of(zc::Op::Set{std::nullopt, "all things acme", std::nullopt}));
  sync_all();
  sync_all();
  sync_all();
  const auto& log = laptop.state().teams.log.logs.at(team);
  ASSERT_EQ(log.chain.size(), 4u);
  EXPECT_EQ(log.state.name, "Acme North");
  EXPECT_EQ(log.state.topic, "all things acme");
  expect_agreement(devices(), team);
  for (Device* d : devices()) EXPECT_EQ(d->state().conversations.at(team).title, "Acme North") << d->id();

  // The laptop's log grows to 1000 records before Dan's tablet and phone are invited; the
  // whole log then goes out in three messages, which the newcomers take from nothing.
  auto& held = laptop.state().teams.log.logs.at(team);
  std::string prev = held.chain.back();
  const zc::State& s = laptop.state();
  const std::size_t first = held.chain.size();
  for (std::size_t i = 0; first + i < 1000; ++i) {
    auto made = tl::make_record_after(
        &held, prev, team, laptop.id(), s.attestation,
        crypto::ByteView(s.auth_secret.data(), s.auth_secret.size()),
        op_of(zc::Op::Set{std::nullopt, "topic " + std::to_string(i), std::nullopt}), zc::now_ms());
    ASSERT_TRUE(made) << made.error().to_string();
    held.recs[made->id] = made->rec;
    prev = made->id;
  }
  tl::refold(held);
  ASSERT_EQ(held.chain.size(), 1000u);
  const std::string dan = account("dan");
  Device dan_tablet = enroll(dan, "tablet"), dan_phone = enroll(dan, "phone");
  auto added = zc::team::add_to_channels(laptop.state(), laptop.client(), team, {user(dan)});
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 2u);
  sync_all({&dan_tablet, &dan_phone});
  for (Device* d : {&dan_tablet, &dan_phone}) EXPECT_TRUE(chain(*d).empty()) << d->id();
  ASSERT_TRUE(flows::send_logs(laptop.state(), laptop.client(), team));
  EXPECT_EQ(waiting(*server, dan_tablet), 3u);
  std::vector<Device*> everyone = devices();
  everyone.push_back(&dan_tablet);
  everyone.push_back(&dan_phone);
  sync_all(everyone);
  expect_agreement(everyone, team);
  EXPECT_EQ(dan_tablet.state().teams.log.logs.at(team).state.topic, "topic " + std::to_string(999 - first));
  EXPECT_EQ(dan_tablet.state().conversations.at(team).kind, zc::ConvKind::team);
}

TEST_F(WorkspaceRun, AnUnauthorisedAddIsUndoneOnceEverywhere) {
  // Carol made a guest: a guest may add nobody, yet her laptop adds Dan's phone.
  append(laptop, op_of(zc::Op::Role{user(carol), zc::TeamRole::guest}));
  sync_all();
  const std::string dan = account("dan");
  Device dan_phone = enroll(dan, "phone");
  const auto before = members(laptop, team);
  auto added = zc::team::add_to_channels(carol_laptop.state(), carol_laptop.client(), team, {user(dan)});
  ASSERT_TRUE(added) << added.error().to_string();

  // Alice's phone hears of it first and waits; the laptop, first device of the highest role,
  // repairs at once.
  sync_all({&phone});
  auto& phone_jobs = phone.state().teams.log.recover;
  ASSERT_TRUE(phone_jobs.contains(team));
  EXPECT_GT(phone_jobs.at(team).due, zc::now_ms());
  EXPECT_EQ(phone_jobs.at(team).drop, (std::set<std::string>{dan_phone.id()}));
  sync_all({&laptop});
  EXPECT_FALSE(laptop.state().teams.log.recover.contains(team));
  EXPECT_EQ(members(laptop, team), before);
  EXPECT_EQ(lines_of(laptop, team).back(), "Restored after an unauthorised change");

  // The phone's own attempt, made before the laptop's commit reached it, loses the epoch: the
  // server refuses it (409) and the job is tried again a second later...
  phone_jobs.at(team).due = 0;
  EXPECT_TRUE(flows::run_due_recoveries(phone.state(), phone.client(), zc::now_ms()).empty());
  ASSERT_TRUE(phone_jobs.contains(team));
  EXPECT_EQ(phone_jobs.at(team).tries, 1);
  EXPECT_LE(phone_jobs.at(team).due, zc::now_ms() + flows::recovery_conflict_retry_ms);
  // ...but the laptop's commit arrives first and the completion test closes it.
  sync_all({&phone});
  EXPECT_FALSE(phone_jobs.contains(team));
  EXPECT_EQ(lines_of(phone, team).back(), "Restored after an unauthorised change");

  // Bob's devices were away all along; they take the add and its repair in one go, and close
  // the job they record without an attempt of their own.
  sync_all({&desk, &bob_phone, &carol_laptop, &dan_phone});
  for (Device* d : devices()) EXPECT_FALSE(d->state().teams.log.recover.contains(team)) << d->id();
  expect_agreement(devices(), team);
  EXPECT_EQ(members(bob_phone, team), before);
  EXPECT_FALSE(dan_phone.state().conversations.contains(team) &&
               dan_phone.state().conversations.at(team).active);
  // Each honest device reported the change once.
  for (Device* d : {&laptop, &phone, &desk, &bob_phone}) {
    const auto lines = lines_of(*d, team);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find("tried an unauthorised change") != std::string::npos;
                            }),
              1)
        << d->id();
  }
}

TEST_F(WorkspaceRun, AJoinIsServedByTheChannelsFirstDeviceOrByTheFallback) {
  // A public channel of Alice's two devices, registered in the log.
  zc::ConvDetails details;
  details.team = team;
  details.kind = zc::ConvKind::channel;
  auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {}, "general",
                                        details, std::nullopt);
  ASSERT_TRUE(started) << started.error().to_string();
  const std::string channel = started->id;
  append(laptop, op_of(zc::Op::Channel{channel, true, true, std::nullopt, std::nullopt}));
  sync_all();
  for (Device* d : {&laptop, &phone}) {
    auto& c = d->state().conversations.at(channel);
    c.kind = zc::ConvKind::channel;
    c.team = team;
    c.public_ = true;
  }
  ASSERT_EQ(members(phone, channel), members(laptop, channel));
  const auto join = [&](Device& from) {
    auto g = group_of(from, team);
    ASSERT_TRUE(g);
    const zc::Payload p{zc::payload::TeamJoin{zc::payload::version, channel, zc::now_ms()}};
    auto posted = zc::post_to_conversation(from.state(), from.client(), *g, p.serialize());
    ASSERT_TRUE(posted) << posted.error().to_string();
  };
  const auto in_channel = [&](Device& d, const std::string& who) {
    const auto& m = d.state().conversations.at(channel).members;
    return std::find(m.begin(), m.end(), who) != m.end();
  };

  // Bob asks while the laptop is there: the laptop adds him at once; the phone's fallback, when
  // it falls due, finds him in and sends nothing.
  join(desk);
  sync_all({&laptop});
  EXPECT_TRUE(in_channel(laptop, user(bob)));
  sync_all({&phone});
  ASSERT_EQ(phone.state().teams.jobs.size(), 1u);
  EXPECT_TRUE(zc::team::run_due_join_jobs(phone.state(), phone.client(), zc::now_ms() + 31'000).empty());
  EXPECT_TRUE(phone.state().teams.jobs.empty());
  EXPECT_TRUE(in_channel(phone, user(bob)));

  // Carol asks while the laptop is away: the phone's fallback adds her; the laptop, back, tries
  // on the old epoch, is refused, and on its retry finds her in.
  sync_all({&desk, &bob_phone});
  join(carol_laptop);
  sync_all({&phone});
  ASSERT_EQ(phone.state().teams.jobs.size(), 1u);
  auto served = zc::team::run_due_join_jobs(phone.state(), phone.client(), zc::now_ms() + 31'000);
  EXPECT_FALSE(served.empty());
  EXPECT_TRUE(in_channel(phone, user(carol)));
  sync_all({&laptop});
  EXPECT_TRUE(in_channel(laptop, user(carol)));
  EXPECT_TRUE(zc::team::run_due_join_jobs(laptop.state(), laptop.client(), zc::now_ms() + 31'000).empty());
  EXPECT_TRUE(laptop.state().teams.jobs.empty());
  sync_all();
  for (Device* d : devices()) {
    EXPECT_EQ(members(*d, channel), members(laptop, channel)) << d->id();
    EXPECT_TRUE(d->state().teams.jobs.empty()) << d->id();
  }
  EXPECT_EQ(members(laptop, channel).size(), 5u);
}

}  // namespace
}  // namespace messaging_test
