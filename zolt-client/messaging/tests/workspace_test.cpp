// Workspace payloads arriving through the workspace group: its signed log, with devices of two
// accounts against the test server.

#include <gtest/gtest.h>

#include <functional>

#include "harness.hpp"
#include "zolt_client/messaging/asks.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
using zc::ClientEvent;

// Alice's laptop made a workspace with Bob: its group carries the id its first log record names,
// and every other device joined it.
class Workspace : public TwoAccounts {
 protected:
  // An ASSERT that fails in the base SetUp returns from that function alone, so the check below
  // has to stop this one before it touches devices that may not exist.
  void SetUp() override {
    TwoAccounts::SetUp();
    if (HasFatalFailure()) return;
    const zc::State& s = laptop.state();
    auto key =
        zolt_proto::signing_key_from_bytes(crypto::ByteView(s.auth_secret.data(), s.auth_secret.size()));
    ASSERT_TRUE(key);
    // The id is computed from the laptop's id, its public key and this nonce. The tests that
    // append a Genesis pass the same nonce, so the record matches the id the group already
    // carries.
    nonce = zc::random_hex(16);
    team = zc::team_log::team_id_hex(laptop.id(), zolt_proto::public_key_b64(*key), nonce);
    // The id is hex text, while the group takes raw bytes. Decoding it here is what makes the
    // started conversation's id, compared below, come out equal to `team` again.
    const auto group_id = zolt_proto::hex_decode(team);
    ASSERT_TRUE(group_id);
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob)},
                                          "Acme", std::nullopt, crypto::ByteView(*group_id));
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_EQ(started->id, team);
    // The devices join by syncing. Without this round they would not hold the group, and `post`
    // from one of them would end in not_found.
    for (Device* d : others()) ASSERT_TRUE(sync(*d).errors.empty()) << d->id();
  }
  // Every device of the two accounts but the laptop, which does the creating and appending. The
  // phone is Alice's; the desk and the other phone are Bob's.
  std::vector<Device*> others() { return {&phone, &desk, &bob_phone}; }
  template <class V>
  void append(V value) {
    // The append goes through the laptop, so the other devices learn of the record at their next
    // sync. The helper returns void because ASSERT_TRUE needs a function that returns nothing.
    zc::Op op;
    op.value = std::move(value);
    auto appended = zc::team::log_flows::append(laptop.state(), laptop.client(), team, op);
    ASSERT_TRUE(appended) << appended.error().to_string();
  }
  // The payload is sent from the device's own copy of the group, and a device that does not hold
  // the conversation gets not_found. Nothing is handled on the receiving side until that device
  // syncs.
  std::expected<void, Error> post(Device& from, const std::string& conversation, const zc::Payload& p) {
    auto group = group_of(from, conversation);
    if (!group) return std::unexpected(Error::not_found());
    return zc::post_to_conversation(from.state(), from.client(), *group, p.serialize());
  }

  // `team` is the hex id used both as the key of the group's conversation and as the key of the
  // workspace's log, so the tests look up either with it.
  std::string nonce, team;
};

// Keeps the order and the number of events: one without a "kind" member gives an empty string
// instead of being left out, so comparing with a list also checks that nothing extra came.
std::vector<std::string> kinds(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_value().value("kind", ""));
  return out;
}

TEST_F(Workspace, ALogRecordPostedInTheGroupIsTakenByEveryOtherDevice) {
  append(zc::Op::Genesis{nonce, "Acme", ""});
  // A copy, not a reference, so each device below is compared with the chain as it stood right
  // after the append.
  const auto chain = laptop.state().teams.log.logs.at(team).chain;
  ASSERT_EQ(chain.size(), 1u);
  for (Device* d : others()) {
    Synced got = sync(*d);
    ASSERT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
    EXPECT_EQ(kinds(got.events), (std::vector<std::string>{"team", "settings"})) << d->id();
    EXPECT_EQ(d->state().teams.log.logs.at(team).chain, chain) << d->id();
    // Nothing in this test sets the kind by hand, unlike the tests below, so the expectation
    // covers what the devices do themselves.
    EXPECT_EQ(d->state().conversations.at(team).kind, zc::ConvKind::team) << d->id();
  }
}

// Bob asks in the workspace group to join Alice's public channel: the channel's first device
// that is in the workspace group adds him at once. A join asked on this account's other device
// waits here for the channel's Welcome.
TEST_F(Workspace, AJoinAskedInTheGroupIsCarriedOutByTheChannelsFirstDevice) {
  append(zc::Op::Genesis{nonce, "Acme", ""});
  zc::ConvDetails details;
  details.team = team;
  details.kind = zc::ConvKind::channel;
  // Started with no other accounts, so Bob's devices are outside the channel until the join is
  // carried out, while Alice's phone gets in by its own sync.
  auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {}, "general",
                                        details, std::nullopt);
  ASSERT_TRUE(started) << started.error().to_string();
  const std::string channel = started->id;
  // The laptop's copy of the channel is marked by hand as a public channel of this workspace. The
  // reference points into the conversation map, so the assignments change the state itself.
  auto& held = laptop.state().conversations.at(channel);
  held.kind = zc::ConvKind::channel;
  held.team = team;
  held.public_ = true;
  laptop.state().conversations.at(team).kind = zc::ConvKind::team;
  append(zc::Op::Channel{channel, true, true, std::nullopt, std::nullopt});
  // Everyone has to take in the channel's record before Bob asks; the sync also clears the queues,
  // so the laptop's next sync holds just the join.
  for (Device* d : others()) ASSERT_TRUE(sync(*d).errors.empty()) << d->id();

  const zc::Payload join{zc::payload::TeamJoin{zc::payload::version, channel, zc::now_ms()}};
  ASSERT_TRUE(post(desk, team, join));
  Synced added = sync(laptop);
  ASSERT_TRUE(added.errors.empty()) << added.errors.front();
  EXPECT_EQ(kinds(added.events), (std::vector<std::string>{"members", "team"}));
  // The member list names accounts, not devices, which is why one request from the desk brings in
  // both of Bob's devices in the loop below.
  EXPECT_EQ(laptop.state().conversations.at(channel).members,
            (std::vector<std::string>{user(alice), user(bob)}));
  for (Device* d : {&desk, &bob_phone}) {
    Synced got = sync(*d);
    ASSERT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
    EXPECT_TRUE(d->state().conversations.contains(channel)) << d->id();
  }
  // Asked again once he is in: nothing to do.
  ASSERT_TRUE(post(desk, team, join));
  // The same payload is handled a second time. An empty event list shows that Bob is neither added
  // again nor reported as a change.
  Synced again = sync(laptop);
  ASSERT_TRUE(again.errors.empty()) << again.errors.front();
  EXPECT_TRUE(again.events.empty()) << zc::events_json(again.events);

  // The phone asks for a channel this laptop does not hold yet.
  const std::string other(32, '7');
  // The id is 32 sevens, which matches no conversation here, and the time is a plain 5 so that it
  // can be recognised in the pending entry checked below.
  ASSERT_TRUE(post(phone, team, zc::Payload{zc::payload::TeamJoin{zc::payload::version, other, 5}}));
  Synced own = sync(laptop);
  ASSERT_TRUE(own.errors.empty()) << own.errors.front();
  EXPECT_EQ(own.events, (std::vector<ClientEvent>{{zc::event::Team{team}}}));
  // The sender is Alice's own phone, so there is nobody to add: the laptop stores the workspace
  // and the payload's time, {team, 5}, under the channel's id.
  EXPECT_EQ(laptop.state().teams.pending.at(other), (zc::records::Pending{team, 5}));
}

// Cy, outside the workspace, asks Alice in their direct conversation: Alice's first device in the
// workspace group forwards the request there and every member device keeps it; Bob's decision
// ends it, and Alice's first device in the direct conversation answers Cy there.
TEST_F(Workspace, AJoinRequestIsForwardedOnceAndItsDecisionAnsweredWhereItWasAsked) {
  const std::string cy_name = account("cy");
  Device cy = enroll(cy_name, "laptop");
  auto direct = zc::start_conversation(cy.state(), cy.client(), zc::Announcer{}, {user(alice)}, "",
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(direct) << direct.error().to_string();
  const std::string dm = direct->id;
  for (Device* d : {&laptop, &phone, &desk, &bob_phone}) {
    ASSERT_TRUE(sync(*d).errors.empty()) << d->id();
    // No Genesis is appended in this test, so the kind is set by hand. The check for `team` keeps
    // the loop valid for a device without the group.
    if (d->state().conversations.contains(team)) d->state().conversations.at(team).kind = zc::ConvKind::team;
  }
  // The payload below is posted directly, so Cy's own record of having asked is put in by hand.
  // The decision at the end is checked by this entry turning from pending to approved.
  cy.state().teams.asks.mine.push_back({team, "", dm, zc::JoinState::pending, 1});

  ASSERT_TRUE(post(cy, dm, zc::Payload{zc::payload::TeamAsk{zc::payload::version, team, "let me in", 7}}));
  // The laptop has to sync before the phone: its forward is then already waiting in the workspace
  // group when the phone takes its turn.
  Synced forwarded = sync(laptop);
  ASSERT_TRUE(forwarded.errors.empty()) << forwarded.errors.front();
  EXPECT_EQ(forwarded.events, (std::vector<ClientEvent>{{zc::event::Team{team}}}));
  // The relay maps workspace, then asking account, to the conversation where the request came in.
  // That is how the answer later finds its way back to Cy.
  EXPECT_EQ(laptop.state().teams.asks.relays.at(team).at(user(cy_name)), dm);
  // The phone records the relay but leaves the forward to the laptop, whose forward it takes in.
  Synced kept = sync(phone);
  ASSERT_TRUE(kept.errors.empty()) << kept.errors.front();
  // The phone handles two messages here, the request itself and the laptop's forward, yet reports
  // one event: recording a relay alone gives none, as the join request rows of the next test also
  // show.
  EXPECT_EQ(kept.events, (std::vector<ClientEvent>{{zc::event::Team{team}}}));
  EXPECT_EQ(phone.state().teams.asks.relays.at(team).at(user(cy_name)), dm);
  // Bob's desk gets the one forward.
  Synced on_desk = sync(desk);
  ASSERT_TRUE(on_desk.errors.empty()) << on_desk.errors.front();
  // The phone synced before the desk, so a second forward from it would already be waiting here
  // and would show up as another event.
  EXPECT_EQ(on_desk.events, (std::vector<ClientEvent>{{zc::event::Team{team}}}));
  for (Device* d : {&phone, &desk}) {
    const auto& request = d->state().teams.asks.pending.at(team).at(user(cy_name));
    EXPECT_EQ(request.note, "let me in") << d->id();
    // `via` names the account that forwarded the request, not the one asking, while the note and
    // the time 7 are carried over unchanged from Cy's payload.
    EXPECT_EQ(request.via, user(alice)) << d->id();
    EXPECT_EQ(request.ts, 7u) << d->id();
  }

  const zc::Payload done{zc::payload::TeamAskDone{zc::payload::version, user(cy_name), true, 9}};
  ASSERT_TRUE(post(desk, team, done));
  Synced decided = sync(laptop);
  ASSERT_TRUE(decided.errors.empty()) << decided.errors.front();
  EXPECT_EQ(decided.events, (std::vector<ClientEvent>{{zc::event::Team{team}}}));
  // The lookup is by workspace, so the whole entry must go once its last request is settled, not
  // just Cy's line inside it. The same holds for the relays.
  EXPECT_FALSE(laptop.state().teams.asks.pending.contains(team));
  EXPECT_FALSE(laptop.state().teams.asks.relays.contains(team));
  Synced phone_decided = sync(phone);
  ASSERT_TRUE(phone_decided.errors.empty()) << phone_decided.errors.front();
  EXPECT_EQ(phone_decided.events, (std::vector<ClientEvent>{{zc::event::Team{team}}}));

  Synced answered = sync(cy);
  ASSERT_TRUE(answered.errors.empty()) << answered.errors.front();
  // Both of Alice's devices had kept the relay and both have synced by now, so a single event
  // shows that one answer was sent.
  EXPECT_EQ(answered.events, (std::vector<ClientEvent>{{zc::event::Settings{dm}}}));
  EXPECT_EQ(cy.state().teams.asks.mine.front().state, zc::JoinState::approved);
}

// The join payloads' refusals, one defect a row beside the row that acts: a channel join (on the
// phone, which is not the channel's first device and so queues the fallback), a join request in
// a direct conversation (the phone records the relay and leaves the forward to the laptop) and a
// decision on a join request.
TEST_F(Workspace, JoinPayloadsAreRefusedForEachDefectAndActOtherwise) {
  append(zc::Op::Genesis{nonce, "Acme", ""});
  zc::ConvDetails details;
  details.team = team;
  details.kind = zc::ConvKind::channel;
  auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {}, "general",
                                        details, std::nullopt);
  ASSERT_TRUE(started) << started.error().to_string();
  const std::string channel = started->id;
  append(zc::Op::Channel{channel, true, true, std::nullopt, std::nullopt});
  const std::string cy_name = account("cy");
  const std::string cy_account = user(cy_name);
  Device cy = enroll(cy_name, "laptop");
  auto direct = zc::start_conversation(cy.state(), cy.client(), zc::Announcer{}, {user(alice)}, "",
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(direct) << direct.error().to_string();
  const std::string dm = direct->id;
  for (Device* d : {&laptop, &phone, &desk, &bob_phone}) {
    ASSERT_TRUE(sync(*d).errors.empty()) << d->id();
    d->state().conversations.at(team).kind = zc::ConvKind::team;
  }
  // Just Alice's two devices hold the channel, as it was started without other accounts. The rows
  // change these fields one at a time, so they must start out as a channel that may be joined.
  for (Device* d : {&laptop, &phone}) {
    auto& c = d->state().conversations.at(channel);
    c.kind = zc::ConvKind::channel;
    c.team = team;
    c.public_ = true;
  }
  ASSERT_TRUE(phone.state().conversations.contains(dm));
  cy.state().teams.asks.mine.push_back({team, "", dm, zc::JoinState::pending, 1});

  using zc::State;
  const zc::Payload join{zc::payload::TeamJoin{zc::payload::version, channel, zc::now_ms()}};
  auto ask = [&](std::string note) {
    return zc::Payload{zc::payload::TeamAsk{zc::payload::version, team, std::move(note), 7}};
  };
  const zc::Payload done{zc::payload::TeamAskDone{zc::payload::version, cy_account, true, 9}};
  // The trailing return type matters: without it the lambda would return a copy, and the rows'
  // changes to roles, bans, channels and settings would be lost. Changing the state directly
  // spares appending a record per row.
  auto rules = [&](State& s) -> zc::LogState& { return s.teams.log.logs.at(team).state; };
  auto pending_request = [&](State& s) {
    s.teams.asks.pending[team][cy_account] = zc::JoinRequest{cy_account, "let me in", user(alice), 7};
  };
  // Captured by reference and set again for each row, so `job_queued` reads the times of the
  // dispatch that has just run.
  std::uint64_t before = 0, after = 0;  // the clock around each dispatch
  // What each flow leaves when it acts.
  auto job_queued = [&](State& s) {
    const auto& jobs = s.teams.jobs;
    if (jobs.size() != 1) return false;
    // `due` is compared with itself because it is not known in advance; the two bounds below check
    // it. A dispatch at 1,000,000 ms must give a due time from 1,020,000 to 1,029,999.
    EXPECT_EQ(jobs[0], (zc::JoinJob{team, channel, user(bob), jobs[0].due, 0}));
    EXPECT_GE(jobs[0].due, before + 20'000);
    EXPECT_LE(jobs[0].due, after + 29'999);
    return true;
  };
  auto relay_kept = [&](State& s) {
    auto r = s.teams.asks.relays.find(team);
    return r != s.teams.asks.relays.end() && r->second.contains(cy_account);
  };
  auto request_gone = [&](State& s) { return !s.teams.asks.pending.contains(team); };
  auto answered = [&](State& s) {
    if (relay_kept(s)) return false;
    // The answer leaves after the item, as the round sends it.
    (void)zc::send_kept_asks(s, laptop.client());
    // This check acts as well as looks: it sends through the laptop's client and changes Cy's
    // state, which the loop does not restore. Cy's entry stays approved afterwards, so a second
    // row using it would no longer start from a pending request.
    Synced got = sync(cy);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    return got.events == std::vector<ClientEvent>{{zc::event::Settings{dm}}} &&
           cy.state().teams.asks.mine.front().state == zc::JoinState::approved;
  };

  struct Row {
    std::string name;
    Device* on;
    Device* from;
    std::string conversation;
    zc::Payload payload;
    // Runs on the receiving device's state after the copies are taken, so each defect lasts for
    // one row.
    std::function<void(State&)> change;
    std::vector<std::string> kinds;
    std::function<bool(State&)> acted;
    // The result `acted` must give. Refused rows use the same check as the acting row and expect
    // false, so the flow's trace must be absent.
    bool acts;
  };
  const auto none = [](State&) {};
  // clang-format off
  const std::vector<Row> rows = {
      {"channel join: public and registered", &phone, &desk, team, join, none, {}, job_queued, true},
      {"channel join: archived", &phone, &desk, team, join,
       [&](State& s) { s.conversations.at(channel).archived = true; }, {}, job_queued, false},
      {"channel join: private", &phone, &desk, team, join,
       [&](State& s) { s.conversations.at(channel).public_ = false; }, {}, job_queued, false},
      {"channel join: not registered in the log", &phone, &desk, team, join,
       [&](State& s) { rules(s).channels.erase(channel); }, {}, job_queued, false},
      {"channel join: a guest asks", &phone, &desk, team, join,
       [&](State& s) { rules(s).roles[user(bob)] = zc::TeamRole::guest; }, {}, job_queued, false},
      {"channel join: a banned account asks", &phone, &desk, team, join,
       [&](State& s) { rules(s).bans.insert(user(bob)); }, {}, job_queued, false},
      {"channel join: already in the channel", &phone, &desk, team, join,
       [&](State& s) { s.conversations.at(channel).members.push_back(user(bob)); }, {}, job_queued, false},
      {"join request: a short note", &phone, &cy, dm, ask("let me in"), none, {}, relay_kept, true},
      {"join request: a note of 500 characters", &phone, &cy, dm, ask(std::string(500, 'n')), none, {},
       relay_kept, true},
      {"join request: a note of 501 characters", &phone, &cy, dm, ask(std::string(501, 'n')), none, {},
       relay_kept, false},
      {"join request: a line break in the note", &phone, &cy, dm, ask("let\nme in"), none, {}, relay_kept,
       false},
      {"decision: by one who may invite", &phone, &laptop, team, done, pending_request, {"team"},
       request_gone, true},
      {"decision: by one who may not invite", &phone, &desk, team, done,
       [&](State& s) {
         // The request has to be there first; otherwise `request_gone` would be true whether or
         // not the decision was refused.
         pending_request(s);
         rules(s).settings.invite = zc::Allowed::admins;
       },
       {"alert", "settings"}, request_gone, false},
      // Still answered where it was asked: the laptop is Alice's first device there.
      {"decision: no pending request", &laptop, &phone, team, done,
       [&](State& s) { s.teams.asks.relays[team][cy_account] = dm; }, {}, answered, true},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    State& s = row.on->state();
    // Copied before the row's change and put back at the end. Just these two members are restored,
    // so a row that alters other state would leak into the rows after it.
    const auto conversations = s.conversations;
    const auto teams = s.teams;
    row.change(s);
    auto group = group_of(*row.on, row.conversation);
    ASSERT_TRUE(group);
    before = zc::now_ms();
    // The payload is handed over directly with the sender's device id instead of being posted, so
    // nothing waits on the server and one row means one message.
    auto got = zc::dispatch_message(row.from->id(), s, row.on->client(), row.conversation, *group,
                                    row.payload.serialize());
    after = zc::now_ms();
    // A refusal is not an error: dispatch still succeeds, and it shows in the event kinds and in
    // what the state holds.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(kinds(*got), row.kinds) << zc::events_json(*got);
    EXPECT_EQ(row.acted(s), row.acts);
    s.conversations = conversations;
    s.teams = teams;
  }
}

// Each workspace payload from Bob in the workspace group reaches its operation on the laptop;
// a member profile that does not read is dropped without an error.
TEST_F(Workspace, EachWorkspaceVariantReachesItsOperation) {
  laptop.state().conversations.at(team).kind = zc::ConvKind::team;
  auto group = group_of(laptop, team);
  ASSERT_TRUE(group);
  const std::uint64_t ts = zc::now_ms();
  zc::payload::Meta meta;
  meta.title = "Acme and friends";
  meta.ts = ts;
  // The title is both filled in and named in `set`; the new title is checked after the loop.
  meta.set = {"title"};
  zc::payload::TeamDir dir;
  dir.ts = ts;
  dir.added = {"dora@zolt.test"};
  struct Case {
    zc::Payload payload;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {zc::Payload{zc::payload::Presence{zc::payload::version, zc::Presence::away, ts}}, {"team"}},
      {zc::Payload{
           zc::payload::TeamProfile{zc::payload::version, nlohmann::json{{"display_name", "Bob B."}}, ts}},
       {"team"}},
      {zc::Payload{zc::payload::TeamProfile{zc::payload::version, nlohmann::json::array({1}), ts}}, {}},
      {zc::Payload{meta}, {"conversation"}},
      {zc::Payload{dir}, {"team"}},
  };
  // The cases share one state and nothing is put back between them, so the checks after the loop
  // see what the title and presence cases left behind.
  for (const auto& c : cases) {
    auto got =
        zc::dispatch_message(desk.id(), laptop.state(), laptop.client(), team, *group, c.payload.serialize());
    ASSERT_TRUE(got) << c.payload.tag() << ": " << got.error().to_string();
    // The profile holding the array [1] instead of an object is the case with no kinds: dispatch
    // succeeds and returns an empty list.
    EXPECT_EQ(kinds(*got), c.kinds) << c.payload.tag() << ": " << zc::events_json(*got);
  }
  EXPECT_EQ(laptop.state().conversations.at(team).title, "Acme and friends");
  EXPECT_EQ(laptop.state().teams.people.presence.at(team).at(user(bob)).v, zc::Presence::away);
}

}  // namespace
}  // namespace messaging_test
