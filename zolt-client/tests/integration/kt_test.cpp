// Key-transparency rounds against the test server's log: a clean log raises nothing, and each way
// the server can misbehave raises its alert.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support.hpp"
#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace integration {
namespace {

namespace kt = zolt_client::kt;
using Alerts = std::vector<kt::Alert>;

constexpr std::string_view kTell = "tell security@zolt.example.";

Alerts round(const Device& d) {
  return kt::monitor(d.state(), d.client(), true);
}

std::string details(const Alerts& alerts) {
  std::string out;
  for (const auto& a : alerts) out += "[" + a.account.value_or("null") + "] " + a.detail + "\n";
  return out;
}

// Pins every listed device of `owner`'s account for `viewer`, with the keys of their attestations.
void pin_devices(const Device& viewer, const std::vector<const Device*>& devices) {
  for (const Device* d : devices) {
    zolt_client::Contact& c = viewer.state().contacts[d->state().my_user_id()];
    c.account = d->state().my_user_id();
    c.devices[d->id()] =
        zolt_client::PinnedDevice{zolt_proto::b64_encode(d->mls->signature_public_key()), 0, {}};
  }
}

// Holds the next inclusion proof request at the server until the returned guard lets it go;
// whether the request arrived (within a minute).
class HeldProof {
 public:
  explicit HeldProof(const TestServer& server) : server_(server) {
    server.fault({{"path", "/v1/kt/proof/inclusion"}, {"action", "delay"}, {"delay_ms", 120000}});
  }
  ~HeldProof() { release(); }
  HeldProof(const HeldProof&) = delete;
  HeldProof& operator=(const HeldProof&) = delete;

  // Whether the request reached the server: its rule is used up once it is taken.
  [[nodiscard]] bool arrived() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
      auto rules = server_.admin("GET", "/faults");
      if (rules && (*rules)["faults"].empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void release() {
    if (!released_) (void)server_.admin("POST", "/faults/release");
    released_ = true;
  }

 private:
  const TestServer& server_;
  bool released_ = false;
};

// The size of the head the server publishes now, asked through `device`.
std::uint64_t published_size(const Device& device) {
  auto head = zolt_client::net::get_json<zolt_kt::CosignedTreeHead>(device.client(), "/v1/kt/cosigned");
  return head ? head->head.size : 0;
}

// The server is shared by the tests of this suite; each uses accounts of its own.
class KeyTransparency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = TestServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the test server did not start"; }
  void TearDown() override {
    if (!server_) return;
    server_->clear_faults();
    (void)server_->admin("POST", "/clock", {{"offset", 0}});
  }
  static TestServer* server_;
};
TestServer* KeyTransparency::server_ = nullptr;

TEST_F(KeyTransparency, ACleanLogRaisesNothingAndAnUnknownDeviceOfTheOwnAccountOnce) {
  const std::string alice = server_->new_account("alice");
  Device laptop = enroll_or_fail(*server_, alice, "laptop");
  ASSERT_TRUE(laptop.handle.state);
  const auto& state = laptop.state().kt;

  auto alerts = round(laptop);
  EXPECT_EQ(alerts, Alerts{}) << details(alerts);
  ASSERT_TRUE(state.head.has_value());
  EXPECT_TRUE(state.monitor_started);
  EXPECT_FALSE(state.checked.empty());
  // Without `force` the next round waits for its interval and sends nothing.
  server_->fault({{"path", "/v1/kt/cosigned"}, {"status", 503}});
  EXPECT_EQ(kt::monitor(laptop.state(), laptop.client(), false), Alerts{});
  EXPECT_EQ((*server_->admin("GET", "/faults"))["faults"].size(), 1u);
  server_->clear_faults();

  // A device nobody enrolled from this account shows up in the log.
  auto forged = server_->admin("POST", "/homes/zolt.test/attest", {{"username", alice}, {"device", "ghost"}});
  ASSERT_TRUE(forged) << forged.error();
  ASSERT_TRUE(server_->admin("POST", "/kt/append", {{"attestation", *forged}}));
  const auto body = nlohmann::json::parse((*forged)["body"].get<std::string>());
  const std::string user = alice + "@zolt.test";
  const Alerts expected{{user, "A new device \"" + user +
                                   "/ghost\" was registered for your account (attested " +
                                   std::to_string(body["issued"].get<std::uint64_t>()) + ", key " +
                                   (*forged)["kid"].get<std::string>() +
                                   "). If this wasn't you, change your zolt.test password now and contact "
                                   "security@zolt.example."}};
  alerts = round(laptop);
  EXPECT_EQ(alerts, expected) << details(alerts);
  // Reported once.
  alerts = round(laptop);
  EXPECT_EQ(alerts, Alerts{}) << details(alerts);
}

TEST_F(KeyTransparency, AContactDeviceHiddenFromTheLogIsReportedAfterTheGracePeriod) {
  const std::string alice = server_->new_account("alice"), bob = server_->new_account("bob");
  Device laptop = enroll_or_fail(*server_, alice, "laptop");
  Device desk = enroll_or_fail(*server_, bob, "desk");
  ASSERT_TRUE(server_->admin("POST", "/kt/hide", {{"device", bob + "@zolt.test/hidden"}}));
  Device hidden = enroll_or_fail(*server_, bob, "hidden");
  ASSERT_TRUE(laptop.handle.state && desk.handle.state && hidden.handle.state);
  pin_devices(laptop, {&desk, &hidden});

  // Registered just now: not reported yet.
  auto alerts = round(laptop);
  EXPECT_EQ(alerts, Alerts{}) << details(alerts);
  EXPECT_EQ(laptop.state().kt.checked.size(), 2u);  // the own device and the desk

  // An hour and a bit later, on both clocks.
  ASSERT_TRUE(server_->admin("POST", "/clock", {{"offset", 3700}}));
  zolt_proto::FixedClock later(static_cast<std::int64_t>(zolt_proto::unix_now_ms()) + 3'700'000);
  const std::string user = bob + "@zolt.test";
  const Alerts expected{
      {user, user + "/hidden's key is not in the public key-transparency log. Compare safety numbers "
                    "before trusting it."}};
  alerts = round(laptop);
  EXPECT_EQ(alerts, expected) << details(alerts);
  // It stays unproved, so the alert comes again.
  alerts = round(laptop);
  EXPECT_EQ(alerts, expected) << details(alerts);
}

TEST_F(KeyTransparency, AKeyOtherThanThePinnedOneOrAnUnprovableOneFailsTheCheck) {
  const std::string alice = server_->new_account("alice"), bob = server_->new_account("bob");
  Device laptop = enroll_or_fail(*server_, alice, "laptop");
  Device desk = enroll_or_fail(*server_, bob, "desk");
  ASSERT_TRUE(laptop.handle.state && desk.handle.state);
  ASSERT_EQ(round(laptop), Alerts{});
  const std::string user = bob + "@zolt.test";

  // The server's device list shows the desk with a logged key other than the one pinned for it.
  pin_devices(laptop, {&desk});
  laptop.state().contacts[user].devices[desk.id()].mls_key = zolt_proto::b64_encode(crypto::Bytes(32, 7));
  auto alerts = round(laptop);
  EXPECT_EQ(
      alerts,
      (Alerts{{user, desk.id() +
                         "'s key failed the key-transparency check (the logged attestation does not carry "
                         "the key pinned for this device). Compare safety numbers before trusting it."}}))
      << details(alerts);

  // The right key, but its inclusion proof cannot be had, asked for once and once again under a
  // fresh head.
  pin_devices(laptop, {&desk});
  server_->fault({{"path", "/v1/kt/proof/inclusion"}, {"status", 503}, {"error", "no proof"}, {"count", 2}});
  alerts = round(laptop);
  EXPECT_EQ(
      alerts,
      (Alerts{{user, desk.id() +
                         "'s key failed the key-transparency check (server error 503: no proof). Compare "
                         "safety numbers before trusting it."}}))
      << details(alerts);
  // A proof refused once is had the second time: the device is proved, nothing is said, and it
  // is not fetched again.
  server_->fault({{"path", "/v1/kt/proof/inclusion"}, {"status", 503}, {"error", "no proof"}});
  alerts = round(laptop);
  EXPECT_TRUE((*server_->admin("GET", "/faults"))["faults"].empty());
  EXPECT_EQ(alerts, Alerts{}) << details(alerts);
  EXPECT_EQ(laptop.state().kt.checked.size(), 2u);
}

// A proof request held at the server while another device registers, publishing a head past the
// one the device verified: the proof is asked for and checked at the verified head's size, so a
// good key raises nothing, run after run.
TEST_F(KeyTransparency, AProofHeldWhileAnotherDeviceRegistersStillProvesAGoodKey) {
  const std::string alice = server_->new_account("alice"), bob = server_->new_account("bob");
  Device laptop = enroll_or_fail(*server_, alice, "laptop");
  ASSERT_TRUE(laptop.handle.state);
  const auto& state = laptop.state().kt;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    laptop.state().kt.checked.clear();  // the own key is due for its proof again
    std::future<Alerts> audit;
    HeldProof held(*server_);
    audit = std::async(std::launch::async, [&] { return round(laptop); });
    ASSERT_TRUE(held.arrived()) << "the proof request never reached the server";
    Device desk = enroll_or_fail(*server_, bob, "desk-" + std::to_string(run));
    ASSERT_TRUE(desk.handle.state);
    held.release();
    const Alerts alerts = audit.get();
    EXPECT_EQ(alerts, Alerts{}) << details(alerts);
    EXPECT_EQ(state.checked.size(), 1u);
    // Proved under the head it held, behind the one the desk's registration published.
    ASSERT_TRUE(state.head);
    EXPECT_LT(state.head->size, published_size(desk));
  }
}

// A log that forks while a proof is held fails the proof and then the fresh head's check: the
// round says so at once, once, and keeps the head it trusted.
TEST(KeyTransparencyHeld, ALogForkedWhileAProofIsHeldRaisesTheCheckFailedAlertAtOnce) {
  auto server = TestServer::start();
  ASSERT_NE(server, nullptr);
  const std::string alice = server->new_account("alice");
  Device phone = enroll_or_fail(*server, alice, "phone");
  Device laptop = enroll_or_fail(*server, alice, "laptop");
  ASSERT_TRUE(laptop.handle.state && phone.handle.state);
  ASSERT_EQ(round(laptop), Alerts{});
  const auto trusted = laptop.state().kt.head;
  laptop.state().kt.checked.clear();
  std::future<Alerts> audit;
  HeldProof held(*server);
  audit = std::async(std::launch::async, [&] { return round(laptop); });
  ASSERT_TRUE(held.arrived()) << "the proof request never reached the server";
  ASSERT_TRUE(server->admin("POST", "/kt/rewrite"));
  held.release();
  const Alerts alerts = audit.get();
  ASSERT_EQ(alerts.size(), 1u) << details(alerts);
  EXPECT_TRUE(alerts[0].detail.starts_with("Key transparency check failed (")) << alerts[0].detail;
  EXPECT_TRUE(alerts[0].detail.ends_with(kTell)) << alerts[0].detail;
  EXPECT_EQ(laptop.state().kt.head, trusted);
  EXPECT_TRUE(laptop.state().kt.checked.empty());
}

// A restart reads the witness setting as the sign-in did, so the restored session audits; without
// the setting auditing is off, and the first round says so once.
TEST_F(KeyTransparency, ARestoredSessionAuditsAsTheSignInDidOrSaysItCannot) {
  const std::string alice = server_->new_account("alice");
  Device laptop = enroll_or_fail(*server_, alice, "laptop");
  ASSERT_TRUE(laptop.handle.state);
  ASSERT_EQ(round(laptop), Alerts{});
  ASSERT_TRUE(laptop.state().save());
  auto reopen = [&](const zolt_client::net::Environment& env) {
    auto plaintext = zolt_client::read_saved_state(*laptop.state().file);
    EXPECT_TRUE(plaintext && *plaintext);
    return zolt_client::restore_state(
        **plaintext, *laptop.state().file,
        [&](crypto::ByteView blob)
            -> std::expected<std::shared_ptr<zolt_client::MlsAccess>, zolt_client::MlsError> {
          auto engine = zolt_client::CoreMls::restore(laptop.id(), laptop.mls->signature_public_key(), blob);
          if (!engine) return std::unexpected(engine.error());
          return *engine;
        },
        env);
  };

  const zolt_client::net::Environment env(server_->info().env.begin(), server_->info().env.end());
  auto restored = reopen(env);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->config.witnesses, laptop.state().config.witnesses);
  EXPECT_EQ(restored->config.witness_quorum, laptop.state().config.witness_quorum);
  EXPECT_TRUE(kt::auditing(restored->config));
  auto forged = server_->admin("POST", "/homes/zolt.test/attest", {{"username", alice}, {"device", "ghost"}});
  ASSERT_TRUE(forged) << forged.error();
  ASSERT_TRUE(server_->admin("POST", "/kt/append", {{"attestation", *forged}}));
  auto alerts = kt::monitor(*restored, laptop.client(), true);
  ASSERT_EQ(alerts.size(), 1u) << details(alerts);
  EXPECT_TRUE(alerts[0].detail.starts_with("A new device \"" + alice + "@zolt.test/ghost\""))
      << details(alerts);

  auto bare = reopen({});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(kt::auditing(bare->config));
  alerts = kt::monitor(*bare, laptop.client(), true);
  EXPECT_EQ(alerts, (Alerts{{std::nullopt, std::string(kt::kAuditingOff)}})) << details(alerts);
  alerts = kt::monitor(*bare, laptop.client(), true);
  EXPECT_EQ(alerts, Alerts{}) << details(alerts);
}

// Each own-home leaf of the feed costs a proof request under the state lock: a round asks for a
// bounded number, stops before the first leaf it could not prove, and goes on from there next round.
TEST_F(KeyTransparency, FeedProofsPerRoundAreBoundedAndTheRestWaits) {
  const std::string alice = server_->new_account("alice");
  Device laptop = enroll_or_fail(*server_, alice, "laptop");
  ASSERT_TRUE(laptop.handle.state);
  ASSERT_EQ(round(laptop), Alerts{});
  const std::size_t extra = 5;
  auto filled = server_->admin(
      "POST", "/kt/fill",
      {{"home", "zolt.test"}, {"username", alice}, {"count", kt::kFeedProofsPerRound + extra}});
  ASSERT_TRUE(filled) << filled.error();
  const std::uint64_t first = (*filled)["first"].get<std::uint64_t>();
  const std::uint64_t size = (*filled)["size"].get<std::uint64_t>();
  const auto& state = laptop.state().kt;
  const std::uint64_t start = state.monitor_next;
  ASSERT_LE(start, first);

  auto alerts = round(laptop);
  ASSERT_EQ(alerts.size(), kt::kFeedProofsPerRound) << details(alerts);
  for (const auto& a : alerts)
    EXPECT_TRUE(a.detail.starts_with("A new device \"" + alice + "@zolt.test/fill-"));
  EXPECT_EQ(state.monitor_next, first + kt::kFeedProofsPerRound);
  EXPECT_LT(state.monitor_next, size);
  alerts = round(laptop);
  EXPECT_EQ(alerts.size(), extra) << details(alerts);
  EXPECT_EQ(state.monitor_next, size);
}

// A feed page longer than the 500 leaves asked for is cut: the leaves past the cut are read by the
// next request, from where the cut page ended.
TEST(KeyTransparencyFeed, APageLongerThanAskedIsCut) {
  auto server =
      TestServer::start({"--account", "seed@zolt.test:seed-pw", "--account", "filler@other.test:filler-pw"});
  ASSERT_NE(server, nullptr);
  const std::string alice = server->new_account("alice");
  Device laptop = enroll_or_fail(*server, alice, "laptop");
  ASSERT_TRUE(laptop.handle.state);
  ASSERT_EQ(round(laptop), Alerts{});
  auto filled =
      server->admin("POST", "/kt/fill", {{"home", "other.test"}, {"username", "filler"}, {"count", 600}});
  ASSERT_TRUE(filled) << filled.error();
  const std::uint64_t size = (*filled)["size"].get<std::uint64_t>();
  auto settings = server->admin("POST", "/kt/settings", {{"feed_page", 100000}});
  ASSERT_TRUE(settings) << settings.error();
  const std::uint64_t before = (*settings)["feed_requests"].get<std::uint64_t>();
  const std::uint64_t from = laptop.state().kt.monitor_next;

  auto alerts = round(laptop);
  EXPECT_EQ(alerts, Alerts{}) << details(alerts);
  EXPECT_EQ(laptop.state().kt.monitor_next, size);
  auto after = server->admin("POST", "/kt/settings", nlohmann::json::object());
  ASSERT_TRUE(after) << after.error();
  const std::uint64_t pages = (size - from + kt::kFeedPage - 1) / kt::kFeedPage;
  EXPECT_EQ((*after)["feed_requests"].get<std::uint64_t>() - before, pages);
}

// Each case spoils the whole log, so each gets a server of its own.
TEST(KeyTransparencyHead, AForkedOrUnvouchedLogRaisesTheCheckFailedAlertEveryRound) {
  struct Case {
    const char* name;
    const char* hook;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"history rewritten", "/kt/rewrite", nullptr},
      {"cosignature spoiled", "/kt/settings", {{"cosign", "bad"}}},
      {"no cosignature", "/kt/settings", {{"cosign", "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TestServer::start();
    ASSERT_NE(server, nullptr);
    const std::string alice = server->new_account("alice");
    Device phone = enroll_or_fail(*server, alice, "phone");  // before the laptop: not new to it
    Device laptop = enroll_or_fail(*server, alice, "laptop");
    ASSERT_TRUE(laptop.handle.state && phone.handle.state);
    auto first = round(laptop);
    ASSERT_EQ(first, Alerts{}) << details(first);
    const auto trusted = laptop.state().kt.head;
    ASSERT_TRUE(trusted && trusted->size == 2u);

    ASSERT_TRUE(server->admin("POST", c.hook, c.body));
    for (int again = 0; again < 2; ++again) {
      auto alerts = round(laptop);
      ASSERT_EQ(alerts.size(), 1u) << details(alerts);
      EXPECT_EQ(alerts[0].account, std::nullopt);
      EXPECT_TRUE(alerts[0].detail.starts_with("Key transparency check failed (")) << alerts[0].detail;
      EXPECT_TRUE(alerts[0].detail.ends_with(kTell)) << alerts[0].detail;
      EXPECT_EQ(laptop.state().kt.head, trusted);
    }
  }
}

}  // namespace
}  // namespace integration
