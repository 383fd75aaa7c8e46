// Delivery between devices of real MLS groups: the signed send with its one commit per group and
// epoch, and sealed sending with capability registration and its signed fallback.

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/sealed/sealed.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/encoding.hpp"

namespace integration {
namespace {

namespace net = zolt_client::net;
using zolt_client::Error;

// Bob's desk with Alice's laptop and phone in one group.
class Delivery : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string alice = server->new_account("alice"), bob = server->new_account("bob");
    auto join = [&](const std::string& user, const char* name, Device& out) {
      auto d = enroll(*server, user, name);
      ASSERT_TRUE(d) << d.error().to_string();
      out = std::move(*d);
    };
    join(alice, "laptop", laptop);
    join(alice, "phone", phone);
    join(bob, "desk", desk);
    if (HasFatalFailure()) return;
    auto id = start_group(desk, {&laptop, &phone});
    ASSERT_TRUE(id) << id.error();
    group = *id;
  }
  zolt_core::Conversation load(const Device& d) const { return *d.mls->core().conversation(group); }
  crypto::Bytes encrypt(const Device& d, std::string_view text) const {
    auto g = load(d);
    auto ct = g.encrypt(d.mls->core(), crypto::view(text));
    EXPECT_TRUE(ct) << ct.error().display();
    return ct ? *ct : crypto::Bytes{};
  }
  // Sealed send from `from` through its own view of the group.
  std::expected<void, Error> sealed_send(const Device& from, const std::vector<std::string>& to,
                                         std::string_view text) {
    const crypto::Bytes ct = encrypt(from, text);
    zolt_client::CoreConversation handle(from.mls->core(), load(from));
    return zolt_client::sealed::send(from.client(), handle, to, ct);
  }
  // Each device's one waiting item is the text.
  void expect_received(const std::vector<const Device*>& devices, std::string_view expected) const {
    for (const Device* d : devices) {
      auto text = receive_text(*d, group);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, expected) << d->id();
    }
  }
  std::size_t fault_rules() const {
    auto rules = server->admin("GET", "/faults");
    EXPECT_TRUE(rules) << rules.error();
    return rules && (*rules)["faults"].is_array() ? (*rules)["faults"].size() : 0;
  }

  Device laptop, phone, desk;
  crypto::Bytes group;
};

TEST_F(Delivery, WelcomeJoinsEveryDeviceAndMessagesArriveThroughTheSignedSend) {
  for (const Device* d : {&laptop, &phone, &desk}) {
    auto g = load(*d);
    EXPECT_EQ(g.members(), (std::vector<std::string>{laptop.id(), phone.id(), desk.id()}));
    EXPECT_EQ(g.epoch(), 1u);
  }
  auto sent =
      net::send(desk.client(), {laptop.id(), phone.id(), "ghost@zolt.test/none"}, encrypt(desk, "hello"));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->queued, 2u);  // devices that are not registered are skipped
  expect_received({&laptop, &phone}, "hello");
  // Acknowledged items are gone.
  auto again = take_inbox(laptop);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->empty());
}

TEST_F(Delivery, OnlyTheFirstCommitOfAnEpochIsAccepted) {
  auto& lcore = laptop.mls->core();
  auto& pcore = phone.mls->core();
  auto lgroup = load(laptop), pgroup = load(phone);
  auto first = lgroup.self_update(lcore);
  auto second = pgroup.self_update(pcore);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->epoch, second->epoch);
  const net::GroupEpoch epoch{zolt_proto::b64_encode(group), first->epoch};

  auto won = net::send(laptop.client(), {phone.id(), desk.id()}, first->commit, epoch);
  ASSERT_TRUE(won) << won.error().to_string();
  ASSERT_TRUE(lgroup.merge_pending(lcore));
  auto lost = net::send(phone.client(), {laptop.id(), desk.id()}, second->commit, epoch);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Error::Kind::Conflict);
  EXPECT_TRUE(lost.error().is_retryable());
  ASSERT_TRUE(pgroup.discard_pending(pcore));

  // The winner's retry after a lost reply is accepted without queueing anything twice.
  auto retry = net::send(laptop.client(), {phone.id(), desk.id()}, first->commit, epoch);
  ASSERT_TRUE(retry) << retry.error().to_string();
  EXPECT_EQ(retry->queued, 0u);

  // The loser applies the winning commit and the three are in the same epoch again.
  for (const Device* d : {&phone, &desk}) {
    auto items = take_inbox(*d);
    ASSERT_TRUE(items && items->size() == 1u);
    auto g = load(*d);
    auto processed = g.process(d->mls->core(), *zolt_proto::b64_decode((*items)[0].payload));
    ASSERT_TRUE(processed) << processed.error().display();
    EXPECT_EQ(g.epoch(), load(laptop).epoch());
  }
}

TEST_F(Delivery, SealedSendReachesRegisteredDevicesWithoutTheSignedRoute) {
  for (const Device* d : {&laptop, &phone}) {
    zolt_client::sealed::register_caps(d->state(), d->client());
    EXPECT_FALSE(d->state().sealed.registered.empty()) << d->id();
  }
  // Were the signed route taken, this rule would be used up and the send would fail.
  server->fault({{"path", "/v1/send"}, {"status", 503}});
  auto sent = sealed_send(desk, {laptop.id(), phone.id()}, "sealed hello");
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(fault_rules(), 1u);
  expect_received({&laptop, &phone}, "sealed hello");
}

TEST_F(Delivery, SealedSendFallsBackToSignedForRejectedDevicesAndWhenUnavailable) {
  zolt_client::sealed::register_caps(laptop.state(), laptop.client());  // the phone registers nothing

  // The phone is rejected and gets its copy signed; the laptop gets exactly one copy.
  auto sent = sealed_send(desk, {laptop.id(), phone.id()}, "one");
  ASSERT_TRUE(sent) << sent.error().to_string();
  expect_received({&laptop, &phone}, "one");

  // The signed fallback's failure is the result.
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"error", "down"}});
  auto failed = sealed_send(desk, {laptop.id(), phone.id()}, "two");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "server error 503: down");
  auto stray = take_inbox(laptop);  // the laptop's sealed copy did arrive
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->size(), 1u);
  ASSERT_TRUE(take_inbox(phone));

  // A server without sealed sending: everyone gets the message signed.
  server->fault({{"path", "/v1/sealed/send"}, {"status", 404}});
  auto fallback = sealed_send(desk, {laptop.id(), phone.id()}, "three");
  ASSERT_TRUE(fallback) << fallback.error().to_string();
  EXPECT_EQ(fault_rules(), 0u);
  expect_received({&laptop, &phone}, "three");
}

TEST_F(Delivery, CapabilityRegistrationFollowsTheEpochAndSendsOnlyOnChange) {
  auto& s = laptop.state().sealed;
  zolt_client::sealed::register_caps(laptop.state(), laptop.client());
  const std::string first = s.registered;
  ASSERT_FALSE(first.empty());

  // Nothing changed: no request (the rule stays unused).
  server->fault({{"path", "/v1/sealed/caps"}, {"status", 503}});
  zolt_client::sealed::register_caps(laptop.state(), laptop.client());
  EXPECT_EQ(fault_rules(), 1u);
  server->clear_faults();

  // A new epoch: the old hash stays registered beside the new one.
  auto dg = load(desk);
  auto commit = dg.self_update(desk.mls->core());
  ASSERT_TRUE(commit);
  ASSERT_TRUE(net::send(desk.client(), {laptop.id(), phone.id()}, commit->commit,
                        net::GroupEpoch{zolt_proto::b64_encode(group), commit->epoch}));
  auto items = take_inbox(laptop);
  ASSERT_TRUE(items && items->size() == 1u);
  {
    auto lg = load(laptop);
    ASSERT_TRUE(lg.process(laptop.mls->core(), *zolt_proto::b64_decode((*items)[0].payload)));
  }
  zolt_client::sealed::register_caps(laptop.state(), laptop.client());
  EXPECT_NE(s.registered, first);
  ASSERT_EQ(s.previous.size(), 1u);
  EXPECT_NE(s.previous.begin()->second, s.current.begin()->second.hash);

  server->fault({{"path", "/v1/send"}, {"status", 503}});
  ASSERT_TRUE(dg.merge_pending(desk.mls->core()));
  auto sent = sealed_send(desk, {laptop.id()}, "new epoch");
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(fault_rules(), 1u);
  auto text = receive_text(laptop, group);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "new epoch");
}

TEST_F(Delivery, AReopenedStateFileBringsBackTheGroupsAndTheRegistration) {
  zolt_client::sealed::register_caps(laptop.state(), laptop.client());  // saves
  const zolt_client::State& before = laptop.state();
  auto plaintext = zolt_client::read_saved_state(*before.file);
  ASSERT_TRUE(plaintext && *plaintext) << (plaintext ? "no file" : plaintext.error().to_string());
  auto restored = zolt_client::restore_state(
      **plaintext, *before.file,
      [&](crypto::ByteView blob)
          -> std::expected<std::shared_ptr<zolt_client::MlsAccess>, zolt_client::MlsError> {
        auto engine =
            zolt_client::CoreMls::restore(before.device_id, before.mls->signature_public_key(), blob);
        if (!engine) return std::unexpected(engine.error());
        return *engine;
      });
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->device_id, laptop.id());
  EXPECT_EQ(restored->attestation, before.attestation);
  EXPECT_EQ(restored->sealed, before.sealed);
  EXPECT_EQ(restored->config.api, server->config().api);

  // The restored engine derives the same capability, and a later round has nothing to register.
  auto old_group = before.mls->conversation(group);
  auto new_group = restored->mls->conversation(group);
  ASSERT_TRUE(old_group && new_group);
  auto a = zolt_client::sealed::capability(**old_group, laptop.id());
  auto b = zolt_client::sealed::capability(**new_group, laptop.id());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto handle = zolt_client::ClientHandle::create(std::move(*restored), server->config().api);
  ASSERT_TRUE(handle) << handle.error().to_string();
  server->fault({{"path", "/v1/sealed/caps"}, {"status", 503}});
  zolt_client::sealed::register_caps(handle->state->state, *handle->client);
  EXPECT_EQ(fault_rules(), 1u);
}

}  // namespace
}  // namespace integration
