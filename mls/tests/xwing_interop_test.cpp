// Joining a group on the X-Wing suite made by another MLS implementation, and reading its messages.
#include <gtest/gtest.h>

#include "mls/group.hpp"
#include "vector_util.hpp"

namespace {

using namespace mls;
using mls_test::hx;

// Plays the joining member from a recorded session: it loads the member's key package with its
// private keys, opens the welcome, and then compares the group's state and exported secret with
// the recording before it reads messages. The order matters, because the messages decrypt only
// with keys from the joined epoch and each one moves the group's ratchets on.
constexpr auto secret = mls_test::secret_hx;
constexpr auto mls_message = mls_test::message_hx;

TEST(XWingInterop, JoinDecryptAndExport) {
  ZOLT_VECTORS(path, "ts-mls-generated/welcome-join-0x004d.json");
  auto v = zolt_testing::read_json(path);
  CipherSuite s = *CipherSuite::create(kSuiteXWing);
  MLS_REQUIRE_HPKE(s);

  KeyPackageSecrets bob;
  bob.key_package = std::get<KeyPackage>(mls_message(v["bob_key_package"]).body);
  bob.init_private = secret(v["bob_init_private_key"]);
  bob.encryption_private = secret(v["bob_encryption_private_key"]);
  bob.signature_private = secret(v["bob_signature_private_key_seed"]);
  ASSERT_TRUE(validate_key_package(s, bob.key_package, std::nullopt));

  GroupConfig config;  // the system's own settings: ciphertext only, padding 256
  auto group = Group::join(std::get<Welcome>(mls_message(v["welcome"]).body), bob, config);
  ASSERT_TRUE(group) << group.error().text;
  EXPECT_EQ(group->epoch(), v["epoch"].get<std::uint64_t>());
  EXPECT_EQ(group->group_id(), hx(v["group_id"]));
  // Members get equal authenticators only if their key schedules agree, so a mismatch here points
  // to the join and not to message decryption.
  EXPECT_EQ(Bytes(group->epoch_authenticator().begin(), group->epoch_authenticator().end()),
            hx(v["epoch_authenticator"]));
  const auto& ex = v["exporter"];
  auto exported = group->export_secret(ex["label"].get<std::string>(), hx(ex["context"]),
                                       ex["length"].get<std::size_t>());
  ASSERT_TRUE(exported);
  EXPECT_EQ(Bytes(exported->begin(), exported->end()), hx(ex["secret"]));

  for (std::size_t i = 0; i < v["private_messages"].size(); ++i) {
    // All messages go through the same group object in recorded order, so the receiving state
    // carries over from one to the next.
    auto received = group->process(mls_message(v["private_messages"][i]));
    ASSERT_TRUE(received) << i << ": " << received.error().text;
    const auto& app = std::get<ApplicationMessage>(received->content);
    EXPECT_EQ(app.sender, 0u);
    EXPECT_EQ(Bytes(app.data.begin(), app.data.end()), hx(v["plaintexts"][i]));
  }
  // Each message opens once.
  EXPECT_FALSE(group->process(mls_message(v["private_messages"][0])));
  // The commit was for the epoch before the join.
  EXPECT_FALSE(group->process(mls_message(v["commit"])));
}

}  // namespace
