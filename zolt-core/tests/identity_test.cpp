// The identity rule of credentials, the fingerprint text, credential text and the error texts.
#include "zolt_proto/identity.hpp"

#include <gtest/gtest.h>

#include "zolt_core/engine.hpp"

namespace {

using namespace zolt_core;

TEST(ParseIdentity, AcceptsAndRefusesByTheCredentialRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The two long accounts mark the length limit: 128 characters pass and 129 are refused.
  const Case cases[] = {
      {"alice@example.org/laptop", true},
      {"Alice@example.org/Laptop", true},
      {"alice@.example.org/laptop", true},  // a leading or trailing "." is fine here
      {"alice@example.org./laptop", true},
      {"alice@example.org", false},          // no device
      {"@example.org/laptop", false},        // empty account
      {"alice@example/laptop", false},       // home without "."
      {"alice@Example.org/laptop", false},   // ASCII capital in the home
      {"alice@example.org/lap/top", false},  // "/" inside the device
      {"alice@example.org/", false},
      {"al ice@example.org/laptop", false},
      {"alice@exa\xc2\xa0mple.org/laptop", false},  // no-break space
      {"alice@b@example.org/laptop", false},
      {std::string(128, 'a') + "@example.org/d", true},
      {std::string(129, 'a') + "@example.org/d", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_identity(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidIdentity);
      EXPECT_EQ(r.error().display(), "invalid identity " + c.text + ": expected account@home/device");
    }
  }
  // The protocol's own parser refuses the dotted edges this rule accepts.
  EXPECT_FALSE(zolt_proto::parse_identity("alice@.example.org/laptop"));
  auto id = parse_identity("alice@example.org/laptop");
  EXPECT_EQ(id->account, "alice");
  EXPECT_EQ(id->home, "example.org");
  EXPECT_EQ(id->device, "laptop");
}

TEST(GroupedCode, HexPairsInGroups) {
  crypto::Bytes key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(i));
  // Of the 32 bytes only the first 16 are shown, two to a group, so the text ends at 0f and keys
  // that differ only in later bytes give the same code.
  EXPECT_EQ(grouped_code(key), "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f");
  // A short key is not padded: three bytes give one full group and a last group of one byte.
  EXPECT_EQ(grouped_code(crypto::Bytes{0xab, 0xcd, 0xef}), "abcd ef");
  EXPECT_EQ(grouped_code(crypto::Bytes{}), "");
}

TEST(IdentityText, ReplacesInvalidUtf8) {
  // Fills the credential with raw bytes, so that text which is not valid UTF-8 can be tried as
  // well.
  auto text = [](crypto::Bytes b) {
    mls::Credential c;
    c.identity = std::move(b);
    return identity_text(c);
  };
  EXPECT_EQ(text(crypto::to_bytes("b\xc3\xa9@x.y/z")), "b\xc3\xa9@x.y/z");
  // 0xff can't occur in UTF-8 and becomes one U+FFFD, written ef bf bd. The expected literal is
  // split because b is a hex digit and would be taken into the escape before it.
  EXPECT_EQ(text({'a', 0xff, 'b'}),
            "a\xef\xbf\xbd"
            "b");
  // Both bytes of the unfinished three-byte sequence give a single replacement, not one each.
  EXPECT_EQ(text({'a', 0xe2, 0x82}), "a\xef\xbf\xbd");            // cut short
  // These three bytes would encode U+D800 and are replaced as one unit.
  EXPECT_EQ(text({0xed, 0xa0, 0x80}), "\xef\xbf\xbd");            // surrogate
  EXPECT_EQ(text({0xf0, 0x9f, 0x98, 0x80}), "\xf0\x9f\x98\x80");  // a four-byte character
}

TEST(CoreErrorText, EveryCase) {
  EXPECT_EQ(CoreError::crypto_provider("storage lock").display(), "crypto provider: storage lock");
  EXPECT_EQ(CoreError::mls("x").display(), "mls: x");
  EXPECT_EQ(CoreError::encoding("corrupt MLS state").display(), "encoding: corrupt MLS state");
  EXPECT_EQ(CoreError::ciphersuite(0x0001).display(),
            "peer used ciphersuite MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519; ZOLT only accepts X-Wing");
  // The error can be built for the accepted suite too: it formats the code it is given and does
  // not check it.
  EXPECT_EQ(CoreError::ciphersuite(0x004D).display(),
            "peer used ciphersuite MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519; ZOLT only accepts X-Wing");
  EXPECT_EQ(ciphersuite_name(0x0007), "MLS_256_DHKEMP384_AES256GCM_SHA384_P384");
  // A code without a known name is shown as its hex value, so the text still tells which suite it
  // was.
  EXPECT_EQ(ciphersuite_name(0xbeef), "0xbeef");
  EXPECT_EQ(CoreError::not_member("a@b.c/d").display(), "a@b.c/d is not a member of this conversation");
  EXPECT_EQ(CoreError::no_such_conversation().display(), "no such conversation");
  EXPECT_EQ(CoreError::commit_pending().display(),
            "a commit is already pending; confirm or discard it first");
}

}  // namespace
