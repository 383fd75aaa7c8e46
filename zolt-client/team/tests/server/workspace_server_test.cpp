// Workspace operations, channel jobs, removals and recovery with the real MLS engine: devices of
// several accounts against the test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "../../../tests/integration/support.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/conversation_members.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_client/team/prefs_sync.hpp"
#include "zolt_client/team/recovery.hpp"
#include "zolt_client/team/sync_steps.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace {

namespace zc = zolt_client;
namespace team = zolt_client::team;
namespace tl = zolt_client::team_log;
namespace flows = zolt_client::team::log_flows;
using integration::Device;

template <class T>
zc::Op op_of(T v) {
  zc::Op op;
  op.value = std::move(v);
  return op;
}

std::string error_text(const std::expected<void, zc::Error>& r) {
  return r ? "" : r.error().to_string();
}
// An invitation's failure; one that waits for the server's answer says so.
std::string error_text(const std::expected<std::optional<std::string>, zc::Error>& r) {
  if (!r) return r.error().to_string();
  return r->value_or("");
}

std::vector<std::string> kinds(const std::vector<zc::ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_value().value("kind", ""));
  return out;
}

// What a drain took: the Welcomes joined and the application texts read, in order.
struct Took {
  int welcomes = 0;
  std::vector<std::string> texts;
};

// Joins the Welcomes waiting for the device and applies the commits of its groups; the
// application messages are read into `took` when given.
void drain(Device& d, Took* took = nullptr) {
  auto items = integration::take_inbox(d);
  ASSERT_TRUE(items) << items.error().to_string();
  zc::State& state = d.state();
  for (const auto& item : *items) {
    auto bytes = zolt_proto::b64_decode(item.payload).value();
    auto kind = zolt_core::group_id_of(bytes);
    if (std::holds_alternative<zolt_core::MessageKind::Welcome>(kind.value)) {
      auto joined = state.mls->join(bytes);
      ASSERT_TRUE(joined) << joined.error().text;
      const std::string id = zolt_proto::hex_encode((*joined)->group_id());
      auto& conv = state.conversations[id];
      conv.id = id;
      conv.active = true;
      state.refresh_members(id, **joined);
      if (took) ++took->welcomes;
      continue;
    }
    if (const auto* g = std::get_if<zolt_core::MessageKind::Group>(&kind.value))
      if (auto group = state.mls->conversation(g->group_id)) {
        auto processed = (*group)->process(bytes);
        if (took && processed && processed->kind == zc::MlsProcessed::Kind::application)
          took->texts.emplace_back(processed->plaintext.begin(), processed->plaintext.end());
        const std::string id = zolt_proto::hex_encode(g->group_id);
        if (state.conversations.contains(id)) state.refresh_members(id, **group);
      }
  }
}

// Alice (owner, on a laptop) with Bob (desk) in a governed workspace; Carol on a phone and a
// tablet outside it.
class WorkspaceServer : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    alice = integration::enroll_or_fail(*server, server->new_account("alice"), "laptop", 4);
    bob = integration::enroll_or_fail(*server, server->new_account("bob"), "desk", 4);
    const std::string carol_name = server->new_account("carol");
    carol_phone = integration::enroll_or_fail(*server, carol_name, "phone", 4);
    carol_tablet = integration::enroll_or_fail(*server, carol_name, "tablet", 4);
    if (HasFatalFailure()) return;
    carol = carol_phone.state().my_user_id();
    team = make_workspace(alice, {account(bob)});
    if (HasFatalFailure()) return;
    drain(bob);
    mirror(team);
  }
  static std::string account(const Device& d) { return d.state().my_user_id(); }

  std::string make_workspace(Device& owner, const std::vector<std::string>& accounts) {
    zc::State& st = owner.state();
    auto key =
        zolt_proto::signing_key_from_bytes(crypto::ByteView(st.auth_secret.data(), st.auth_secret.size()));
    EXPECT_TRUE(key);
    const std::string nonce = zc::random_hex(16);
    const std::string id = tl::team_id_hex(st.device_id, zolt_proto::public_key_b64(*key), nonce);
    const auto gid = zolt_proto::hex_decode(id).value();
    zc::ConvDetails details;
    details.kind = zc::ConvKind::team;
    auto started = zc::start_conversation(st, owner.client(), team::announcer(owner.client()), accounts,
                                          "Acme", details, crypto::ByteView(gid));
    EXPECT_TRUE(started) << started.error().to_string();
    st.conversations[id].kind = zc::ConvKind::team;
    auto made = flows::append(st, owner.client(), id, op_of(zc::Op::Genesis{nonce, "Acme", ""}));
    EXPECT_TRUE(made) << made.error().to_string();
    EXPECT_NE(zolt_client::state::state_of(st, id), nullptr);
    return id;
  }
  // Bob's record of a conversation Alice made, as the meta and the log would bring it.
  void mirror(const std::string& id) {
    auto& mine = alice.state().conversations.at(id);
    auto& his = bob.state().conversations[id];
    his.kind = mine.kind;
    his.team = mine.team;
    his.public_ = mine.public_;
    his.title = mine.title;
    if (auto log = alice.state().teams.log.logs.find(id); log != alice.state().teams.log.logs.end())
      bob.state().teams.log.logs[id] = log->second;
  }
  std::vector<std::string> group_members(Device& d, const std::string& id) {
    auto g = zc::load_group(d.state(), id);
    EXPECT_TRUE(g);
    return g ? (*g)->members() : std::vector<std::string>{};
  }
  std::vector<std::string> lines(Device& d, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : d.state().messages.list(id))
      if (m.system) out.push_back(*m.system);
    return out;
  }
  std::string new_channel(bool public_, std::vector<std::string> accounts, bool default_ = false) {
    auto id = team::create_channel(alice.handle, {}, team, "general", std::string("talk"), public_, accounts,
                                   default_);
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? id->id : std::string();
  }

  // After an add whose commit answer was lost and the resend: each newcomer joined from one
  // Welcome, and a post of Alice's afterwards reaches them and the members before them.
  void expect_joined(const std::string& id, const std::vector<Device*>& newcomers,
                     const std::vector<Device*>& members) {
    for (Device* d : members) drain(*d);
    for (Device* d : newcomers) {
      Took took;
      drain(*d, &took);
      EXPECT_EQ(took.welcomes, 1) << d->id();
      EXPECT_TRUE(d->state().conversations.contains(id)) << d->id();
    }
    auto group = zc::load_group(alice.state(), id);
    ASSERT_TRUE(group) << group.error().to_string();
    const std::string text = "after the add";
    ASSERT_EQ(
        error_text(zc::post_to_conversation(alice.state(), alice.client(), **group, crypto::view(text))), "");
    std::vector<Device*> everyone = members;
    everyone.insert(everyone.end(), newcomers.begin(), newcomers.end());
    for (Device* d : everyone) {
      Took took;
      drain(*d, &took);
      EXPECT_EQ(took.texts, std::vector<std::string>{text}) << d->id();
      EXPECT_EQ(took.welcomes, 0) << d->id();
    }
  }

  Device alice, bob, carol_phone, carol_tablet;
  std::string carol, team;
};

TEST_F(WorkspaceServer, ChannelsInvitesAndDefaults) {
  // Channel creation checks accounts before anything is made, then registers the channel.
  auto outside = team::create_channel(alice.handle, {}, team, "x", std::nullopt, true, {carol}, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(), carol + " is not in this workspace; invite them first");
  const std::size_t before = alice.state().conversations.size();
  const std::string general = new_channel(true, {account(bob)}, true);
  EXPECT_EQ(alice.state().conversations.size(), before + 1);
  const auto& ch = alice.state().conversations.at(general);
  EXPECT_EQ(ch.kind, zc::ConvKind::channel);
  EXPECT_EQ(ch.team, team);
  EXPECT_EQ(ch.topic, "talk");
  EXPECT_TRUE(zolt_client::state::state_of(alice.state(), team)->channels.contains(general));
  const auto& dir = alice.state().conversations.at(team).team_dir;
  ASSERT_TRUE(dir.contains(general));
  EXPECT_TRUE(dir.at(general).default_);
  EXPECT_EQ(dir.at(general).members, 2u);

  const std::string other(32, 'b');
  ASSERT_EQ(error_text(team::authorize_and_append(
                alice.handle, team, op_of(zc::Op::Channel{other, true, true, std::nullopt, std::nullopt}))),
            "");
  auto settings = team::settings_snapshot(alice.handle, team).value();
  settings.default_channels = {general, general, other, general};
  ASSERT_EQ(error_text(team::update_settings(alice.handle, team, settings)), "");
  EXPECT_EQ(zolt_client::state::state_of(alice.state(), team)->settings.default_channels,
            (std::vector<std::string>{general, other, general}))
      << "only adjacent repeats go";

  // Inviting Carol adds both her devices to the workspace group and to the default channel.
  EXPECT_EQ(
      error_text(team::invite(alice.handle, team, {account(alice), account(bob)}, zc::TeamRole::member)),
      "they are all in this workspace already");
  EXPECT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::owner)),
            "invite as admin, then transfer ownership");
  const std::size_t chain =
      zolt_client::state::state_of(alice.state(), team) ? alice.state().teams.log.logs[team].chain.size() : 0;
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {" Carol" + carol.substr(5)}, zc::TeamRole::member)),
            "");
  EXPECT_EQ(alice.state().teams.log.logs[team].chain.size(), chain) << "a member needs no role change";
  for (const auto& id : {team, general}) {
    auto members = group_members(alice, id);
    EXPECT_EQ(std::count_if(members.begin(), members.end(),
                            [&](const std::string& m) { return zc::user_id_or_empty(m) == carol; }),
              2)
        << id;
  }
  EXPECT_EQ(lines(alice, team).back(), "You added " + carol);
  EXPECT_TRUE(std::binary_search(alice.state().conversations[team].members.begin(),
                                 alice.state().conversations[team].members.end(), carol));

  // Adding again sends nothing; a malformed id is not found before any claim.
  auto again = team::add_to_channels(alice.state(), alice.client(), team, {carol});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, 0u);
  auto odd = team::add_to_channels(alice.state(), alice.client(), team.substr(1), {carol});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), zc::Error::Kind::NotFound);

  // A guest goes into the workspace group only, with its role in the log; someone without
  // devices adds nobody.
  const std::string dave = server->new_account("dave") + "@zolt.test";
  const std::string gina_name = server->new_account("gina");
  Device gina = integration::enroll_or_fail(*server, gina_name, "phone", 2);
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {account(gina)}, zc::TeamRole::guest)), "");
  EXPECT_EQ(tl::role_of(*zolt_client::state::state_of(alice.state(), team), account(gina)),
            zc::TeamRole::guest);
  auto in_general = group_members(alice, general);
  EXPECT_FALSE(std::any_of(in_general.begin(), in_general.end(),
                           [&](const std::string& m) { return m == gina.id(); }));
  EXPECT_EQ(error_text(team::invite(alice.handle, team, {dave}, zc::TeamRole::member)),
            "nobody new to add (not on ZOLT yet, or out of keys)");

  // Checks against the log: a member may not change roles, not even by re-inviting a former
  // guest as a member; a legacy workspace takes no change.
  const std::string former = server->new_account("former") + "@zolt.test";
  ASSERT_EQ(error_text(team::authorize_and_append(alice.handle, team,
                                                  op_of(zc::Op::Role{former, zc::TeamRole::guest}))),
            "");
  drain(bob);
  mirror(team);
  const std::size_t held = bob.state().teams.log.logs[team].recs.size();
  EXPECT_EQ(error_text(team::invite(bob.handle, team, {former}, zc::TeamRole::member)),
            "security: you may not give that role");
  EXPECT_EQ(bob.state().teams.log.logs[team].recs.size(), held) << "nothing appended";
  EXPECT_EQ(
      error_text(
          team::authorize_and_append(bob.handle, team, op_of(zc::Op::Role{carol, zc::TeamRole::admin}))),
      "security: not allowed: " + tl::validate(*zolt_client::state::state_of(bob.state(), team), account(bob),
                                               op_of(zc::Op::Role{carol, zc::TeamRole::admin}))
                                      .value_or("?"));
  bob.state().teams.log.logs.erase(team);
  EXPECT_EQ(error_text(team::authorize_and_append(bob.handle, team, op_of(zc::Op::Ban{carol, true}))),
            "this workspace was made before roles were enforced");
  EXPECT_EQ(team::settings_snapshot(bob.handle, team), std::nullopt);
}

// A change whose send the server refuses stays in the log, and on disk too, marked as not sent: a
// restart still holds it, and posting it again once the server takes posts clears the mark.
TEST_F(WorkspaceServer, AChangeWhoseSendIsRefusedIsKeptOnDisk) {
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 1}});
  EXPECT_EQ(error_text(team::authorize_and_append(alice.handle, team,
                                                  op_of(zc::Op::Role{carol, zc::TeamRole::guest}))),
            "");
  server->clear_faults();
  EXPECT_EQ(tl::role_of(*zolt_client::state::state_of(alice.state(), team), carol), zc::TeamRole::guest);
  ASSERT_EQ(flows::unsent(alice.state(), team).size(), 1u);
  auto restarted = integration::reopen(alice);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(tl::role_of(*zolt_client::state::state_of(restarted->state(), team), carol), zc::TeamRole::guest);
  ASSERT_EQ(flows::unsent(restarted->state(), team), flows::unsent(alice.state(), team));
  ASSERT_EQ(error_text(flows::post_unsent(restarted->state(), restarted->client(), team)), "");
  EXPECT_TRUE(flows::unsent(restarted->state(), team).empty());
  // bob gets the record in the workspace group.
  Took took;
  drain(bob, &took);
  ASSERT_EQ(took.texts.size(), 1u);
  EXPECT_NE(took.texts[0].find("\"team_log\""), std::string::npos) << took.texts[0];
}

TEST_F(WorkspaceServer, JoinRequestsAreServedOnce) {
  const std::string open = new_channel(true, {});
  std::vector<std::string> members = alice.state().conversations.at(open).members;
  ASSERT_EQ(members, std::vector<std::string>{account(alice)});

  // A conflict is retried a second later, up to five times; the sixth failure is dropped.
  server->fault({{"path", "/v1/send"}, {"status", 409}, {"count", 1}});
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, open, account(bob), 4).empty());
  ASSERT_EQ(alice.state().teams.jobs.size(), 1u);
  EXPECT_EQ(alice.state().teams.jobs[0].tries, 5);
  EXPECT_GT(alice.state().teams.jobs[0].due, zc::now_ms());
  alice.state().teams.jobs.clear();
  server->fault({{"path", "/v1/send"}, {"status", 409}, {"count", 1}});
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, open, account(bob), 5).empty());
  EXPECT_TRUE(alice.state().teams.jobs.empty());

  // Served: the members event comes before the team event; a second run finds Bob there.
  team::add_join_job(alice.state(), zc::JoinJob{team, open, account(bob), 0, 0});
  auto events = team::run_due_join_jobs(alice.state(), alice.client(), zc::now_ms());
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"members", "team"}));
  EXPECT_TRUE(alice.state().teams.jobs.empty());
  EXPECT_EQ(alice.state().conversations.at(open).members,
            (std::vector<std::string>{account(alice), account(bob)}));
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, open, account(bob), 0).empty());

  // Not served: someone outside the workspace, a private or archived channel.
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, open, carol, 0).empty());
  const std::string closed = new_channel(false, {});
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, closed, account(bob), 0).empty());
  alice.state().conversations.at(open).archived = true;
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, open, account(bob), 0).empty());
  EXPECT_EQ(group_members(alice, closed).size(), 1u);
}

// The commit that serves a join request is taken but its answer is lost: the request fails, and
// the next round's resend merges the commit and sends its Welcome to both of Carol's devices.
TEST_F(WorkspaceServer, AJoinWhoseCommitAnswerIsLostWelcomesAfterTheResend) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  const std::string open = new_channel(true, {account(bob)});
  for (Device* d : {&bob, &carol_phone, &carol_tablet}) drain(*d);

  server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
  EXPECT_TRUE(team::run_join_jobs(alice.state(), alice.client(), team, open, carol, 0).empty());
  server->clear_faults();
  EXPECT_TRUE(zc::has_unsent_handshakes(alice.state(), open));
  EXPECT_EQ(group_members(alice, open).size(), 2u) << "the commit waits for its resend";

  zc::resend_all_handshakes(alice.state(), alice.client());
  zc::resend_all_handshakes(alice.state(), alice.client());
  EXPECT_FALSE(zc::has_unsent_handshakes(alice.state(), open));
  const auto& stored = alice.state().conversations.at(open).members;
  EXPECT_TRUE(std::find(stored.begin(), stored.end(), carol) != stored.end());
  expect_joined(open, {&carol_phone, &carol_tablet}, {&bob});
}

TEST_F(WorkspaceServer, RemovingPeople) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  const std::string me = account(alice);
  struct Case {
    std::vector<std::string> accounts;
    std::string error;
  } refused[] = {
      {{}, "name at least one member to remove"},
      {{carol, me}, "to remove yourself, leave the conversation"},
      {{"  nobody  "}, "nobody is not user@home"},
      {{"zed@zolt.test"}, "none of them is in this conversation"},
  };
  const auto before = group_members(alice, team);
  for (const auto& c : refused)
    EXPECT_EQ(
        error_text(zc::team::workspace_mode::remove_members(alice.state(), alice.client(), team, c.accounts)),
        c.error)
        << ::testing::PrintToString(c.accounts);
  EXPECT_EQ(group_members(alice, team), before);

  // A refused send changes nothing, and a later call can try again.
  server->fault({{"path", "/v1/send"}, {"status", 403}, {"count", 1}});
  EXPECT_NE(
      error_text(zc::team::workspace_mode::remove_members(alice.state(), alice.client(), team, {carol})), "");
  EXPECT_EQ(group_members(alice, team), before);

  // A member may not remove the owner; the owner removes both of Carol's devices in one commit.
  drain(bob);
  mirror(team);
  EXPECT_EQ(error_text(team::remove_people(bob.handle, team, {me})),
            "security: you may not remove " + me + " (admins remove people below their own role)");
  ASSERT_EQ(error_text(
                team::remove_people(alice.handle, team, {"CAROL" + carol.substr(5), carol, "zed@zolt.test"})),
            "");
  for (const auto& m : group_members(alice, team)) EXPECT_NE(zc::user_id_or_empty(m), carol);
  EXPECT_EQ(lines(alice, team).back(), "You removed " + carol);
  EXPECT_EQ(alice.state().conversations.at(team).members, (std::vector<std::string>{me, account(bob)}));
  const auto& trail = alice.state().teams.log.audit[team];
  EXPECT_TRUE(std::any_of(trail.begin(), trail.end(), [&](const zc::AuditEntry& e) {
    return e.action == "member_removed" && e.detail == "removed " + carol;
  }));
}

// A ban holds the workspace group's turn from its record's post to the removal it owes: the round
// that runs while the record's post is held up makes neither the post nor the removal itself, so
// the ban's own removal still finds the account there.
TEST_F(WorkspaceServer, ABanKeepsItsRemovalFromTheRoundsOwn) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  drain(bob);
  server->fault({{"path", "/v1/send"}, {"action", "delay"}, {"delay_ms", 3000}, {"count", 1}});
  std::expected<std::optional<std::string>, zc::Error> banned;
  std::thread banning([&] { banned = team::ban(alice.handle, team, carol, true); });
  // Once the server holds the ban's record, the round's steps run.
  bool held = false;
  for (int i = 0; i < 800 && !held; ++i) {
    auto faults = server->admin("GET", "/faults");
    held = faults && (*faults)["faults"].empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(held);
  team::log_flows::resend_unsent(alice.handle);
  {
    std::lock_guard lock(alice.handle.state->lock);
    zc::ReleaseAtNetwork release(alice.state());
    std::vector<zc::ClientEvent> events;
    team::log_flows::sync_step(alice.state(), alice.client(), events);
  }
  banning.join();
  EXPECT_EQ(error_text(banned), "");
  for (const auto& m : group_members(alice, team)) EXPECT_NE(zc::user_id_or_empty(m), carol);
  EXPECT_EQ(team::owed_removals(alice.state(), team), 0u);
  EXPECT_EQ(lines(alice, team).back(), "You removed " + carol);
  drain(bob);
  for (const auto& m : group_members(bob, team)) EXPECT_NE(zc::user_id_or_empty(m), carol);
}

// A record signed by `d` on the head of Alice's log of the workspace.
zc::SignedRecord signed_by(Device& d, const zc::TeamLog& log, const std::string& team, const zc::Op& op) {
  zc::State& st = d.state();
  auto made =
      tl::make_record(&log, team, st.device_id, st.attestation,
                      crypto::ByteView(st.auth_secret.data(), st.auth_secret.size()), op, zc::now_ms());
  EXPECT_TRUE(made) << made.error().to_string();
  return made ? made->rec : zc::SignedRecord{};
}

// An admin who is removed keeps what she did while she was one, and nothing more: the log holds
// her as a guest, so a change she signs afterwards and a member relays is refused; a change of
// someone who never was in the workspace is not even taken.
TEST_F(WorkspaceServer, RemovedPeopleAndOutsidersChangeNothing) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  ASSERT_EQ(error_text(team::authorize_and_append(alice.handle, team,
                                                  op_of(zc::Op::Role{carol, zc::TeamRole::admin}))),
            "");
  zc::TeamLog& log = alice.state().teams.log.logs.at(team);
  auto relay = [&](const zc::SignedRecord& rec) {
    auto events = flows::receive({alice.state(), team, std::string(account(bob)) + "/phone", account(bob)},
                                 alice.client(), {rec.to_value()}, false);
    EXPECT_TRUE(events) << events.error().to_string();
    return events ? kinds(*events) : std::vector<std::string>{};
  };
  // While an admin, Carol renames the workspace.
  relay(signed_by(carol_phone, log, team, op_of(zc::Op::Set{std::string("Carol's"), std::nullopt, {}})));
  ASSERT_EQ(log.state.name, "Carol's");

  ASSERT_EQ(error_text(team::remove_people(alice.handle, team, {carol})), "");
  EXPECT_EQ(tl::role_of(log.state, carol), zc::TeamRole::guest);
  const std::vector<std::string> chain = log.chain;
  const auto alert =
      relay(signed_by(carol_phone, log, team, op_of(zc::Op::Set{std::string("Hijacked"), {}, {}})));
  EXPECT_EQ(alert, (std::vector<std::string>{"alert", "settings"}));
  EXPECT_EQ(lines(alice, team).back(),
            carol + " tried an unauthorised change: a workspace settings change (admins only)");
  EXPECT_EQ(log.chain, chain);
  EXPECT_EQ(log.state.name, "Carol's");

  // Someone never in the workspace, with a device of her own home.
  Device dave = integration::enroll_or_fail(*server, server->new_account("dave"), "laptop", 2);
  const zc::SignedRecord outside =
      signed_by(dave, log, team, op_of(zc::Op::Channel{std::string(32, 'c'), true, true, {}, {}}));
  const std::size_t held = log.recs.size();
  EXPECT_TRUE(relay(outside).empty());
  EXPECT_EQ(log.recs.size(), held);
  EXPECT_FALSE(log.state.channels.contains(std::string(32, 'c')));

  // What Carol did as an admin stays when the log is folded again from its records.
  tl::refold_full(log);
  EXPECT_EQ(log.chain, chain);
  EXPECT_EQ(log.state.name, "Carol's");
}

// Carol, an admin, left the workspace; the log still names her an admin. A member who may invite
// may not bring her back as one: the role is checked on every invitation, not only when it changes.
TEST_F(WorkspaceServer, AFormerAdminComesBackAsAnAdminOnlyFromSomeoneWhoMayGiveIt) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  ASSERT_EQ(error_text(team::authorize_and_append(alice.handle, team,
                                                  op_of(zc::Op::Role{carol, zc::TeamRole::admin}))),
            "");
  ASSERT_EQ(
      error_text(zc::team::workspace_mode::remove_members(alice.state(), alice.client(), team, {carol})), "");
  drain(bob);
  mirror(team);
  ASSERT_EQ(tl::role_of(*zolt_client::state::state_of(bob.state(), team), carol), zc::TeamRole::admin);
  const auto members = group_members(bob, team);
  EXPECT_EQ(error_text(team::invite(bob.handle, team, {carol}, zc::TeamRole::admin)),
            "security: you may not give that role");
  EXPECT_EQ(group_members(bob, team), members) << "nobody added";
  // The owner may.
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::admin)), "");
}

TEST_F(WorkspaceServer, RecoveryUndoesAnUnauthorisedChange) {
  // Bob left out and Carol's devices slipped in, as if by someone without the right.
  ASSERT_TRUE(team::add_to_channels(alice.state(), alice.client(), team, {carol}));
  ASSERT_EQ(error_text(zc::team::workspace_mode::remove_members(alice.state(), alice.client(), team,
                                                                {account(bob)})),
            "");
  auto& jobs = alice.state().teams.log.recover;
  auto job = [&] {
    zc::Recover r;
    r.re_add = {account(bob)};
    r.drop = {carol_phone.id(), carol_tablet.id()};
    r.offender = "mallory@zolt.test";
    return r;
  };

  // Not due: the completion test leaves it; a conflict counts and retries a second later.
  jobs[team] = job();
  jobs[team].due = zc::now_ms() + 60000;
  {
    auto g = zc::load_group(alice.state(), team).value();
    EXPECT_TRUE(flows::undo(alice.state(), alice.client(), team, team, *g).empty());
  }
  EXPECT_EQ(jobs[team].tries, 0);
  server->fault({{"path", "/v1/send"}, {"status", 409}, {"count", 1}});
  EXPECT_TRUE(flows::recover_step(alice.state(), alice.client(), team).empty());
  ASSERT_TRUE(jobs.contains(team));
  EXPECT_EQ(jobs[team].tries, 1);
  EXPECT_LE(jobs[team].due, zc::now_ms() + 1000);

  // Repaired in one attempt: Carol's devices out, Bob back, the job closed with a line.
  jobs[team].due = 0;
  auto events = flows::run_due_recoveries(alice.state(), alice.client(), zc::now_ms());
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"members", "settings"}));
  EXPECT_FALSE(jobs.contains(team));
  const auto members = group_members(alice, team);
  EXPECT_TRUE(std::none_of(members.begin(), members.end(),
                           [&](const std::string& m) { return zc::user_id_or_empty(m) == carol; }));
  EXPECT_TRUE(std::find(members.begin(), members.end(), bob.id()) != members.end());
  EXPECT_EQ(lines(alice, team).back(), "Restored after an unauthorised change");
  EXPECT_EQ(alice.state().teams.log.audit[team].back().detail, "undid mallory@zolt.test's change");
  EXPECT_EQ(alice.state().teams.log.audit[team].back().action, "recovered");

  // A job the group already satisfies is closed by the completion test, without an attempt.
  jobs[team] = job();
  jobs[team].due = zc::now_ms() + 60000;
  {
    auto g = zc::load_group(alice.state(), team).value();
    EXPECT_EQ(kinds(flows::undo(alice.state(), alice.client(), team, team, *g)),
              std::vector<std::string>{"settings"});
  }
  EXPECT_FALSE(jobs.contains(team));

  // Nobody to re-add has a key package: the attempt ends unfinished and counts; the ninth
  // counted attempt gives the job up silently.
  jobs[team] = job();
  jobs[team].re_add = {server->new_account("dave") + "@zolt.test"};
  jobs[team].tries = 7;
  EXPECT_EQ(kinds(flows::recover_step(alice.state(), alice.client(), team)),
            std::vector<std::string>{"members"});
  ASSERT_TRUE(jobs.contains(team));
  EXPECT_EQ(jobs[team].tries, 8);
  EXPECT_GE(jobs[team].due, zc::now_ms() + 14000);
  const auto lines_before = lines(alice, team).size();
  EXPECT_EQ(kinds(flows::recover_step(alice.state(), alice.client(), team)),
            std::vector<std::string>{"members"});
  EXPECT_FALSE(jobs.contains(team));
  EXPECT_EQ(lines(alice, team).size(), lines_before);

  // A job whose conversation id is no group is deleted.
  jobs["abc"] = job();
  EXPECT_TRUE(flows::recover_step(alice.state(), alice.client(), "abc").empty());
  EXPECT_FALSE(jobs.contains("abc"));
}

// A member without the right takes one of Carol's two devices out of the workspace group: Carol
// is still a member through her other device, yet the job waits until the removed device itself
// is back, and the owner's repair brings it back.
TEST_F(WorkspaceServer, RecoveryBringsBackARemovedDeviceOfAnAccountThatKeptAnother) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  drain(bob);
  mirror(team);
  {
    zc::State& st = bob.state();
    auto g = zc::load_group(st, team).value();
    auto commit = g->remove_members({carol_tablet.id()});
    ASSERT_TRUE(commit) << commit.error().text;
    ASSERT_EQ(error_text(zc::send_handshake(st, bob.client(), *g, zc::recipients(st, *g), *commit)), "");
  }

  // Alice, the owner, repairs at once; her first attempt is refused.
  server->fault({{"path", "/v1/send"}, {"status", 403}, {"count", 1}});
  auto items = integration::take_inbox(alice);
  ASSERT_TRUE(items) << items.error().to_string();
  for (const auto& item : *items) {
    auto bytes = zolt_proto::b64_decode(item.payload).value();
    auto got = zc::findings::process_group_message(alice.state(), alice.client(), team, bytes);
    ASSERT_TRUE(got) << got.error().to_string();
  }
  auto& jobs = alice.state().teams.log.recover;
  ASSERT_TRUE(jobs.contains(team)) << "Carol's account is present, her removed device is not";
  EXPECT_TRUE(jobs[team].re_add.contains(carol_tablet.id()));
  EXPECT_EQ(jobs[team].offender, account(bob));
  EXPECT_EQ(jobs[team].tries, 1);
  auto before = group_members(alice, team);
  EXPECT_EQ(std::find(before.begin(), before.end(), carol_tablet.id()), before.end());
  {
    // Not due yet: the completion test leaves the job as it is.
    auto g = zc::load_group(alice.state(), team).value();
    EXPECT_TRUE(flows::undo(alice.state(), alice.client(), team, team, *g).empty());
    EXPECT_TRUE(jobs.contains(team));
  }

  jobs[team].due = 0;
  auto events = flows::run_due_recoveries(alice.state(), alice.client(), zc::now_ms());
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"members", "settings"}));
  EXPECT_FALSE(jobs.contains(team));
  const auto after = group_members(alice, team);
  EXPECT_NE(std::find(after.begin(), after.end(), carol_tablet.id()), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), carol_phone.id()), after.end());
  EXPECT_EQ(lines(alice, team).back(), "Restored after an unauthorised change");
}

// A repair's commit that adds Carol back is taken but its answer is lost: the attempt fails and
// counts, the next round's resend merges the commit and sends its Welcome, and the next attempt
// finds the job done.
TEST_F(WorkspaceServer, ARepairWhoseCommitAnswerIsLostWelcomesAfterTheResend) {
  auto& jobs = alice.state().teams.log.recover;
  zc::Recover job;
  job.re_add = {carol};
  job.offender = "mallory@zolt.test";
  jobs[team] = job;
  server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
  EXPECT_TRUE(flows::recover_step(alice.state(), alice.client(), team).empty());
  server->clear_faults();
  ASSERT_TRUE(jobs.contains(team));
  EXPECT_EQ(jobs[team].tries, 1);
  EXPECT_TRUE(zc::has_unsent_handshakes(alice.state(), team));

  zc::resend_all_handshakes(alice.state(), alice.client());
  zc::resend_all_handshakes(alice.state(), alice.client());
  EXPECT_FALSE(zc::has_unsent_handshakes(alice.state(), team));
  jobs[team].due = 0;
  EXPECT_EQ(kinds(flows::run_due_recoveries(alice.state(), alice.client(), zc::now_ms())),
            (std::vector<std::string>{"members", "settings"}));
  EXPECT_FALSE(jobs.contains(team));
  expect_joined(team, {&carol_phone, &carol_tablet}, {&bob});
}

// A change of the account-wide workspace preferences on Carol's phone reaches her tablet through
// a group both are in, whole, and the tablet keeps it as the newer copy.
TEST_F(WorkspaceServer, WorkspacePreferencesReachTheAccountsOtherDevice) {
  ASSERT_EQ(error_text(team::invite(alice.handle, team, {carol}, zc::TeamRole::member)), "");
  drain(carol_phone);
  drain(carol_tablet);
  zc::State& phone = carol_phone.state();
  phone.ws.prefs.enabled = true;
  phone.ws.prefs.keywords = {"deploy", "outage"};
  phone.ws.prefs.sections = {"Ops"};
  phone.ws.prefs.updated = zc::team::workspace_mode::next_updated(phone.ws.prefs.updated, zc::now_ms());
  zc::team::workspace_mode::sync_prefs(phone, carol_phone.client());

  zc::State& tablet = carol_tablet.state();
  ASSERT_NE(tablet.ws.prefs, phone.ws.prefs);
  std::vector<std::string> seen;
  // The tablet's inbox through the receive path; the kinds of the events it gave.
  auto receive = [&] {
    auto items = integration::take_inbox(carol_tablet);
    ASSERT_TRUE(items) << items.error().to_string();
    for (const auto& item : *items) {
      auto bytes = zolt_proto::b64_decode(item.payload).value();
      auto kind = zolt_core::group_id_of(bytes);
      const auto* g = std::get_if<zolt_core::MessageKind::Group>(&kind.value);
      if (!g) continue;
      auto got = zc::findings::process_group_message(tablet, carol_tablet.client(),
                                                     zolt_proto::hex_encode(g->group_id), bytes);
      ASSERT_TRUE(got) << got.error().to_string();
      for (auto& k : kinds(*got)) seen.push_back(std::move(k));
    }
  };
  receive();
  EXPECT_EQ(tablet.ws.prefs, phone.ws.prefs);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "workspace"), seen.end());

  // What the phone sends unchecked is kept on the tablet only as the checks leave it.
  phone.ws.prefs.keywords = {"  Outage ", "outage", "a\tb"};
  phone.ws.prefs.dnd = zc::Dnd{60, 120, {"Bob@Zolt.Test", "not an account"}};
  phone.ws.prefs.people = {{"ALICE@zolt.test", zc::PersonNotify::always}};
  phone.ws.prefs.updated = zc::team::workspace_mode::next_updated(phone.ws.prefs.updated, zc::now_ms());
  zc::team::workspace_mode::sync_prefs(phone, carol_phone.client());
  receive();
  EXPECT_EQ(tablet.ws.prefs, zc::team::workspace_mode::sanitize_prefs(phone.ws.prefs));
  EXPECT_EQ(tablet.ws.prefs.keywords, std::vector<std::string>{"outage"});
  EXPECT_EQ(tablet.ws.prefs.dnd->except, std::vector<std::string>{"bob@zolt.test"});
  EXPECT_EQ(tablet.ws.prefs.people,
            (std::map<std::string, zc::PersonNotify>{{"alice@zolt.test", zc::PersonNotify::always}}));
  EXPECT_EQ(tablet.ws.prefs.updated, phone.ws.prefs.updated);
}

}  // namespace
