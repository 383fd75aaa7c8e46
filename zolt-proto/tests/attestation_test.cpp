/*
 * Checks how signed attestations are verified and read. Body writes the JSON by hand, the fixture
 * signs it with fixed keys, and the tests change one part at a time and compare the exact error.
 * Because the text is signed after the change, a failure normally comes from the check under test
 * and not from the signature. Tests that do aim at the signature alter the attestation after
 * signing or use another key.
 */
#include "zolt_proto/attestation.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "crypto/crypto.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using namespace zolt_proto;
using zolt_testing::hex;

// A fixed time handed to verify_attestation as its last argument, so no result depends on the
// system clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// The fields of a body, written the way a home might write them.
struct Body {
  std::string v = "1";
  std::string home = "example.com";
  std::string user = "alice";
  std::string user_id = "7";
  std::string device = "laptop";
  std::string auth_key;
  std::string mls_key = b64_encode(crypto::Bytes(32, 0x11));
  std::optional<std::string> drop_key;  // JSON value text, e.g. "null" or "\"...\""
  std::string issued = std::to_string(kNow - 10);
  std::string expires = std::to_string(kNow + 1000);

  // Keeps v as the first key, which the tests that cut or insert text at the front depend on. An
  // empty drop_key leaves the key out altogether, which is a different text from one holding null.
  std::string text() const {
    std::string t = "{\"v\":" + v + ",\"home\":\"" + home + "\",\"user\":\"" + user +
                    "\",\"user_id\":" + user_id + ",\"device\":\"" + device + "\",\"auth_key\":\"" +
                    auth_key + "\",\"mls_key\":\"" + mls_key + "\"";
    if (drop_key) t += ",\"drop_key\":" + *drop_key;
    return t + ",\"issued\":" + issued + ",\"expires\":" + expires + "}";
  }
};

class AttestationTest : public ::testing::Test {
 protected:
  // Home_key is the one listed under k1, other_key plays a wrong signer, and device_key supplies
  // the attested auth key. They must stay declared before keys, which is initialised from
  // home_key.
  const SigningKey home_key = signing_key_from_bytes(crypto::Bytes(32, 0xA1)).value();
  const SigningKey other_key = signing_key_from_bytes(crypto::Bytes(32, 0xB2)).value();
  const SigningKey device_key = signing_key_from_bytes(crypto::Bytes(32, 0xC3)).value();
  const HomeKeys keys{"example.com", {{"k1", public_key_b64(home_key)}}};

  Body body() const {
    Body b;
    // Body has no default for auth_key, so tests start from here to get a body that passes unless
    // they change it.
    b.auth_key = public_key_b64(device_key);
    return b;
  }
  static SignedAttestation sign(const SigningKey& key, const std::string& text, std::string kid = "k1") {
    // Signs the labelled text from attestation_signing_text and not the bare body. The text need
    // not be valid JSON, which lets tests sign broken bodies.
    return {text, std::move(kid), b64_encode(key.sign(attestation_signing_text(text)))};
  }
  SignedAttestation sign(const std::string& text) const { return sign(home_key, text); }
  SignedAttestation sign(const Body& b) const { return sign(b.text()); }

  // Turns success into nullopt, so one comparison can expect either a given error or, with
  // std::nullopt, no error at all.
  static std::optional<ProtoError> failure(const std::expected<Attestation, ProtoError>& r) {
    if (r) return std::nullopt;
    return r.error();
  }
};

TEST_F(AttestationTest, ValidAttestationReturnsTheBody) {
  auto b = body();
  // A negative number shows that the user id is read as a signed value.
  b.user_id = "-42";
  const auto att = verify_attestation(sign(b), keys, kNow);
  ASSERT_TRUE(att.has_value()) << att.error();
  EXPECT_EQ(att->v, 1);
  EXPECT_EQ(att->user_id, -42);
  EXPECT_EQ(att->device_id(), "alice@example.com/laptop");
  EXPECT_EQ(att->user_id_text(), "alice@example.com");
  EXPECT_EQ(att->decode_key().value(), crypto::Bytes(32, 0x11));
  EXPECT_FALSE(att->drop_key.has_value());
  EXPECT_EQ(parse_attestation(sign(b)).value(), "example.com");
}

TEST_F(AttestationTest, SigningTextIsLabelNulBody) {
  const auto text = attestation_signing_text("{}");
  EXPECT_EQ(text, crypto::to_bytes(std::string("ZOLT-ATTEST-v1") + '\0' + "{}"));
}

TEST_F(AttestationTest, HomeKeyChecks) {
  // One attestation is reused while only the key list changes, so each error here comes from the
  // home key.
  const auto signed_att = sign(body());
  const auto with_key = [&](std::string ed25519) {
    return failure(
        verify_attestation(signed_att, HomeKeys{"example.com", {{"k1", std::move(ed25519)}}}, kNow));
  };
  EXPECT_EQ(with_key("not base64!"), ProtoError(ProtoError::BadEncoding{"base64"}));
  // Length and point checks report differently. 31 bytes are refused for their size, while the 32
  // bytes below encode y = 2, which has no matching x on the curve, and give "home key".
  EXPECT_EQ(with_key(b64_encode(crypto::Bytes(31, 1))),
            ProtoError(ProtoError::BadEncoding{"expected 32-byte key"}));
  EXPECT_EQ(with_key(b64_encode(hex("0200000000000000000000000000000000000000000000000000000000000000"))),
            ProtoError(ProtoError::BadEncoding{"home key"}));
  // The error names the kid the attestation carries, not one from the key list.
  EXPECT_EQ(failure(verify_attestation(sign(home_key, body().text(), "k9"), keys, kNow)),
            ProtoError(ProtoError::UnknownHomeKey{"k9"}));
  EXPECT_EQ(failure(verify_attestation(signed_att, HomeKeys{"example.com", {}}, kNow)),
            ProtoError(ProtoError::UnknownHomeKey{"k1"}));
}

TEST_F(AttestationTest, OnlyTheFirstKeyWithTheKidIsTried) {
  // The right key is present but second, and the lookup stops at the first k1, so the signature
  // fails. Swapping the two entries makes the same attestation pass.
  const HomeKeys twice{"example.com", {{"k1", public_key_b64(other_key)}, {"k1", public_key_b64(home_key)}}};
  EXPECT_EQ(failure(verify_attestation(sign(body()), twice, kNow)), ProtoError(ProtoError::BadSignature{}));
  const HomeKeys reversed{"example.com",
                          {{"k1", public_key_b64(home_key)}, {"k1", public_key_b64(other_key)}}};
  EXPECT_TRUE(verify_attestation(sign(body()), reversed, kNow).has_value());
}

TEST_F(AttestationTest, SignatureChecks) {
  auto signed_att = sign(body());
  signed_att.sig = "@@@@";
  EXPECT_EQ(failure(verify_attestation(signed_att, keys, kNow)),
            ProtoError(ProtoError::BadEncoding{"base64"}));
  // Valid base64, but one byte short of the 64 that an Ed25519 signature has, so the error moves
  // from "base64" to "signature".
  signed_att.sig = b64_encode(crypto::Bytes(63, 1));
  EXPECT_EQ(failure(verify_attestation(signed_att, keys, kNow)),
            ProtoError(ProtoError::BadEncoding{"signature"}));
  // Signed by another key under the same kid.
  EXPECT_EQ(failure(verify_attestation(sign(other_key, body().text()), keys, kNow)),
            ProtoError(ProtoError::BadSignature{}));
  // Signed over a differently spaced copy: the signature is checked before the body is read.
  auto respaced = sign(body().text() + " ");
  respaced.body = body().text();
  EXPECT_EQ(failure(verify_attestation(respaced, keys, kNow)), ProtoError(ProtoError::BadSignature{}));
  // Unreadable but unsigned body: still a signature failure, not a JSON one.
  auto garbage = sign(body());
  garbage.body = "not json";
  EXPECT_EQ(failure(verify_attestation(garbage, keys, kNow)), ProtoError(ProtoError::BadSignature{}));
}

TEST_F(AttestationTest, SmallOrderHomeKeyIsNotRefused) {
  // The identity point: [S]B - [k]A = [S]B, so (B, S = 1) verifies over any message.
  const HomeKeys weak{
      "example.com",
      {{"k1", b64_encode(hex("0100000000000000000000000000000000000000000000000000000000000000"))}}};
  // The first 32 bytes are R, the encoded base point, and the last 32 are S = 1 in little-endian
  // order. The equation then holds whatever the body hashes to.
  SignedAttestation att{body().text(), "k1",
                        b64_encode(hex("5866666666666666666666666666666666666666666666666666666666666666"
                                       "0100000000000000000000000000000000000000000000000000000000000000"))};
  EXPECT_TRUE(verify_attestation(att, weak, kNow).has_value());
}

TEST_F(AttestationTest, BodyReadingAndVersion) {
  const auto json_error = ProtoError(ProtoError::BadEncoding{"attestation json"});
  const auto text_of = [&](auto change) {
    auto b = body();
    change(b);
    return b.text();
  };
  // Drops everything up to the first comma, so {"v":1,"home":... becomes {"home":... with no v.
  const std::string missing_v = [&] {
    auto t = body().text();
    return "{" + t.substr(t.find(',') + 1);
  }();
  // A v of 256 or -1 fails while the JSON is read, whereas 0 and 2 are read and then refused as
  // versions. The two groups therefore give different errors although each has a wrong v.
  const std::pair<std::string, ProtoError> cases[] = {
      {missing_v, json_error},
      {text_of([](Body& b) { b.user_id = "\"7\""; }), json_error},
      {text_of([](Body& b) { b.v = "256"; }), json_error},
      {text_of([](Body& b) { b.v = "-1"; }), json_error},
      {text_of([](Body& b) { b.v = "1.0"; }), json_error},
      {text_of([](Body& b) { b.issued = "-1"; }), json_error},
      {text_of([](Body& b) { b.drop_key = "5"; }), json_error},
      {body().text() + " {}", json_error},
      {"{\"v\":1," + body().text().substr(1), json_error},  // v given twice
      {text_of([](Body& b) { b.v = "2"; }), ProtoError::BadEncoding{"attestation version"}},
      {text_of([](Body& b) { b.v = "0"; }), ProtoError::BadEncoding{"attestation version"}},
  };
  for (const auto& [text, error] : cases) {
    // Each text gets a good signature; without it every case would stop at BadSignature before the
    // body is read.
    EXPECT_EQ(failure(verify_attestation(sign(text), keys, kNow)), error) << text;
  }
  // Unknown keys, nested values included, are skipped; trailing white space is fine.
  const std::string extra = "{\"x\":{\"y\":[1,{\"z\":null}]}," + body().text().substr(1) + "\n";
  EXPECT_TRUE(verify_attestation(sign(extra), keys, kNow).has_value());
}

TEST_F(AttestationTest, HomeMustBeTheExpectedOne) {
  auto b = body();
  // The signature is good, so only the home differs. The error carries the attested home first and
  // the expected one second.
  b.home = "other.org";
  EXPECT_EQ(failure(verify_attestation(sign(b), keys, kNow)),
            ProtoError(ProtoError::WrongHome{"other.org", "example.com"}));
  // An upper-case home passes the home comparison only against keys of that same spelling, and then
  // fails as an identity.
  b.home = "Example.com";
  EXPECT_EQ(failure(verify_attestation(sign(b), keys, kNow)),
            ProtoError(ProtoError::WrongHome{"Example.com", "example.com"}));
  // Same keys under the capitalised spelling: the comparison now succeeds and the identity check
  // is reached.
  const HomeKeys upper{"Example.com", keys.keys};
  EXPECT_EQ(failure(verify_attestation(sign(b), upper, kNow)),
            ProtoError(ProtoError::InvalidIdentity{"alice@Example.com/laptop"}));
}

TEST_F(AttestationTest, IdentityPartsAreChecked) {
  const std::pair<std::string, std::string> cases[] = {
      {"al/ice", "laptop"},       {"al@ice", "laptop"}, {"alice", "lap top"},
      {"alice", "lap\\u0001top"}, {"", "laptop"},
  };
  for (const auto& [user, device] : cases) {
    auto b = body();
    b.user = user;
    b.device = device;
    const auto error = failure(verify_attestation(sign(b), keys, kNow));
    // Stops here if verification succeeded, since the lines below dereference the optional.
    ASSERT_TRUE(error.has_value()) << user << "/" << device;
    ASSERT_TRUE(error->is<ProtoError::InvalidIdentity>()) << *error;
    // The body holds the six characters of a JSON escape, but the error shows the device after
    // decoding, with one byte 0x01 in their place.
    const std::string decoded_device = device == "lap\\u0001top" ? std::string("lap\x01top") : device;
    EXPECT_EQ(error->get<ProtoError::InvalidIdentity>()->text, user + "@example.com/" + decoded_device);
  }
}

TEST_F(AttestationTest, ValidityWindow) {
  const auto at = [&](std::uint64_t issued, std::uint64_t expires, std::uint64_t now) {
    auto b = body();
    b.issued = std::to_string(issued);
    b.expires = std::to_string(expires);
    return verify_attestation(sign(b), keys, now);
  };
  // An issue time may lie up to 300 seconds ahead of now: 300 passes and 301 is refused.
  EXPECT_TRUE(at(kNow + 300, kNow + 1000, kNow).has_value());
  EXPECT_EQ(failure(at(kNow + 301, kNow + 1000, kNow)), ProtoError(ProtoError::Expired{}));
  // The last second counts as valid: expires equal to now passes, one second earlier does not.
  EXPECT_TRUE(at(kNow - 10, kNow, kNow).has_value());
  EXPECT_EQ(failure(at(kNow - 10, kNow - 1, kNow)), ProtoError(ProtoError::Expired{}));
  EXPECT_EQ(failure(at(kNow - 10, kNow - 1, kNow)).value().to_string(),
            "attestation expired or not yet valid");
  // Near the top of the range the window does not wrap.
  const std::uint64_t max = UINT64_MAX;
  // Issued is only 10 seconds ahead and must pass. A plain now + 300 would wrap round to 289 here
  // and make the issue time look far in the future.
  EXPECT_TRUE(at(max, max, max - 10).has_value());
  EXPECT_EQ(failure(at(max, max, 5)), ProtoError(ProtoError::Expired{}));
}

TEST_F(AttestationTest, AttestedKeyChecks) {
  const auto with = [&](auto change) {
    auto b = body();
    change(b);
    return failure(verify_attestation(sign(b), keys, kNow));
  };
  // Gives a quoted JSON string, because drop_key is inserted into the body as raw value text.
  const auto drop = [](std::size_t n) { return "\"" + b64_encode(crypto::Bytes(n, 3)) + "\""; };
  EXPECT_EQ(with([](Body& b) { b.auth_key = "****"; }), ProtoError(ProtoError::BadEncoding{"base64"}));
  EXPECT_EQ(with([](Body& b) { b.auth_key = b64_encode(crypto::Bytes(31, 1)); }),
            ProtoError(ProtoError::BadEncoding{"expected 32-byte key"}));
  EXPECT_EQ(with([](Body& b) {
              b.auth_key =
                  b64_encode(hex("0200000000000000000000000000000000000000000000000000000000000000"));
            }),
            ProtoError(ProtoError::BadEncoding{"auth key"}));
  // Broken base64 is reported as such before the length is looked at; the 33-byte key below
  // decodes well and gets the error that names the field.
  EXPECT_EQ(with([](Body& b) { b.mls_key = "Zg="; }), ProtoError(ProtoError::BadEncoding{"base64"}));
  EXPECT_EQ(with([](Body& b) { b.mls_key = b64_encode(crypto::Bytes(33, 1)); }),
            ProtoError(ProtoError::BadEncoding{"mls key"}));
  EXPECT_EQ(with([&](Body& b) { b.drop_key = drop(1215); }), ProtoError(ProtoError::BadEncoding{"drop key"}));
  EXPECT_EQ(with([](Body& b) { b.drop_key = "\"Zg\""; }), ProtoError(ProtoError::BadEncoding{"base64"}));
  // Here nullopt means that verification succeeded: 1216 bytes are accepted, while 1215 were
  // refused above. A null drop key passes just as an absent one does.
  EXPECT_EQ(with([&](Body& b) { b.drop_key = drop(1216); }), std::nullopt);
  EXPECT_EQ(with([](Body& b) { b.drop_key = "null"; }), std::nullopt);
}

TEST_F(AttestationTest, ParseAttestationNamesTheHomeOnly) {
  auto b = body();
  // A wrong version and an unreadable signature do not stop parse_attestation. The home it returns
  // is therefore only a claim until verify_attestation has succeeded with that home's keys.
  b.v = "2";
  auto unsigned_att = sign(b);
  unsigned_att.sig = "bad";
  EXPECT_EQ(parse_attestation(unsigned_att).value(), "example.com");
  b.home = "Example.com";
  // The error holds just the home, not the full identity that verify_attestation reports.
  EXPECT_EQ(parse_attestation(sign(b)).error(), ProtoError(ProtoError::InvalidIdentity{"Example.com"}));
  b.home = "localhost";
  EXPECT_EQ(parse_attestation(sign(b)).error(), ProtoError(ProtoError::InvalidIdentity{"localhost"}));
  EXPECT_EQ(parse_attestation(SignedAttestation{"{", "k1", ""}).error(),
            ProtoError(ProtoError::BadEncoding{"attestation json"}));
  // Valid JSON that is not an object gets the same error as the cut-off text above.
  EXPECT_EQ(parse_attestation(SignedAttestation{"[]", "k1", ""}).error(),
            ProtoError(ProtoError::BadEncoding{"attestation json"}));
}

}  // namespace
