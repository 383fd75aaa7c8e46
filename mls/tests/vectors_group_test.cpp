// Welcome processing and whole-group scenarios (passive clients) against the interop vectors.
#include <gtest/gtest.h>

#include <map>

#include "mls/group.hpp"
#include "vector_util.hpp"

namespace {

using namespace mls;
using mls_test::hx;
// Replays recorded group sessions as a member that only receives. One test opens a Welcome step by
// step and checks its signature and confirmation tag. The others join through the Welcome, then
// feed in each epoch's proposals and commit in order, comparing the epoch authenticator after the
// join and after each commit. A map of skip counts is passed by reference through joining and
// processing, and is printed at the end.
constexpr auto message = mls_test::message_hx;

// Features the system never uses. A scenario stopped by one of these errors is counted as
// skipped, with the reason; any other failure fails the test.
const std::map<std::string, std::string> kUnusedFeatures = {
    {"resumption pre-shared keys are not supported", "resumption pre-shared keys"},
    {"unsupported proposal type 5", "ReInit proposals"},
    {"unsupported proposal type 6", "external init (external commits)"},
    {"unsupported proposal type 7", "GroupContextExtensions proposals"},
    {"group context extensions are not supported", "group context extensions"},
    {"external senders are not accepted", "external senders"},
};

// The lookup needs the exact error text, so rewording one of these messages in the library turns a
// skip into a test failure. The counter is changed only on a match.
bool unused_feature(const Error& e, std::map<std::string, int>& skipped) {
  auto it = kUnusedFeatures.find(e.text);
  if (it == kUnusedFeatures.end()) return false;
  ++skipped[it->second];
  return true;
}

void report(const std::map<std::string, int>& skipped) {
  for (const auto& [reason, n] : skipped)
    std::cout << "  skipped " << n << " scenario(s): " << reason << "\n";
}

TEST(WelcomeVectors, SecretsGroupInfoSignatureAndConfirmationTag) {
  MLS_VECTORS(cases, "welcome.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    // The skip returns from the whole test, not just this case, so later cases do not run either.
    MLS_REQUIRE_HPKE(s);
    MlsMessage kp = message(c["key_package"]);
    MlsMessage welcome = message(c["welcome"]);
    auto opened =
        open_welcome(s, std::get<Welcome>(welcome.body), std::get<KeyPackage>(kp.body), hx(c["init_priv"]));
    ASSERT_TRUE(opened) << opened.error().text;
    const GroupInfo& gi = opened->group_info;
    EXPECT_TRUE(verify_group_info(s, gi, hx(c["signer_pub"])));
    auto secrets =
        derive_epoch_secrets_from_joiner(s, opened->secrets.joiner_secret, {}, serialize(gi.group_context));
    ASSERT_TRUE(secrets);
    // The MAC key comes from the joiner secret and the serialized group context, so a matching tag
    // shows that both were recovered correctly.
    EXPECT_EQ(s.mac(secrets->confirmation_key, gi.group_context.confirmed_transcript_hash),
              gi.confirmation_tag);

    // A private key that differs in one effective bit must not open the Welcome. Flipping the
    // lowest bit of byte 0 would prove nothing, since X25519 clears it and would use the same
    // scalar.
    Bytes wrong_init = hx(c["init_priv"]);
    wrong_init[1] ^= 1;  // not a bit X25519 clamps away
    EXPECT_FALSE(open_welcome(s, std::get<Welcome>(welcome.body), std::get<KeyPackage>(kp.body), wrong_init));
  }
}

GroupConfig passive_config(const nlohmann::json& c) {
  GroupConfig config;
  // Secrets are keyed by their decoded id; a repeated id would keep the last secret, and an empty
  // list leaves the map empty.
  for (const auto& psk : c["external_psks"]) {
    Bytes secret = hx(psk["psk"]);
    config.external_psks[hx(psk["psk_id"])] = SecretBytes(secret.begin(), secret.end());
  }
  config.require_encrypted_handshake = false;
  config.padding_block = 0;
  return config;
}

// Joins as the passive client of a scenario; nullopt when the scenario uses an unused feature.
std::optional<Group> join_passive(const nlohmann::json& c, std::map<std::string, int>& skipped) {
  KeyPackageSecrets kps;
  kps.key_package = std::get<KeyPackage>(message(c["key_package"]).body);
  kps.init_private = mls_test::secret_hx(c["init_priv"]);
  kps.encryption_private = mls_test::secret_hx(c["encryption_priv"]);
  kps.signature_private = mls_test::secret_hx(c["signature_priv"]);
  std::optional<RatchetTreeNodes> tree;
  // A null entry leaves the optional empty, so the join is given no tree besides the Welcome.
  if (!c["ratchet_tree"].is_null())
    tree = deserialize<RatchetTreeNodes>(hx(c["ratchet_tree"]), "ratchet tree").value();
  auto group = Group::join(std::get<Welcome>(message(c["welcome"]).body), kps, passive_config(c), tree);
  // Both kinds of failure return nullopt, but only an unexpected one marks the test as failed; the
  // caller moves on to the next scenario either way.
  if (!group) {
    if (unused_feature(group.error(), skipped)) return std::nullopt;
    ADD_FAILURE() << "join: " << group.error().text;
    return std::nullopt;
  }
  // EXPECT is used because ASSERT macros need a function returning void.
  EXPECT_EQ(Bytes(group->epoch_authenticator().begin(), group->epoch_authenticator().end()),
            hx(c["initial_epoch_authenticator"]));
  return std::move(*group);
}

void follow(const char* file) {
  MLS_VECTORS(cases, file);
  std::map<std::string, int> skipped;
  int passed = 0;
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    MLS_REQUIRE_HPKE(s);
    auto group = join_passive(c, skipped);
    if (!group) continue;
    bool stopped = false;
    std::size_t n = 0;
    for (const auto& e : c["epochs"]) {
      SCOPED_TRACE("epoch entry " + std::to_string(n++));
      // Proposals go in before the commit, because a commit can refer to earlier proposals by hash
      // and needs them already known.
      for (const auto& p : e["proposals"]) {
        auto r = group->process(message(p));
        if (!r && unused_feature(r.error(), skipped)) {
          // This leaves only the proposal loop; the flag then ends the epoch loop and keeps the
          // scenario out of the passed count.
          stopped = true;
          break;
        }
        ASSERT_TRUE(r) << "proposal: " << r.error().text;
      }
      if (stopped) break;
      auto r = group->process(message(e["commit"]));
      if (!r && unused_feature(r.error(), skipped)) {
        stopped = true;
        break;
      }
      ASSERT_TRUE(r) << "commit: " << r.error().text;
      // Fatal because each epoch builds on the one before, so after a mismatch the later
      // comparisons would mean nothing.
      ASSERT_EQ(Bytes(group->epoch_authenticator().begin(), group->epoch_authenticator().end()),
                hx(e["epoch_authenticator"]));
    }
    if (!stopped) ++passed;
  }
  std::cout << file << ": " << passed << " scenario(s) followed to the end\n";
  report(skipped);
  // Without this, a file whose scenarios were all skipped would count as a success.
  EXPECT_GT(passed, 0);
}

TEST(PassiveClientVectors, Welcome) {
  follow("passive-client-welcome.json");
}
TEST(PassiveClientVectors, HandlingCommit) {
  follow("passive-client-handling-commit.json");
}
TEST(PassiveClientVectors, Random) {
  follow("passive-client-random.json");
}

}  // namespace
