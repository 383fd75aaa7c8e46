// The engine on its own: identities, key packages and their check, groups by id, message kinds
// and the export and restore of the whole key store.
#include "mls/validation.hpp"
#include "support.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using namespace zolt_core;
using namespace zolt_core::testing;
using crypto::Bytes;

constexpr const char* kAlice = "alice@example.org/laptop";

TEST(Engine, CreateChecksTheIdentity) {
  for (const char* bad :
       {"alice@example.org", "@example.org/laptop", "alice@example/laptop", "alice@Example.org/x"}) {
    auto e = MlsEngine::create(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().display(), std::string("invalid identity ") + bad + ": expected account@home/device");
  }
  EXPECT_TRUE(MlsEngine::create("alice@example.org./laptop"));
}

TEST(Engine, EachEngineHasItsOwnSigningKey) {
  // Both engines get the same identity, so a difference between their keys can only come from key
  // generation.
  MlsEngine a = engine(kAlice), b = engine(kAlice);
  EXPECT_EQ(a.signature_public_key().size(), 32u);
  EXPECT_NE(a.signature_public_key(), b.signature_public_key());
  for (auto* e : {&a, &b}) {
    std::string code = grouped_code(*e);
    // The code shows 16 bytes of the key as 32 hex digits in eight groups of four, and the seven
    // spaces between them bring the length to 39.
    ASSERT_EQ(code.size(), 39u);
    for (std::size_t i = 0; i < code.size(); ++i) {
      // A group and its space take five characters, so the spaces sit at 4, 9, 14 and so on up to
      // 34.
      if (i % 5 == 4)
        EXPECT_EQ(code[i], ' ');
      else
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(code[i])) && !std::isupper(code[i])) << code;
    }
  }
}

TEST(Engine, KeyPackageValidatesAsTheEnginesOwn) {
  MlsEngine a = engine(kAlice);
  Bytes kp = key_package(a);
  auto checked = validate_key_package(kp);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->identity, kAlice);
  EXPECT_EQ(checked->signature_key, a.signature_public_key());
  // The bytes are a whole MLS message, so the frame is decoded first and the key package taken out
  // of its body.
  auto decoded = mls::deserialize<mls::MlsMessage>(kp, "kp").value();
  const auto& leaf = std::get<mls::KeyPackage>(decoded.body).leaf_node;
  EXPECT_EQ(leaf.capabilities.cipher_suites, std::vector<std::uint16_t>{0x004D});
  // 7,257,600 seconds is 84 days of 86,400 seconds, so the window spans 84 days and one hour in
  // all.
  EXPECT_EQ(leaf.lifetime.not_after - leaf.lifetime.not_before, 3600u + 7'257'600u);
  EXPECT_TRUE(leaf.extensions.empty());
}

TEST(Engine, KeyPackageCheckRefusesBadInput) {
  MlsEngine a = engine(kAlice);
  Bytes kp = key_package(a);
  // Truncated: the decoder's description.
  auto cut = validate_key_package(Bytes(kp.begin(), kp.end() - 3));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), CoreError::Kind::Encoding);
  // Tampered: the signature no longer verifies.
  Bytes tampered = kp;
  // The tenth byte from the end lies in the 64-byte Ed25519 signature that closes a key package,
  // so lengths and framing still decode and only the signature check can fail.
  tampered[tampered.size() - 10] ^= 1;
  auto bad = validate_key_package(tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Mls);
  // A Welcome where a key package belongs.
  auto conv = a.create_conversation().value();
  MlsEngine b = engine("bob@example.net/phone");
  auto out = conv.add_members(a, {key_package(b)}).value();
  EXPECT_EQ(validate_key_package(*out.welcome).error().display(), "encoding: expected a KeyPackage");
  EXPECT_EQ(b.join(kp).error().display(), "encoding: expected a Welcome");
}

TEST(Engine, KeyPackageOutsideItsLifetimeIsRefused) {
  MlsEngine a = engine(kAlice);
  Bytes kp = key_package(a);
  // The package is made before the clock is moved, so its window is set by the real time.
  // FixedClock takes milliseconds, hence the factor 1000, and 85 days ahead lies beyond the 84
  // days and one hour that the window spans.
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(zolt_proto::unix_now() + 85 * 86400) * 1000);
  auto r = validate_key_package(kp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Mls);
}

// A key package made for another suite or with a credential outside the identity rule.
Bytes foreign_key_package(std::uint16_t suite_id, std::string_view identity) {
  // Built with the MLS layer directly, because an engine refuses such an identity and offers only
  // its own suite.
  auto suite = mls::CipherSuite::create(suite_id).value();
  auto pair = suite.generate_signature_key();
  mls::SignatureKey signer{std::move(pair.private_key), std::move(pair.public_key)};
  mls::LeafParams p;
  p.credential.identity = crypto::to_bytes(identity);
  p.capabilities = {{mls::kMls10}, {suite_id}, {}, {}, {mls::kCredentialBasic}};
  // The widest lifetime there is, so that a refusal comes from the suite or the identity and not
  // from the clock.
  p.lifetime = {0, UINT64_MAX};
  auto kps = mls::create_key_package(suite, p, signer).value();
  // validate_key_package reads a framed message, not a bare key package, so the wrapper is needed
  // to get past decoding.
  return mls::serialize(mls::MlsMessage{mls::kMls10, kps.key_package});
}

TEST(Engine, KeyPackageOfAnotherSuiteOrIdentityIsRefused) {
  auto r = validate_key_package(foreign_key_package(0x0001, kAlice));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Ciphersuite);
  EXPECT_EQ(r.error().suite(), 0x0001);
  EXPECT_NE(r.error().display().find("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"), std::string::npos);

  auto id = validate_key_package(foreign_key_package(0x004D, "no-device@example.org"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "invalid identity no-device@example.org: expected account@home/device");
}

TEST(Engine, WelcomeOfAnotherSuiteIsRefused) {
  MlsEngine a = engine(kAlice), b = engine("bob@example.net/phone");
  auto conv = a.create_conversation().value();
  auto out = conv.add_members(a, {key_package(b)}).value();
  auto msg = mls::deserialize<mls::MlsMessage>(*out.welcome, "w").value();
  // Only the decoded copy is altered; out.welcome keeps the real bytes for the joins below.
  std::get<mls::Welcome>(msg.body).cipher_suite = 0x0003;
  auto r = b.join(mls::serialize(msg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Ciphersuite);
  // Truncated Welcome: an encoding error; the engine still joins from the real one.
  EXPECT_EQ(b.join(Bytes(out.welcome->begin(), out.welcome->end() - 1)).error().kind(),
            CoreError::Kind::Encoding);
  ASSERT_TRUE(conv.merge_pending(a));
  // Joining needs the private keys of bob's key package, so this passes only if the two refused
  // attempts left them in his store.
  EXPECT_TRUE(b.join(*out.welcome));
}

TEST(Engine, GroupIdsByLength) {
  MlsEngine a = engine(kAlice);
  // Zero and 256 bytes are refused and 255 is accepted, which fixes the upper bound at 255.
  EXPECT_EQ(a.create_conversation_with_id({}).error().display(), "mls: group id length");
  EXPECT_EQ(a.create_conversation_with_id(Bytes(256, 7)).error().display(), "mls: group id length");
  auto c = a.create_conversation_with_id(Bytes(255, 7));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->epoch(), 0u);
  EXPECT_EQ(c->members(), std::vector<std::string>{kAlice});
  // Creating again over it would lose its state.
  EXPECT_FALSE(a.create_conversation_with_id(Bytes(255, 7)));
  EXPECT_EQ(a.create_conversation().value().group_id().size(), 16u);
}

TEST(Engine, LoadAndForget) {
  MlsEngine a = engine(kAlice);
  EXPECT_EQ(a.conversation(crypto::view("never")).error().kind(), CoreError::Kind::NoSuchConversation);
  auto c = a.create_conversation().value();
  auto loaded = a.conversation(c.group_id());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->members(), c.members());
  ASSERT_TRUE(a.forget_conversation(c));
  EXPECT_EQ(a.conversation(c.group_id()).error().display(), "no such conversation");
}

TEST(Engine, MessageKinds) {
  MlsEngine a = engine(kAlice), b = engine("bob@example.net/phone");
  auto is_other = [](const MessageKind& k) { return std::holds_alternative<MessageKind::Other>(k.value); };
  // Empty input, bytes that are no MLS message and a well-formed key package all come out as
  // Other: group_id_of gives a kind for input it can't place instead of an error.
  EXPECT_TRUE(is_other(group_id_of({})));
  EXPECT_TRUE(is_other(group_id_of(Bytes(100, 0x5a))));
  EXPECT_TRUE(is_other(group_id_of(key_package(a))));
  auto c = a.create_conversation().value();
  auto out = c.add_members(a, {key_package(b)}).value();
  EXPECT_TRUE(std::holds_alternative<MessageKind::Welcome>(group_id_of(*out.welcome).value));
  ASSERT_TRUE(c.merge_pending(a));
  // Read from the framing alone: no group is needed.
  auto kind = group_id_of(send(a, c, "hi"));
  ASSERT_TRUE(std::holds_alternative<MessageKind::Group>(kind.value));
  EXPECT_EQ(std::get<MessageKind::Group>(kind.value).group_id, c.group_id());
}

TEST(Engine, RestoreBringsBackTheWholeStore) {
  MlsEngine a = engine(kAlice), b = engine("bob@example.net/phone");
  auto c = a.create_conversation().value();
  Bytes kp = key_package(b);  // made before the export, used after it
  auto blob = b.export_state().value();
  // Exporting twice gives the same bytes, so an export neither changes the entries nor depends on
  // chance.
  EXPECT_EQ(blob, b.export_state().value());

  auto restored = MlsEngine::restore("bob@example.net/phone", b.signature_public_key(), blob);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->signature_public_key(), b.signature_public_key());
  auto out = c.add_members(a, {kp}).value();
  ASSERT_TRUE(c.merge_pending(a));
  // The original b does not join: the private keys for kp must have come through the blob, or the
  // restored engine could not open the Welcome.
  auto joined = restored->join(*out.welcome);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(read(*restored, *joined, send(a, c, "after restore")), std::string(kAlice) + ": after restore");

  // Brought up under another identity text with the same key.
  EXPECT_TRUE(MlsEngine::restore("bob@example.net/tablet", b.signature_public_key(), blob));
  EXPECT_EQ(MlsEngine::restore("bob@example.net/phone", a.signature_public_key(), blob).error().display(),
            "crypto provider: signature key not in restored state");
  EXPECT_EQ(MlsEngine::restore("bob", b.signature_public_key(), blob).error().kind(),
            CoreError::Kind::InvalidIdentity);
  crypto::SecretBytes empty(crypto::view(kBlobMagic).begin(), crypto::view(kBlobMagic).end());
  // Pads the magic with zero bytes to a length of 16. This reads as a store without entries, so
  // the lookup of the key fails, not the parsing.
  empty.resize(16, 0);
  EXPECT_EQ(MlsEngine::restore(kAlice, a.signature_public_key(), empty).error().display(),
            "crypto provider: signature key not in restored state");
  // Alice's key isn't in this blob either, yet the error is the corrupt state: damage to the blob
  // is reported ahead of a missing key.
  auto cut =
      MlsEngine::restore(kAlice, a.signature_public_key(), crypto::ByteView(blob).first(blob.size() - 1));
  EXPECT_EQ(cut.error().display(), "encoding: corrupt MLS state");
}

}  // namespace
