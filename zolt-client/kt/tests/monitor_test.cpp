/*
 * Runs the monitor against an in-process HTTP server whose replies come from a fake log that signs
 * heads and builds Merkle proofs from its own leaves, so the monitor's checks work on real data. A
 * test fills the log, the served device lists and the pinned contacts, calls a round, then reads
 * the alerts, the kt records in the state and the requests the server saw. The fake computes each
 * reply from its leaves at that moment, so a test can change the log between or even during
 * rounds. Time stands still, which makes a second round need the force flag.
 */
#include "zolt_client/kt/monitor.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>

#include "../../tests/support/loopback_server.hpp"
#include "crypto/crypto.hpp"
#include "merkle/tree.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_kt/texts.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client::kt {
namespace {

using testing::CannedReply;
using testing::LoopbackServer;
using testing::SeenRequest;

// The fixed clock stands here, so ages are exact: an attestation issued at kNow - 3600 is
// precisely 3600 seconds old. The first unforced round still runs, because last_round starts at 0
// and lies far more than 300 seconds back.
constexpr std::uint64_t kNow = 1800000000;

// A well-formed 32-byte key named by a label.
std::string key(std::string_view label) {
  // Equal labels give equal keys: a pin and an attestation agree exactly when both were made from
  // the same label.
  return zolt_proto::b64_encode(crypto::sha256(crypto::view(label)));
}

// A messaging server's log: attestations as leaves, heads cosigned by one witness.
struct FakeLog {
  crypto::Bytes witness_seed = crypto::Bytes(32, 3);
  crypto::Bytes home_seed = crypto::Bytes(32, 4);
  // The position in this vector is the leaf index. Appending grows the log consistently, while
  // reordering leaves that were already covered by a head makes a fork.
  std::vector<zolt_proto::SignedAttestation> leaves;
  std::map<std::string, std::vector<net::DeviceRecord>> devices;  // served device lists
  bool bad_cosignature = false;
  std::optional<std::uint64_t> gap_after;     // the feed skips the leaf after this index
  bool ignores_size = false;                  // proofs under the newest head, as an older server's
  std::optional<std::uint64_t> index_answer;  // every index lookup answers this
  // What happens to the log when the first request whose target starts with `path` arrives,
  // before it is answered.
  struct Meanwhile {
    // A prefix of the request target, compared before any route is chosen.
    std::string path;
    std::function<void(FakeLog&)> change;
  };
  std::optional<Meanwhile> meanwhile;

  zolt_proto::SignedAttestation attest(const std::string& device, const std::string& mls_key,
                                       std::uint64_t issued) const {
    zolt_proto::Attestation a;
    a.v = 1;
    a.home = "home.test";
    a.user = device.substr(0, device.find('@'));
    a.user_id = 1;
    a.device = device.substr(device.find('/') + 1);
    // Derived from the device name alone, so two attestations of one device share this key even
    // when their mls_key differs.
    a.auth_key = key("auth-" + a.device);
    a.mls_key = key(mls_key);
    a.issued = issued;
    a.expires = issued + 365 * 86400;
    std::string body = jsonrec::to_string(a);
    // The signature covers the serialized body, so the very same string must be returned with it.
    // The id "hk1" has to match the one in home_keys(), where the scanner's key comes from.
    auto sig = crypto::ed25519_sign(home_seed, zolt_proto::attestation_signing_text(body));
    return {body, "hk1", zolt_proto::b64_encode(sig)};
  }
  // Hashes of the first `size` leaves, or of the whole log without a size. Cutting to a prefix
  // rebuilds the tree as it was under an older head, which lets proofs be made for that head after
  // the log has grown.
  std::vector<merkle::Hash> hashes(std::optional<std::uint64_t> size = std::nullopt) const {
    std::vector<merkle::Hash> h;
    for (const auto& l : leaves)
      if (h.size() < size.value_or(leaves.size())) h.push_back(zolt_kt::leaf_hash(l));
    return h;
  }
  static std::string joined(const std::vector<merkle::Hash>& proof) {
    crypto::Bytes bytes;
    for (const auto& h : proof) bytes.insert(bytes.end(), h.begin(), h.end());
    return zolt_proto::b64_encode(bytes);
  }
  // The id is computed from the public key, so the configured pair is one that witness_set()
  // accepts.
  zolt_proto::HomeKey witness() const {
    auto pair = crypto::ed25519_from_seed(witness_seed);
    return {zolt_kt::witness_id(pair.public_key), zolt_proto::b64_encode(pair.public_key)};
  }
  zolt_proto::HomeKeys home_keys() const {
    return {"home.test", {{"hk1", zolt_proto::b64_encode(crypto::ed25519_from_seed(home_seed).public_key)}}};
  }

  CannedReply handle(const SeenRequest& r) {
    // Returns the raw value up to the next '&', without percent-decoding: for "index=1&size=2",
    // query("size") is "2". The index lookup below relies on the value staying encoded.
    auto query = [&](std::string_view name) -> std::optional<std::string> {
      auto at = r.target.find(std::string(name) + "=");
      if (at == std::string::npos) return std::nullopt;
      auto rest = r.target.substr(at + name.size() + 1);
      return rest.substr(0, rest.find('&'));
    };
    if (meanwhile && r.target.starts_with(meanwhile->path)) {
      // Moved out before the reset, which would otherwise destroy the function about to be called.
      // Resetting first makes the change happen once, so a repeated request meets the changed log
      // without changing it again.
      auto change = std::move(meanwhile->change);
      meanwhile.reset();
      change(*this);
    }
    if (r.target == "/v1/kt/cosigned") {
      zolt_kt::TreeHead head{leaves.size(), zolt_proto::b64_encode(merkle::root(hashes()))};
      auto text = zolt_kt::cosignature_bytes(head, kNow);
      auto sig = crypto::ed25519_sign(witness_seed, *text);
      // Flipping one bit leaves the reply well formed but its cosignature invalid, so the round
      // fails on the witness count and not on parsing.
      if (bad_cosignature) sig[0] ^= 1;
      zolt_kt::CosignedTreeHead c{head, {{witness().kid, kNow, zolt_proto::b64_encode(sig)}}};
      return {200, jsonrec::to_string(c)};
    }
    if (r.target.starts_with("/v1/kt/index?")) {
      if (index_answer) return {200, "{\"index\":" + std::to_string(*index_answer) + "}"};
      // Still percent-encoded, so each leaf key is encoded the same way before comparing. The
      // first match wins, giving the lowest index when the same leaf was logged twice.
      std::string key = *query("leaf");
      for (std::size_t i = 0; i < leaves.size(); ++i) {
        std::string k = zolt_kt::leaf_key(leaves[i]);
        std::string enc;
        for (char ch : k) {
          if (ch == '+')
            enc += "%2B";
          else if (ch == '/')
            enc += "%2F";
          else if (ch == '=')
            enc += "%3D";
          else
            enc += ch;
        }
        if (enc == key) return {200, "{\"index\":" + std::to_string(i) + "}"};
      }
      // The monitor treats a missing leaf differently from a failed lookup: it weighs the age of
      // the attestation and may raise an alert, where other errors are just logged.
      return {404, R"({"error":"no such leaf"})"};
    }
    if (r.target.starts_with("/v1/kt/proof/inclusion?")) {
      std::uint64_t index = std::stoull(*query("index"));
      const auto asked = query("size");
      // With ignores_size the proof is built for the newest tree. It then fails under a smaller
      // verified head, which is what drives the monitor to fetch a fresh head and ask again.
      std::uint64_t size = asked && !ignores_size ? std::stoull(*asked) : leaves.size();
      if (size > leaves.size()) return {400, ""};
      if (index >= size) return {404, ""};
      // Built over the first `size` leaves, so a proof for size 2 still verifies under the size 2
      // head when a third leaf has arrived.
      const auto proof = merkle::inclusion_proof(hashes(size), index);
      return {200, jsonrec::to_string(zolt_kt::InclusionBundle{index, joined(proof)})};
    }
    if (r.target.starts_with("/v1/kt/proof/consistency?")) {
      std::uint64_t old_size = std::stoull(*query("old")), new_size = std::stoull(*query("new"));
      // A proof from an empty tree or to a size the log has not reached is refused. The monitor
      // skips this request when it holds no head or one of size 0.
      if (old_size == 0 || old_size > new_size || new_size > leaves.size()) return {400, ""};
      const auto proof = merkle::consistency_proof(hashes(new_size), old_size);
      return {200, jsonrec::to_string(zolt_kt::ConsistencyBundle{old_size, new_size, joined(proof)})};
    }
    if (r.target.starts_with("/v1/kt/leaves?")) {
      // Serves the rest of the log in one page whatever limit was asked; the tests stay far below
      // the 500 leaves of a page.
      std::uint64_t from = std::stoull(*query("from"));
      std::vector<zolt_kt::LeafItem> page;
      for (std::uint64_t i = from; i < leaves.size(); ++i) {
        // The leaves after the gap keep their true indexes. With gap_after 1 and from 1, the page
        // holds indexes 1 and 3, and the monitor sees the jump.
        if (gap_after && i == *gap_after + 1) continue;
        page.push_back({i, leaves[i]});
      }
      return {200, jsonrec::to_string(page)};
    }
    if (r.target.starts_with("/v1/accounts/")) {
      // 13 is the length of "/v1/accounts/", so the slice is the account between that prefix and
      // "/devices".
      std::string user = r.target.substr(13, r.target.find("/devices") - 13);
      auto it = devices.find(user);
      // An unknown account gets an empty list and not an error, so the monitor simply finds
      // nothing to prove for it.
      return {200, jsonrec::to_string(
                       net::Devices{it == devices.end() ? std::vector<net::DeviceRecord>{} : it->second})};
    }
    return {404, ""};
  }
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackServer>([this](const SeenRequest& r) { return log_.handle(r); });
    // The sink writes into this fixture, so TearDown must remove it before the members are
    // destroyed.
    log::set_sink([this](log::Level, std::string_view, std::string_view text) { lines_.emplace_back(text); });
    st_.device_id = "alice@home.test/laptop";
    st_.auth_secret = crypto::to_secret(crypto::Bytes(32, 1));
    // Two hours old, past the 3600 second grace period: if a test leaves this attestation out of
    // the log, the monitor reports the own key as missing.
    st_.attestation = log_.attest(st_.device_id, "mls-laptop", kNow - 7200);
    st_.home_keys["home.test"] = log_.home_keys();
    st_.config = net::config_for(server_->base(), {});
    st_.config.witnesses = {{log_.witness().kid, log_.witness().ed25519}};
    // No attestation counts as older than the start of logging, so the grace period alone decides
    // whether a missing key is reported.
    st_.config.kt_since = 0;
    st_.file = StateFile::create(dir_, crypto::Bytes(32, 2));
    client_ = std::make_unique<net::Client>(server_->base(), st_.device_id, net::api_http_client(),
                                            *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 1)));
  }
  void TearDown() override { log::set_sink(nullptr); }

  // Trusts the device with the key made from `label`. Use the label given to attest() for a match,
  // or another one for a conflict. The account is the part before '/'.
  void pin(const std::string& device, const std::string& label) {
    std::string user = device.substr(0, device.find('/'));
    auto& c = st_.contacts[user];
    c.account = user;
    c.devices[device] = {key(label), kNow - 9000, std::nullopt};
  }
  static bool any_contains(const std::vector<Alert>& alerts, std::string_view text) {
    return std::any_of(alerts.begin(), alerts.end(),
                       [&](const Alert& a) { return a.detail.find(text) != std::string::npos; });
  }

  zolt_proto::FixedClock clock_{static_cast<std::int64_t>(kNow) * 1000};
  zolt_testing::TempDir temp_{"zolt-kt"};
  // Reads temp_, so it must be declared after it. Likewise log_ stands before server_, so the
  // server is destroyed first and its handler cannot outlive the log it answers from.
  std::filesystem::path dir_ = temp_.path();
  FakeLog log_;
  std::unique_ptr<LoopbackServer> server_;
  State st_;
  std::unique_ptr<net::Client> client_;
  std::vector<std::string> lines_;
};

// The own leaf has index 1, so the feed walk starts at 2: "old" at index 0 is never read, the
// intruder at 3 is found, and monitor_next ends at 4.
TEST_F(MonitorTest, ProvesKeysAndReportsAHiddenDeviceOnce) {
  auto bob = log_.attest("bob@home.test/phone", "mls-bob", kNow - 7200);
  log_.leaves = {log_.attest("alice@home.test/old", "mls-old", kNow - 99999), st_.attestation, bob,
                 log_.attest("alice@home.test/intruder", "mls-x", kNow - 100)};
  // The second entry names a device that is not pinned, so the monitor passes over it without a
  // proof or an alert.
  log_.devices["bob@home.test"] = {{"bob@home.test/phone", bob}, {"bob@home.test/unpinned", bob}};
  pin("bob@home.test/phone", "mls-bob");

  auto alerts = monitor(st_, *client_, false);
  ASSERT_EQ(alerts.size(), 1u) << (alerts.empty() ? (lines_.empty() ? "" : lines_.back()) : alerts[0].detail);
  EXPECT_EQ(alerts[0].account, "alice@home.test");
  EXPECT_EQ(alerts[0].detail,
            "A new device \"alice@home.test/intruder\" was registered for your account (attested " +
                std::to_string(kNow - 100) +
                ", key hk1). If this wasn't you, change your home.test password now and contact "
                "security@zolt.example.");
  EXPECT_TRUE(st_.kt.checked.contains(checked_entry("alice@home.test/laptop", key("mls-laptop"))));
  EXPECT_TRUE(st_.kt.checked.contains(checked_entry("bob@home.test/phone", key("mls-bob"))));
  EXPECT_EQ(st_.kt.monitor_next, 4u);
  ASSERT_TRUE(st_.kt.head);
  EXPECT_EQ(st_.kt.head->size, 4u);

  const std::size_t before = server_->requests().size();
  EXPECT_TRUE(monitor(st_, *client_, false).empty());
  EXPECT_EQ(server_->requests().size(), before) << "within 300 s nothing is asked";
  // The walk would start at 4, which equals the head's size, so the feed is not read again.
  EXPECT_TRUE(monitor(st_, *client_, true).empty()) << "a reported device is not reported again";

  // Accepting a key change makes the device due for a new proof.
  st_.contacts["bob@home.test"].devices["bob@home.test/phone"].mls_key = key("mls-bob-2");
  // Never added to the leaves. It carries the newly pinned key and thus passes the pin comparison,
  // then its lookup finds nothing and its age of 7200 seconds exceeds the grace period.
  auto bob2 = log_.attest("bob@home.test/phone", "mls-bob-2", kNow - 7200);
  log_.devices["bob@home.test"] = {{"bob@home.test/phone", bob2}};
  auto unlogged = monitor(st_, *client_, true);
  ASSERT_EQ(unlogged.size(), 1u);
  EXPECT_EQ(unlogged[0].detail,
            "bob@home.test/phone's key is not in the public key-transparency log. Compare safety numbers "
            "before trusting it.");
  EXPECT_EQ(unlogged[0].account, "bob@home.test");
}

TEST_F(MonitorTest, ServedKeyDifferentFromThePinnedOneIsAnAlert) {
  // This attestation is in the log and provable, yet must not vouch for the different key that is
  // pinned. The comparison comes before any proof, so the device stays unchecked.
  auto served = log_.attest("bob@home.test/phone", "mls-other", kNow - 7200);
  log_.leaves = {st_.attestation, served};
  log_.devices["bob@home.test"] = {{"bob@home.test/phone", served}};
  pin("bob@home.test/phone", "mls-bob");
  auto alerts = monitor(st_, *client_, true);
  ASSERT_FALSE(alerts.empty());
  EXPECT_TRUE(any_contains(alerts, "bob@home.test/phone's key failed the key-transparency check ("));
  EXPECT_FALSE(st_.kt.checked.contains(checked_entry("bob@home.test/phone", key("mls-bob"))));
}

TEST_F(MonitorTest, UnvouchedHeadAndGracePeriod) {
  log_.leaves = {st_.attestation};
  log_.bad_cosignature = true;
  auto alerts = monitor(st_, *client_, true);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].detail.starts_with(
      "Key transparency check failed (not enough valid witness cosignatures: 0 of 1 required)."));
  EXPECT_FALSE(alerts[0].account);
  // A refused head is not stored; otherwise later heads would be measured against one that no
  // witness vouched for.
  EXPECT_FALSE(st_.kt.head);

  // A contact key attested exactly an hour ago is not reported; a second later it is.
  log_.bad_cosignature = false;
  auto fresh = log_.attest("bob@home.test/phone", "mls-bob", kNow - 3600);
  log_.devices["bob@home.test"] = {{"bob@home.test/phone", fresh}};
  pin("bob@home.test/phone", "mls-bob");
  // 3600 > 3600 is false, so nothing is said. The device is not recorded as checked either, which
  // keeps it due for the round below, where 3601 > 3600 holds.
  EXPECT_TRUE(monitor(st_, *client_, true).empty());
  log_.devices["bob@home.test"] = {
      {"bob@home.test/phone", log_.attest("bob@home.test/phone", "mls-bob", kNow - 3601)}};
  EXPECT_TRUE(any_contains(monitor(st_, *client_, true), "is not in the public key-transparency log"));
}

TEST_F(MonitorTest, NewDeviceBeforeAGapIsStillReported) {
  log_.leaves = {st_.attestation, log_.attest("alice@home.test/intruder", "mls-x", kNow - 100),
                 log_.attest("carol@home.test/a", "m", kNow - 100),
                 log_.attest("dave@home.test/a", "m", kNow - 100)};
  log_.gap_after = 1;
  auto alerts = monitor(st_, *client_, true);
  EXPECT_TRUE(any_contains(alerts, "A new device \"alice@home.test/intruder\""));
  // The run of consecutive indexes from 1 ends after one leaf, so the scanner advances to 2 and
  // the next round asks again from the skipped leaf.
  EXPECT_EQ(st_.kt.monitor_next, 2u);
}

TEST_F(MonitorTest, NoWitnessNoRoundButTheSessionIsToldOnce) {
  EXPECT_TRUE(auditing(st_.config));
  for (auto unusable : {std::vector<std::pair<std::string, std::string>>{},
                        std::vector<std::pair<std::string, std::string>>{{"not-an-id", "not-a-key"}}}) {
    st_.config.witnesses = unusable;
    // Stands for a new session, so the second unusable configuration is announced as well.
    st_.kt.off_told = false;
    EXPECT_FALSE(auditing(st_.config));
    EXPECT_EQ(monitor(st_, *client_, true), (std::vector<Alert>{{std::nullopt, std::string(kAuditingOff)}}));
    EXPECT_TRUE(monitor(st_, *client_, true).empty());
    EXPECT_TRUE(monitor(st_, *client_, false).empty());
    EXPECT_TRUE(server_->requests().empty());
    // The round returns before the time is recorded, so the interval does not hold back the first
    // real audit once a usable witness is configured.
    EXPECT_EQ(st_.kt.last_round, 0u);
  }
  // What was told is not part of the saved state.
  KtState saved = st_.kt;
  saved.off_told = false;
  // Holds although off_told differs: comparison leaves that flag out, as the serialized form below
  // does.
  EXPECT_EQ(saved, st_.kt);
  EXPECT_EQ(jsonrec::to_string(saved), jsonrec::to_string(st_.kt));
}

// The log moves on between the head and a proof. A proof is asked for at the size of the head the
// device verified; one that fails is asked again once under a fresh head consistent with the held
// one before anything is said; what is really wrong is still said, and said again next round.
TEST_F(MonitorTest, AProofIsCheckedAtTheVerifiedHeadAndAskedAgainOnceBeforeAWarning) {
  const auto old = log_.attest("dave@home.test/old", "mls-old", kNow - 99999);
  const auto own = st_.attestation;
  const auto pad = log_.attest("carol@home.test/pad", "mls-pad", kNow - 100);
  const auto intruder = log_.attest("alice@home.test/intruder", "mls-x", kNow - 100);
  const auto registers = [](zolt_proto::SignedAttestation a) {
    return [a](FakeLog& l) { l.leaves.push_back(a); };
  };
  // Reversing keeps the size but changes the root, so no consistency proof is fetched and the
  // conflict shows as two different roots for one size.
  const auto forks = [](FakeLog& l) { std::reverse(l.leaves.begin(), l.leaves.end()); };
  const std::string failed = "alice@home.test/laptop's key failed the key-transparency check (";
  const std::string fork = "Key transparency check failed (";
  struct Case {
    const char* name;
    std::vector<zolt_proto::SignedAttestation> logged;
    bool ignores_size;
    std::optional<std::uint64_t> index_answer;
    std::optional<FakeLog::Meanwhile> meanwhile;
    // A failed proof costs one more head request, and a second proof request unless the new head
    // is refused. Leaves of the own home read from the feed add one proof each.
    std::size_t heads, proofs;  // requests of the first round
    std::uint64_t held;         // the size of the head held after it
    std::string alert, next;    // the start of its one alert and of the next round's; empty: none
  };
  // In the second case the proof for size 2 comes back for size 3 and fails, a head of size 3 is
  // accepted, and the repeated proof passes. The feed then yields leaf 2, whose proof is the
  // third. In the fork case the fresh head is refused, so the count stays at one proof and the
  // held head stays at size 2. In the last case the lookup finds no leaf, so no proof is asked.
  const Case cases[] = {
      {"a device registers while the proof is asked",
       {old, own},
       false,
       {},
       FakeLog::Meanwhile{"/v1/kt/proof/inclusion", registers(pad)},
       1,
       1,
       2,
       "",
       ""},
      // The second proof past the own device's is the new leaf's, read from the feed.
      {"an older server answers under the head published meanwhile",
       {old, own},
       true,
       {},
       FakeLog::Meanwhile{"/v1/kt/proof/inclusion", registers(pad)},
       2,
       3,
       3,
       "",
       ""},
      {"an own-home leaf logged after the head waits for a head that holds it",
       {old, own, pad},
       false,
       {},
       FakeLog::Meanwhile{"/v1/kt/leaves", registers(intruder)},
       1,
       2,
       3,
       "",
       "A new device \"alice@home.test/intruder\""},
      // The third is the feed's proof of the own leaf.
      {"the lookup names a leaf that is not this key",
       {old, own},
       false,
       0,
       {},
       2,
       3,
       2,
       failed + "inclusion proof does not verify)",
       failed + "inclusion proof does not verify)"},
      {"the log forks while the proof is asked",
       {old, own},
       false,
       {},
       FakeLog::Meanwhile{"/v1/kt/proof/inclusion", forks},
       2,
       1,
       2,
       fork,
       fork},
      {"a key the log does not hold",
       {old},
       false,
       {},
       {},
       1,
       0,
       1,
       "alice@home.test/laptop's key is not in the public key-transparency log",
       "alice@home.test/laptop's key is not in the public key-transparency log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the head, the proved keys and the feed position, so a case is not judged against the
    // log of the one before it.
    st_.kt = KtState{};
    log_.leaves = c.logged;
    log_.ignores_size = c.ignores_size;
    log_.index_answer = c.index_answer;
    log_.meanwhile = c.meanwhile;
    // The server's request list keeps growing across cases; counting starts here to cover this
    // case's first round alone.
    const std::size_t before = server_->requests().size();
    auto count = [&](std::string_view path) {
      const auto seen = server_->requests();
      return static_cast<std::size_t>(
          std::count_if(seen.begin() + static_cast<long>(before), seen.end(),
                        [&](const SeenRequest& r) { return r.target.starts_with(path); }));
    };
    auto said = [](const std::vector<Alert>& alerts, const std::string& start) {
      // An empty start demands silence, and any other demands exactly one alert, so an extra alert
      // fails the case too.
      if (start.empty()) return alerts.empty();
      return alerts.size() == 1 && alerts[0].detail.starts_with(start);
    };
    auto alerts = monitor(st_, *client_, true);
    EXPECT_TRUE(said(alerts, c.alert)) << (alerts.empty() ? "no alert" : alerts[0].detail);
    EXPECT_EQ(count("/v1/kt/cosigned"), c.heads);
    EXPECT_EQ(count("/v1/kt/proof/inclusion"), c.proofs);
    ASSERT_TRUE(st_.kt.head);
    EXPECT_EQ(st_.kt.head->size, c.held);
    // The own key is recorded as proved exactly when the round was silent. A key recorded after a
    // failure would not be due again, and its warning would not be repeated.
    EXPECT_EQ(st_.kt.checked.contains(checked_entry(st_.device_id, key("mls-laptop"))), c.alert.empty());
    // Every proof named the size of the head the device held when it asked.
    for (const auto& r : server_->requests())
      if (r.target.starts_with("/v1/kt/proof/inclusion?"))
        EXPECT_NE(r.target.find("&size="), std::string::npos);
    // The mid-request change is already spent, but index_answer and the altered leaves remain, so
    // a lasting fault is reported again.
    alerts = monitor(st_, *client_, true);
    EXPECT_TRUE(said(alerts, c.next)) << (alerts.empty() ? "no alert" : alerts[0].detail);
  }
}

TEST_F(MonitorTest, AnIssueTimeNearTheEndOfTimeIsNotMissing) {
  // The grace period is added to a stamp the peer chose; the sum must not wrap around.
  log_.leaves = {st_.attestation};
  // This attestation is not in the log, so the grace check is reached. Adding 3600 to UINT64_MAX -
  // 100 would wrap to 3499 and look long past; the monitor first tests now > issued, which is
  // false here.
  log_.devices["bob@home.test"] = {
      {"bob@home.test/phone", log_.attest("bob@home.test/phone", "mls-bob", UINT64_MAX - 100)}};
  pin("bob@home.test/phone", "mls-bob");
  auto alerts = monitor(st_, *client_, true);
  EXPECT_FALSE(any_contains(alerts, "is not in the public key-transparency log")) << alerts.size();
}

}  // namespace
}  // namespace zolt_client::kt
