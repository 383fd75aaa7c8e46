// Attestations, pins and key-package claims against a scripted server and home.

#include "zolt_client/send/keys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "../../tests/support/fake_mls.hpp"
#include "../../tests/support/loopback_server.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

using testing::CannedReply;
using testing::LoopbackServer;
using testing::SeenRequest;

// Checks how a device's key comes to be accepted: through an attestation signed by its home, a pin
// kept in the contact, and a key package that must agree with both. Scripted plays the home and
// the messaging server at once, and the Keys fixture puts it behind a loopback server and points
// the client's state and network client there. Tests change the script between calls and count the
// requests seen, which shows when a pin or cached home keys spare a fetch. The clock is fixed, so
// attestation times and pin times are exact.
constexpr std::uint64_t kNow = 1800000000;
constexpr std::string_view kHome = "home.test";

// A home that signs attestations, and a messaging server serving claims and device lists.
struct Scripted {
  // Both attest and home_keys derive from this seed, so a signature made by one verifies under the
  // key published by the other.
  crypto::Bytes home_seed = crypto::Bytes(32, 4);
  std::map<std::string, net::Claimed> claims;   // by user id
  std::map<std::string, net::Devices> devices;  // by user id
  // When true, requests for device lists get a cut connection instead of a reply, which the client
  // reports as a network error.
  bool cut_devices = false;

  zolt_proto::SignedAttestation attest(const std::string& device, const std::string& mls_key) const {
    zolt_proto::Attestation a;
    a.v = 1;
    a.home = device.substr(device.find('@') + 1, device.find('/') - device.find('@') - 1);
    a.user = device.substr(0, device.find('@'));
    a.user_id = 1;
    a.device = device.substr(device.find('/') + 1);
    a.auth_key = zolt_proto::b64_encode(crypto::ed25519_from_seed(crypto::Bytes(32, 9)).public_key);
    a.mls_key = mls_key;
    // Times are in seconds and surround the fixed clock: valid from a minute before kNow until a
    // day after it.
    a.issued = kNow - 60;
    a.expires = kNow + 86400;
    // The signature covers this exact text, so the same string must be returned with it and not
    // serialized a second time.
    std::string body = jsonrec::to_string(a);
    auto sig = crypto::ed25519_sign(home_seed, zolt_proto::attestation_signing_text(body));
    return {body, "hk1", zolt_proto::b64_encode(sig)};
  }
  zolt_proto::HomeKeys home_keys() const {
    return {std::string(kHome),
            {{"hk1", zolt_proto::b64_encode(crypto::ed25519_from_seed(home_seed).public_key)}}};
  }
  CannedReply handle(const SeenRequest& r) const {
    if (r.target == "/.well-known/zolt-home.json") return {200, jsonrec::to_string(home_keys())};
    if (r.target.starts_with("/v1/keys/")) {
      // The user id is what follows the 9 characters of "/v1/keys/".
      auto it = claims.find(r.target.substr(9));
      // A user without an entry gets a 200 with an empty claim, not an error, and the device lists
      // below behave the same way.
      return {200, jsonrec::to_string(it == claims.end() ? net::Claimed{} : it->second)};
    }
    if (r.target.starts_with("/v1/accounts/")) {
      if (cut_devices) return {.cut = true};
      std::string user = r.target.substr(13, r.target.find("/devices") - 13);
      auto it = devices.find(user);
      return {200, jsonrec::to_string(it == devices.end() ? net::Devices{} : it->second)};
    }
    return {404, ""};
  }
};

std::string b64(const crypto::Bytes& b) {
  return zolt_proto::b64_encode(b);
}

// Fixture that builds a signed-in device, alice's laptop, around the scripted server. Member order
// matters: dir_ is read from temp_, and server_ comes after script_ so that it is destroyed before
// the script its handler reads.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads script_ at each request, so a test can change claims or device lists after
    // the server has started.
    server_ = std::make_unique<LoopbackServer>([this](const SeenRequest& r) { return script_.handle(r); });
    state_.device_id = "alice@home.test/laptop";
    state_.mls = engine(state_.device_id).mls;  // claimed key packages are checked by this device's engine
    // The messaging server and the home share one address, so the server's request list holds the
    // traffic to both.
    state_.config = net::config_for(server_->base(), {{std::string(kHome), server_->base()}});
    state_.file = StateFile::create(dir_, crypto::Bytes(32, 2));
    api_ = std::make_unique<net::Client>(server_->base(), state_.device_id, net::api_http_client(),
                                         *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 1)));
  }

  // A device engine and one key package of it.
  struct Engine {
    std::shared_ptr<CoreMls> mls;
    crypto::Bytes key_package;
  };
  // Uses EXPECT rather than ASSERT because a fatal assertion can only return from a function
  // without a result.
  static Engine engine(const std::string& identity) {
    auto mls = CoreMls::create(identity);
    EXPECT_TRUE(mls);
    auto kp = (*mls)->key_package();
    EXPECT_TRUE(kp);
    return {*mls, *kp};
  }
  // The device name and the engine are independent here. Passing an engine made for another
  // identity gives a claim whose attestation and key agree while the identity inside the package
  // does not.
  net::ClaimedDevice claimed(const std::string& device, const Engine& e) const {
    return {device, b64(e.key_package), script_.attest(device, b64(e.mls->signature_public_key()))};
  }
  std::size_t requests(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.target.starts_with(prefix);
    return n;
  }

  // The clock counts milliseconds while attestations and pins count seconds, hence the factor of
  // 1000.
  zolt_proto::FixedClock clock_{static_cast<std::int64_t>(kNow) * 1000};
  zolt_testing::TempDir temp_{"zolt-keys"};
  std::filesystem::path dir_ = temp_.path();
  Scripted script_;
  std::unique_ptr<LoopbackServer> server_;
  State state_;
  std::unique_ptr<net::Client> api_;
};

TEST_F(Keys, AttestationsPinOnFirstSightAndAnotherKeyIsAKeyChange) {
  const std::string bob = "bob@home.test/phone";
  const std::string k1 = b64(crypto::Bytes(32, 1)), k2 = b64(crypto::Bytes(32, 2));
  auto first = verify_attestation(state_, *api_, bob, script_.attest(bob, k1));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, crypto::Bytes(32, 1));
  // A fresh pin holds the key, the time it was first seen and no changed key.
  const PinnedDevice pinned{k1, kNow, std::nullopt};
  EXPECT_EQ(state_.contacts.at("bob@home.test").devices.at(bob), pinned);
  EXPECT_EQ(state_.contacts.at("bob@home.test").account, "bob@home.test");

  // Set by hand so the test can show that seeing the same key again keeps the mark and a different
  // key clears it.
  state_.contacts.at("bob@home.test").verified = true;
  // With the clock five seconds on, an equal pin proves that a repeat sighting does not refresh
  // its time.
  clock_.advance_ms(5000);
  ASSERT_TRUE(verify_attestation(state_, *api_, bob, script_.attest(bob, k1)));
  EXPECT_EQ(state_.contacts.at("bob@home.test").devices.at(bob), pinned);
  EXPECT_TRUE(state_.contacts.at("bob@home.test").verified);

  // A different key is refused even though the home signed it. The pin keeps k1, and k2 is only
  // noted in changed_to.
  auto changed = verify_attestation(state_, *api_, bob, script_.attest(bob, k2));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), Error::key_changed("bob@home.test"));
  const Contact& c = state_.contacts.at("bob@home.test");
  EXPECT_FALSE(c.verified);
  EXPECT_EQ(c.devices.at(bob).mls_key, k1);
  EXPECT_EQ(c.devices.at(bob).changed_to, k2);
  EXPECT_EQ(requests("/.well-known/"), 1u) << "the home's keys are fetched once";
}

// Runs refusals in the order the checks are made and counts home requests for each. A wrong device
// or unreadable body is refused with no fetch, and only the bad signature needs the home's keys.
TEST_F(Keys, AnAttestationIsCheckedForItsDeviceBeforeItsHomeIsAsked) {
  struct Case {
    std::string expected;
    zolt_proto::SignedAttestation attestation;
    std::string error;
    std::size_t home_fetches;
  };
  auto forged = script_.attest("bob@home.test/phone", b64(crypto::Bytes(32, 1)));
  // Well-formed base64 of an Ed25519 signature's length, so the refusal comes from verification
  // and not from decoding.
  forged.sig = b64(crypto::Bytes(64, 0));
  const std::vector<Case> cases = {
      {"bob@home.test/phone", script_.attest("bob@home.test/tablet", b64(crypto::Bytes(32, 1))),
       "security: server returned an attestation for bob@home.test/tablet as bob@home.test/phone", 0},
      {"bob@home.test/phone", script_.attest("bob@evil.test/phone", b64(crypto::Bytes(32, 1))),
       "security: server returned an attestation for bob@evil.test/phone as bob@home.test/phone", 0},
      {"bob@home.test/phone", {"not json", "hk1", ""}, "security: bad encoding: attestation json", 0},
      {"bob@home.test/phone", forged, "security: signature does not verify", 1},
  };
  for (const auto& c : cases) {
    // The server's list grows through the whole test, so each case compares against its own
    // starting count.
    const std::size_t before = requests("/.well-known/");
    auto r = verify_attestation(state_, *api_, c.expected, c.attestation);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(requests("/.well-known/") - before, c.home_fetches) << c.error;
  }
  EXPECT_TRUE(state_.contacts.empty());
}

TEST_F(Keys, AClaimIsAcceptedOnlyWhenEveryDeviceMatchesItsAttestation) {
  const std::string phone = "bob@home.test/phone", desk = "bob@home.test/desk";
  const Engine p = engine(phone), d = engine(desk), other = engine("bob@home.test/other");
  auto reply = [](std::vector<net::ClaimedDevice> devices) { return net::Claimed{std::move(devices)}; };
  net::ClaimedDevice not_base64 = claimed(desk, d);
  not_base64.key_package = "@@@";
  // The attestation is right for the desk, but the package was signed with the phone's key.
  net::ClaimedDevice wrong_signer = claimed(desk, d);
  wrong_signer.key_package = b64(p.key_package);  // phone's package under the desk's attestation
  // Here the attested key does match the package's signer. Only the identity inside the package,
  // bob's other device, differs from the desk it is claimed for.
  net::ClaimedDevice wrong_identity = claimed(desk, other);
  wrong_identity.attestation = script_.attest(desk, b64(other.mls->signature_public_key()));

  struct Case {
    net::Claimed claimed;
    std::string error;
  };
  // Three of these start with a valid phone entry, which shows that one bad device refuses the
  // whole claim.
  const std::vector<Case> cases = {
      {reply({claimed(phone, p), claimed("carol@home.test/x", d)}),
       "security: server returned carol@home.test/x for bob@home.test"},
      {reply({claimed("not an identity", d)}), "security: server returned not an identity for bob@home.test"},
      {reply({claimed(phone, p), not_base64}), "security: bad encoding: base64"},
      {reply({claimed(phone, p), wrong_signer}),
       "security: key package for bob@home.test/desk does not match its home attestation"},
      {reply({wrong_identity}),
       "security: key package for bob@home.test/desk does not match its home attestation"},
  };
  for (const auto& c : cases) {
    // Clearing the contacts keeps cases apart: a desk key pinned earlier would turn the last case
    // into a key change instead of a mismatch.
    state_.contacts.clear();
    auto r = accept_claimed(state_, *api_, "bob@home.test", c.claimed);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  state_.contacts.clear();
  script_.claims["bob@home.test"] = reply({claimed(phone, p), claimed(desk, d)});
  auto ok = claim_key_packages(state_, *api_, "bob@home.test");
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].device, phone);
  EXPECT_EQ((*ok)[0].key_package, p.key_package);
  EXPECT_EQ((*ok)[1].device, desk);
  EXPECT_EQ(state_.contacts.at("bob@home.test").devices.size(), 2u);

  // Counts requests of every kind, so the check below also rules out a fetch of home keys or
  // device lists.
  const std::size_t before = server_->requests().size();
  auto none = claim_key_packages(state_, *api_, "nobody@home.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server_->requests().size(), before + 1) << "an empty claim makes no other request";
}

// Runs the member check on one group four times while the script or the pins change, and reads the
// alerts that come back.
TEST_F(Keys, MembersAreCheckedAgainstTheirPinOrTheirHome) {
  const Engine self = engine(state_.device_id), bob = engine("bob@home.test/phone"),
               carol = engine("carol@home.test/desk");
  auto group = self.mls->create_conversation(std::nullopt);
  ASSERT_TRUE(group);
  auto commit = (*group)->add_members({bob.key_package, carol.key_package});
  ASSERT_TRUE(commit && (*group)->merge_pending());
  const std::string id = zolt_proto::hex_encode((*group)->group_id());
  // The check stores its alert on the conversation's entry, so the entry must exist under the
  // group's hex id.
  state_.conversations[id].id = id;

  // Bob's home attests his key; Carol's lists no such device.
  script_.devices["bob@home.test"] = {
      {{"bob@home.test/phone", script_.attest("bob@home.test/phone", b64(bob.mls->signature_public_key()))}}};
  // The group has three members but only Carol raises an alert. Bob is pinned from his home's list
  // on this pass, which the next one relies on.
  auto events = check_member_identity(state_, *api_, id, **group);
  ASSERT_EQ(events.size(), 1u);
  const std::string missing = "security: carol@home.test/desk has no attestation from its home";
  EXPECT_EQ(events[0], (ClientEvent{ClientEvent::Alert{id, "carol@home.test", missing}}));
  EXPECT_EQ(state_.conversations.at(id).alert, missing);
  EXPECT_EQ(state_.contacts.at("bob@home.test").devices.at("bob@home.test/phone").mls_key,
            b64(bob.mls->signature_public_key()));

  // Carol's home now attests another key than the one in the group.
  script_.devices["carol@home.test"] = {
      {{"carol@home.test/desk", script_.attest("carol@home.test/desk", b64(crypto::Bytes(32, 5)))}}};
  const std::size_t before = requests("/v1/accounts/bob");
  events = check_member_identity(state_, *api_, id, **group);
  EXPECT_EQ(requests("/v1/accounts/bob"), before) << "a pinned member costs no request";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ClientEvent::Alert>(events[0].value).detail,
            "security: carol@home.test/desk's key in this conversation does not match its home attestation");

  // Without his pin Bob needs his home again. The lists are now cut off, so he and Carol each
  // raise an alert.
  state_.contacts.erase("bob@home.test");
  script_.cut_devices = true;
  events = check_member_identity(state_, *api_, id, **group);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::get<ClientEvent::Alert>(events[0].value).detail.starts_with("network: "));

  // A fake conversation is needed because the real engine refuses to be created under such an
  // identity.
  testing::FakeConversation odd({(*group)->group_id(), 1, {"not an identity", state_.device_id}});
  state_.conversations.at(id).alert = "before";
  events = check_member_identity(state_, *api_, id, odd);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      (ClientEvent{ClientEvent::Alert{id, std::nullopt, "member with invalid identity not an identity"}}));
  // With no account to name, the alert is only reported as an event, and the one stored on the
  // conversation stays.
  EXPECT_EQ(state_.conversations.at(id).alert, "before");
}

}  // namespace
}  // namespace zolt_client
