// Enrolment through the home, device lists and key packages against the test server.

#include <gtest/gtest.h>

#include <set>

#include "support.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace integration {
namespace {

namespace net = zolt_client::net;
using zolt_client::Error;

// Two tests ask the shared server for an "alice", so they work with the name new_account returns,
// not the one they passed.
class Enrolment : public SharedServerTest {
 protected:
  // Gives back a Device even when enrolment failed, so callers check handle.state before using it.
  // The key package test counts on exactly `packages` being stored on the server.
  Device must_enroll(const std::string& user, const std::string& device, int packages = 2) {
    return enroll_or_fail(*server, user, device, packages);
  }
};

TEST_F(Enrolment, TwoAccountsWithThreeDevicesSeeEachOthersAttestedDevices) {
  const std::string alice = server->new_account("alice"), bob = server->new_account("bob");
  // Initialisers in one declaration run left to right, so the laptop registers before the phone,
  // the order the loop below expects.
  Device laptop = must_enroll(alice, "laptop"), phone = must_enroll(alice, "phone"),
         desk = must_enroll(bob, "desk");
  ASSERT_TRUE(laptop.handle.state && phone.handle.state && desk.handle.state);
  EXPECT_TRUE(laptop.state().file->exists());
  EXPECT_FALSE(laptop.handle.uploader->load());

  const std::string alice_id = alice + "@zolt.test";
  auto devices = net::account_devices(desk.client(), alice_id);
  ASSERT_TRUE(devices) << devices.error().to_string();
  ASSERT_EQ(devices->devices.size(), 2u);
  // In registration order, each with the attestation of its own keys.
  const Device* expected[] = {&laptop, &phone};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& record = devices->devices[i];
    EXPECT_EQ(record.device, expected[i]->id());
    EXPECT_EQ(record.attestation, expected[i]->state().attestation);
    // Checked with the home keys bob's desk holds, as a real viewer would, not with anything from
    // alice's devices.
    auto body = zolt_proto::verify_attestation(record.attestation, desk.state().home_keys.at("zolt.test"),
                                               zolt_proto::unix_now());
    ASSERT_TRUE(body) << body.error().to_string();
    // The attestation carries the bare user name, without "@zolt.test".
    EXPECT_EQ(body->user, alice);
    // The next two checks tie the attestation to the keys the device really holds: the one that
    // signs its requests and its MLS signature key.
    EXPECT_EQ(body->auth_key, zolt_proto::public_key_b64(expected[i]->client().key()));
    EXPECT_EQ(body->mls_key, zolt_proto::b64_encode(expected[i]->mls->signature_public_key()));
  }

  auto bobs = net::account_devices(phone.client(), bob + "@zolt.test");
  ASSERT_TRUE(bobs) << bobs.error().to_string();
  ASSERT_EQ(bobs->devices.size(), 1u);
  EXPECT_EQ(bobs->devices[0].device, desk.id());

  // An account that does not exist gives an empty list, not an error, so callers cannot tell the
  // two apart by failure.
  auto nobody = net::account_devices(phone.client(), "nobody@zolt.test");
  ASSERT_TRUE(nobody) << nobody.error().to_string();
  EXPECT_TRUE(nobody->devices.empty());
}

TEST_F(Enrolment, RefusedSignInsAndReusedDeviceIds) {
  const std::string carol = server->new_account("carol");
  const net::HttpClient http = net::api_http_client();
  auto wrong = sign_in(http, server->home_base(), carol, "not-her-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::NotAuthorized);

  // A device id already registered with other keys cannot be taken over.
  Device first = must_enroll(carol, "tablet");
  ASSERT_TRUE(first.handle.state);
  // Calls enroll directly because failure is the expected result here; must_enroll would fail the
  // test.
  auto again = enroll(*server, carol, "tablet");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::Conflict) << again.error().to_string();
  auto listed = net::account_devices(first.client(), carol + "@zolt.test");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->devices.size(), 1u);
  // The refused attempt must not have replaced the first device's record either.
  EXPECT_EQ(listed->devices[0].attestation, first.state().attestation);
}

TEST_F(Enrolment, KeyPackagesAreHandedOutOncePerDeviceAndNeverToTheirOwner) {
  const std::string alice = server->new_account("alice"), bob = server->new_account("bob");
  Device laptop = must_enroll(alice, "laptop", 2), phone = must_enroll(alice, "phone", 1),
         desk = must_enroll(bob, "desk", 0);
  ASSERT_TRUE(laptop.handle.state && phone.handle.state && desk.handle.state);
  const std::string alice_id = alice + "@zolt.test";

  // Uploading nothing adds nothing and returns the count, so it serves as a query.
  auto count = net::upload_key_packages(laptop.client(), {});
  ASSERT_TRUE(count) << count.error().to_string();
  EXPECT_EQ(count->available, 2u);
  EXPECT_EQ(count->device, laptop.id());

  // Kept across all claims below, so a package handed out again by a later call is caught too.
  std::set<std::string> seen;
  // Claims alice's packages as `who` and returns the devices they came from, in reply order. It
  // uses EXPECT throughout, since gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  auto claim = [&](const Device& who, std::optional<std::string_view> device = std::nullopt) {
    auto claimed = net::claim_key_packages(who.client(), alice_id, device);
    EXPECT_TRUE(claimed) << claimed.error().to_string();
    std::vector<std::string> devices;
    // A failed claim loops over an empty vector instead of reading a result that is not there.
    for (const auto& c : claimed ? claimed->devices : std::vector<net::ClaimedDevice>{}) {
      auto bytes = zolt_proto::b64_decode(c.key_package);
      EXPECT_TRUE(bytes);
      if (!bytes) continue;
      auto checked = zolt_core::validate_key_package(*bytes);
      EXPECT_TRUE(checked) << checked.error().display();
      if (checked) {
        // The identity inside the package must be the device the server listed it under.
        EXPECT_EQ(checked->identity, c.device);
      }
      EXPECT_TRUE(seen.insert(c.key_package).second) << "a key package came out twice";
      devices.push_back(c.device);
    }
    return devices;
  };
  using Ids = std::vector<std::string>;
  // Takes one package from each device: the laptop goes from 2 to 1, the phone from 1 to 0.
  EXPECT_EQ(claim(desk), (Ids{laptop.id(), phone.id()}));
  EXPECT_EQ(claim(desk), (Ids{laptop.id()}));  // the phone had only one
  // A device with nothing left is left out of the reply; the claim itself still succeeds.
  EXPECT_EQ(claim(desk), Ids{});

  auto topped =
      net::upload_key_packages(laptop.client(), {zolt_proto::b64_encode(*laptop.mls->core().key_package())});
  ASSERT_TRUE(topped) << topped.error().to_string();
  // Just the new package: the two uploaded at enrolment are spent.
  EXPECT_EQ(topped->available, 1u);
  EXPECT_EQ(claim(laptop), Ids{});            // never its own
  // The laptop has a package at this point, so falling back to another device would show.
  EXPECT_EQ(claim(desk, phone.id()), Ids{});  // one device asked for: that one only
  // Also proves that the two empty claims above did not use the package up.
  EXPECT_EQ(claim(desk, laptop.id()), (Ids{laptop.id()}));
}

}  // namespace
}  // namespace integration
