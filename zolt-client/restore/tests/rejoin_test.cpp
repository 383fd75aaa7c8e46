// The contacts' side of a restore against the loopback test server: the request of a restored
// device reaches the contact's device, whose next round adds the device back, which then sends
// and is read; requests that must not be granted leave the group as it was; a device killed in
// the middle of the queue finishes it after its restart, without adding anyone twice.

#include "zolt_client/backup/rejoin.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support.hpp"
#include "zolt_client/backup/backup.hpp"
#include "zolt_client/backup/keys.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/base/lock_rule.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/restore/restore.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/marks.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"
#include "zolt_testing/fork.hpp"

namespace {

using integration::Device;
using zolt_client::Error;
using zolt_client::Rejoin;
namespace backup = zolt_client::backup;

std::string phrase_text(const std::vector<zolt_client::KeyText>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w.view();
  }
  return out;
}

// The warnings of the client while it lives.
class Warnings {
 public:
  Warnings() {
    zolt_client::log::set_sink(
        [this](zolt_client::log::Level level, std::string_view, std::string_view text) {
          if (level != zolt_client::log::Level::warning) return;
          std::lock_guard lock(mutex_);
          lines_.emplace_back(text);
        });
  }
  ~Warnings() { zolt_client::log::set_sink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RejoinTest : public integration::PairInGroup {
 protected:
  template <class F>
  auto on(const Device& d, F f) {
    // As the command or the round's step does: the lock released at the operation's waits.
    std::lock_guard lock(d.handle.state->lock);
    zolt_client::ReleaseAtNetwork release(d.state());
    return f(d.state(), d.client());
  }
  void SetUp() override {
    PairInGroup::SetUp();
    if (HasFatalFailure()) return;
    name_members(conversation);
    auto words = backup::enable(alice.handle, false);
    ASSERT_TRUE(words) << words.error().to_string();
    phrase = phrase_text(*words);
    keys = *backup::derive_keys(*backup::parse_phrase(phrase));
    round_of(bob);  // the announcement of alice's recovery key
    ASSERT_TRUE(bob.state().conversations.at(conversation).recovery.contains(alice.state().my_user_id()));
    phone = integration::enroll_or_fail(*server, alice.id().substr(0, alice.id().find('@')), "phone");
    ASSERT_TRUE(phone.handle.state);
  }
  // As a conversation started from the page holds them: the user ids, sorted, own included.
  void name_members(const std::string& id) {
    std::vector<std::string> members{alice.state().my_user_id(), bob.state().my_user_id()};
    std::sort(members.begin(), members.end());
    alice.state().conversations[id].members = members;
    bob.state().conversations[id].members = members;
  }
  void round_of(const Device& d) {
    auto events = zolt_client::sync_round(d.handle, 0, zolt_client::standard_round());
    ASSERT_TRUE(events) << events.error().to_string();
    last_events = std::move(*events);
  }
  std::vector<std::string> group_members(const Device& d, const std::string& id) {
    auto group = d.state().mls->conversation(*zolt_proto::hex_decode(id));
    return group ? (*group)->members() : std::vector<std::string>{};
  }
  std::uint64_t epoch(const Device& d, const std::string& id) {
    auto group = d.state().mls->conversation(*zolt_proto::hex_decode(id));
    return group ? (*group)->epoch() : 0;
  }
  // The request the phone sends for a conversation, signed by `seed` over its own texts.
  Rejoin request_for(const std::string& id, const zolt_proto::SignedAttestation& attestation,
                     crypto::ByteView seed) {
    Rejoin r;
    r.conversation = id;
    r.attestation = attestation;
    r.sig = zolt_proto::b64_encode(crypto::ed25519_sign(seed, zolt_proto::rejoin_message(id, attestation)));
    return r;
  }
  std::vector<zolt_client::ClientEvent> process(const Device& d) {
    return on(d, [](auto& s, auto& c) {
      return backup::process_rejoins(s, c, zolt_client::sync::fetch_key_package);
    });
  }

  std::string phrase;
  backup::BackupKeys keys;
  Device phone;
  std::vector<zolt_client::ClientEvent> last_events;
};

std::size_t occurrences(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

TEST_F(RejoinTest, ARestoredDeviceIsAddedBackByTheContactsNextRoundAndThenSendsAndIsRead) {
  auto done = on(phone, [&](auto& s, auto& c) { return zolt_client::restore::from_backup(s, c, phrase); });
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_EQ(done->rejoin_requested, 1u);

  round_of(bob);  // the request is queued while the inbox is applied
  ASSERT_EQ(bob.state().backup.rejoins.size(), 1u);
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 0u);
  const std::uint64_t before = epoch(bob, conversation);

  round_of(bob);  // and granted in the backup step of the next one
  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);
  EXPECT_EQ(epoch(bob, conversation), before + 1);
  std::size_t members_events = 0;
  for (const auto& e : last_events)
    if (auto* m = std::get_if<zolt_client::ClientEvent::Members>(&e.value);
        m && m->conversation == conversation)
      ++members_events;
  EXPECT_EQ(members_events, 1u);
  // Saved: a restart finds the device in the group and nothing left to do.
  auto again = integration::reopen(bob);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->state().backup.rejoins.empty());

  round_of(phone);  // joins from its Welcome
  ASSERT_TRUE(phone.state().conversations.at(conversation).active);
  auto sent = zolt_client::outbox::send_text(phone.handle, conversation, "back after the loss", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().to_string();
  round_of(bob);
  bool read = false;
  for (const auto& m : bob.state().messages.list(conversation))
    if (m.body == "back after the loss" && m.from == phone.id()) read = true;
  EXPECT_TRUE(read);
  // The same request once more is dropped without a word: the device is a member.
  Warnings warnings;
  bob.state().backup.rejoins = {request_for(conversation, phone.state().attestation, keys.signing.seed)};
  EXPECT_TRUE(process(bob).empty());
  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  EXPECT_TRUE(warnings.take().empty());
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);
}

// The backup step's work waits on the network without the client-state lock: the rounds that
// queue and grant a restored device's request (its checks, the key claim, the commit and the
// Welcome), and the round that announces the recovery key again.
TEST_F(RejoinTest, TheBackupStepGrantsAndAnnouncesWithoutWaitingUnderTheLock) {
  auto done = on(phone, [&](auto& s, auto& c) { return zolt_client::restore::from_backup(s, c, phrase); });
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_EQ(done->rejoin_requested, 1u);

  const std::uint64_t before = zolt_client::lock_rule::waits_under_lock();
  round_of(bob);  // queued
  round_of(bob);  // granted
  on(alice, [](auto& s, auto&) {
    s.backup.announced.clear();
    ASSERT_TRUE(s.save());
  });
  round_of(alice);  // announced again
  EXPECT_EQ(zolt_client::lock_rule::waits_under_lock(), before)
      << "waited with the lock held: " << zolt_client::lock_rule::last_wait_under_lock();

  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);
  EXPECT_TRUE(alice.state().backup.announced.contains(conversation));
}

TEST_F(RejoinTest, RequestsThatMustNotBeGrantedLeaveTheGroupAsItWas) {
  const Device carol = integration::enroll_or_fail(*server, server->new_account("carol"), "tablet");
  // Dave announced a key here once and has left since: his key is still on record.
  const Device dave = integration::enroll_or_fail(*server, server->new_account("dave"), "pc");
  const auto dave_key = crypto::ed25519_generate();
  bob.state().conversations[conversation].recovery[dave.state().my_user_id()] =
      zolt_proto::b64_encode(dave_key.public_key);
  const std::string inactive = std::string(32, 'd');
  bob.state().conversations[inactive].id = inactive;
  bob.state().conversations[inactive].active = false;
  const auto stranger = crypto::ed25519_generate();
  const std::string phone_id = phone.id();
  const std::string alice_id = alice.state().my_user_id();
  const auto& att = phone.state().attestation;
  const auto& seed = keys.signing.seed;

  struct Case {
    const char* what;
    Rejoin request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed by another key", request_for(conversation, att, stranger.seed),
       "security: rejoin request for " + phone_id + " is not signed by " + alice_id + "'s recovery key"},
      {"signed for another conversation",
       [&] {
         Rejoin r = request_for(std::string(32, 'e'), att, seed);
         r.conversation = conversation;
         return r;
       }(),
       "security: rejoin request for " + phone_id + " is not signed by " + alice_id + "'s recovery key"},
      {"another account's attestation", request_for(conversation, carol.state().attestation, seed),
       "security: " + carol.state().my_user_id() + " never announced a recovery key in this conversation"},
      {"a conversation this device does not know", request_for(std::string(32, 'f'), att, seed), "not found"},
      {"a conversation that is not active", request_for(inactive, att, seed), "not found"},
      {"an account no longer in the group",
       request_for(conversation, dave.state().attestation, dave_key.seed),
       "security: " + dave.state().my_user_id() + " is no longer a member of this conversation"},
      {"an attestation other than the enrolled one",
       [&] {
         auto other = att;
         other.kid += "x";
         return request_for(conversation, other, seed);
       }(),
       "security: " + phone_id + "'s rejoin request does not match its enrollment"},
      {"not an attestation", request_for(conversation, zolt_proto::SignedAttestation{"{", "k", "s"}, seed),
       "protocol: attestation"},
  };
  Warnings warnings;
  const auto members = group_members(bob, conversation);
  const std::uint64_t before = epoch(bob, conversation);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bob.state().backup.rejoins = {c.request};
    EXPECT_TRUE(process(bob).empty());
    EXPECT_TRUE(bob.state().backup.rejoins.empty());
    EXPECT_EQ(warnings.take(), std::vector<std::string>{"rejoin request for " + c.request.conversation +
                                                        " refused: " + c.error});
    EXPECT_EQ(group_members(bob, conversation), members);
    EXPECT_EQ(epoch(bob, conversation), before);
  }

  // A proof that does not verify under the head this device holds: kept for later rounds, the
  // fifth pass refuses it, and the group never moves.
  ASSERT_TRUE(bob.state().kt.head);
  bob.state().kt.head->root = zolt_proto::b64_encode(crypto::sha256(crypto::view("another history")));
  const auto held = bob.state().kt.head;
  bob.state().backup.rejoins = {request_for(conversation, att, seed)};
  for (std::uint8_t pass = 1; pass <= 4; ++pass) {
    EXPECT_TRUE(process(bob).empty());
    ASSERT_EQ(bob.state().backup.rejoins.size(), 1u);
    EXPECT_EQ(bob.state().backup.rejoins[0].tries, pass);
    EXPECT_TRUE(warnings.take().empty());
  }
  EXPECT_TRUE(process(bob).empty());
  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  EXPECT_EQ(warnings.take(),
            std::vector<std::string>{"rejoin request for " + conversation + " refused: network: " + phone_id +
                                     " is not in the key-transparency log yet"});
  EXPECT_EQ(bob.state().kt.head, held);  // no monitor round took another head
  EXPECT_EQ(group_members(bob, conversation), members);
  EXPECT_EQ(epoch(bob, conversation), before);
}

TEST_F(RejoinTest, TheReceivingDeviceQueuesOnlyPlainRequestsAndAtMost200OfOneAccount) {
  const Rejoin genuine = request_for(conversation, phone.state().attestation, keys.signing.seed);
  auto deliver = [&](const std::vector<std::uint8_t>& bytes) {
    zolt_client::rejoin_from_value(bob.state(), bytes);
  };
  Rejoin told_tries = genuine;
  told_tries.tries = 3;
  deliver(told_tries.to_payload());
  ASSERT_EQ(bob.state().backup.rejoins.size(), 1u);
  EXPECT_EQ(bob.state().backup.rejoins[0].tries, 0u);

  // 200 of alice's account wait: her next one is not queued.
  bob.state().backup.rejoins.clear();
  for (int n = 0; n < 200; ++n) {
    auto forged = phone.state().attestation;
    auto body = nlohmann::json::parse(forged.body);
    body["device"] = "x" + std::to_string(n);
    forged.body = body.dump();
    deliver(request_for(conversation, forged, keys.signing.seed).to_payload());
  }
  ASSERT_EQ(bob.state().backup.rejoins.size(), 200u);
  deliver(genuine.to_payload());
  EXPECT_EQ(bob.state().backup.rejoins.size(), 200u);
  EXPECT_EQ(std::count(bob.state().backup.rejoins.begin(), bob.state().backup.rejoins.end(), genuine), 0);
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 0u);
}

// Bob's device killed (SIGKILL) while it works the second of two requests: the first was granted
// and saved, the second is still queued on disk; after the restart the first is dropped (the
// phone is a member) and the second granted, each conversation holding the phone once.
TEST_F(RejoinTest, ADeviceKilledInTheMiddleOfTheQueueFinishesItAfterTheRestartAddingNobodyTwice) {
  auto second_group = integration::start_group(alice, {&bob});
  ASSERT_TRUE(second_group) << second_group.error();
  const std::string second = zolt_proto::hex_encode(*second_group);
  name_members(second);
  auto announced = on(alice, [](auto& s, auto& c) {
    backup::announce_recovery_key(s, c, *backup::keys(s.backup));
    return s.backup.announced.size();
  });
  EXPECT_EQ(announced, 2u);
  round_of(bob);
  ASSERT_TRUE(bob.state().conversations.at(second).recovery.contains(alice.state().my_user_id()));
  ASSERT_TRUE(bob.state().save());

  bob.state().backup.rejoins = {request_for(conversation, phone.state().attestation, keys.signing.seed),
                                request_for(second, phone.state().attestation, keys.signing.seed)};
  ASSERT_TRUE(bob.state().save());
  const pid_t pid = zolt_testing::fork_when_quiet();
  if (pid == 0) {
    auto device = integration::reopen(bob);
    if (!device) ::_exit(3);
    int claims = 0;
    std::lock_guard lock(device->handle.state->lock);
    (void)backup::process_rejoins(device->state(), device->client(),
                                  [&](zolt_client::State& s, const zolt_client::net::Client& c,
                                      std::string_view user, std::string_view dev) {
                                    if (++claims == 2) ::raise(SIGKILL);
                                    return zolt_client::sync::fetch_key_package(s, c, user, dev);
                                  });
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto restarted = integration::reopen(bob);
  ASSERT_TRUE(restarted) << restarted.error();
  bob = std::move(*restarted);
  ASSERT_EQ(bob.state().backup.rejoins.size(), 2u);  // nothing lost
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);
  EXPECT_EQ(occurrences(group_members(bob, second), phone.id()), 0u);
  auto events = process(bob);
  EXPECT_EQ(events.size(), 1u);  // the second conversation's
  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);
  EXPECT_EQ(occurrences(group_members(bob, second), phone.id()), 1u);
  // The phone joins both from their Welcomes, once each.
  round_of(phone);
  EXPECT_TRUE(phone.state().mls->conversation(group));
  EXPECT_TRUE(phone.state().mls->conversation(*second_group));
}

}  // namespace

namespace {

// The answer to the commit that adds the phone is lost: the commit and its Welcome wait in the
// state, the request stays queued, and the next pass sends them again and is done.
TEST_F(RejoinTest, ALostAnswerToTheAddingCommitKeepsTheRequestAndTheNextPassFinishesIt) {
  const std::uint64_t before = epoch(bob, conversation);
  bob.state().backup.rejoins = {request_for(conversation, phone.state().attestation, keys.signing.seed)};
  server->fault({{"path", "/v1/send"}, {"action", "cut_served"}});
  EXPECT_TRUE(process(bob).empty());
  server->clear_faults();
  ASSERT_EQ(bob.state().backup.rejoins.size(), 1u);
  EXPECT_EQ(bob.state().backup.rejoins[0].tries, 1u);
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 0u);

  auto events = process(bob);
  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<zolt_client::ClientEvent::Members>(events[0].value));
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);
  EXPECT_EQ(epoch(bob, conversation), before + 1);
  round_of(phone);
  EXPECT_TRUE(phone.state().mls->conversation(group));
}

// A granted request is remembered with the state: the restored device, removed from the group
// afterwards while still enrolled, is not added back by the same signed request queued again,
// after a restart too.
TEST_F(RejoinTest, ARemovedDeviceIsNotAddedBackByTheRequestThatAddedItBefore) {
  const Rejoin request = request_for(conversation, phone.state().attestation, keys.signing.seed);
  bob.state().backup.rejoins = {request};
  ASSERT_EQ(process(bob).size(), 1u);
  ASSERT_EQ(occurrences(group_members(bob, conversation), phone.id()), 1u);

  auto removed = on(bob, [&](auto& s, auto& c) -> std::expected<void, Error> {
    auto g = s.mls->conversation(group);
    if (!g) return std::unexpected(Error::not_found());
    const auto to = zolt_client::recipients(s, **g);
    auto commit = (*g)->remove_members({phone.id()});
    if (!commit) return std::unexpected(Error::not_found());
    auto sent = zolt_client::send_handshake(s, c, **g, to, *commit);
    s.refresh_members(conversation, **g);
    return sent;
  });
  ASSERT_TRUE(removed) << removed.error().to_string();
  ASSERT_EQ(occurrences(group_members(bob, conversation), phone.id()), 0u);
  const std::uint64_t before = epoch(bob, conversation);
  ASSERT_TRUE(bob.state().save());

  auto restarted = integration::reopen(bob);
  ASSERT_TRUE(restarted) << restarted.error();
  bob = std::move(*restarted);
  Warnings warnings;
  bob.state().backup.rejoins = {request};
  EXPECT_TRUE(process(bob).empty());
  EXPECT_TRUE(bob.state().backup.rejoins.empty());
  EXPECT_EQ(warnings.take(), std::vector<std::string>{"rejoin request for " + conversation +
                                                      " refused: security: " + phone.id() +
                                                      " was added back by this rejoin request before and is "
                                                      "not added again"});
  EXPECT_EQ(occurrences(group_members(bob, conversation), phone.id()), 0u);
  EXPECT_EQ(epoch(bob, conversation), before);
}

}  // namespace
