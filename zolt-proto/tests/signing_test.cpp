/*
 * Tests signing keys, the canonical text of a request and the signed request built from it.
 * Signing takes the time from the clock and a fresh nonce, puts them into the canonical text with
 * device, method, path and body hash, and signs that text. The result carries device, time, nonce
 * and signature, which become four headers. With the method, path and body, a verifier can rebuild
 * the same text, and the tests do just that.
 */
#include "zolt_proto/signing.hpp"

#include <gtest/gtest.h>

#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using namespace zolt_proto;
using zolt_testing::hex;

const auto kSeed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigningKey test_key() {
  return signing_key_from_bytes(kSeed).value();
}

// Lengths just below and above the limit are refused, and so are zero and 64 bytes; input is
// neither padded nor cut.
TEST(SigningKey, FromBytesNeedsExactly32) {
  for (const std::size_t n : {0u, 31u, 33u, 64u}) {
    const auto key = signing_key_from_bytes(crypto::Bytes(n, 7));
    ASSERT_FALSE(key.has_value()) << n;
    EXPECT_EQ(key.error().to_string(), "bad encoding: expected 32-byte key");
  }
}

TEST(SigningKey, SeedGivesTheRfc8032PublicKey) {
  const auto key = test_key();
  EXPECT_EQ(zolt_testing::to_hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(public_key_b64(key), b64_encode(key.public_key()));
  // Base64 turns 32 bytes into 44 characters, counting one padding sign.
  EXPECT_EQ(public_key_b64(key).size(), 44u);
  EXPECT_EQ(public_key_b64(test_key()), public_key_b64(key));
  EXPECT_EQ(crypto::Bytes(key.seed().begin(), key.seed().end()), kSeed);
}

TEST(SigningKey, GeneratedKeysDifferAndRoundTripThroughTheirSeed) {
  const auto a = generate_signing_key();
  const auto b = generate_signing_key();
  EXPECT_NE(a.public_key(), b.public_key());
  // The seed alone restores the key pair, since the public key is derived from it.
  EXPECT_EQ(signing_key_from_bytes(a.seed()).value().public_key(), a.public_key());
}

TEST(CanonicalRequest, ExactText) {
  const auto body = crypto::to_bytes("{\"a\":1}");
  // The method is passed in lower case and must come out as POST. The body enters only as the hex
  // of its SHA-256, and no line feed follows that last line.
  const std::string expected = std::string(labels::kRequest) +
                               "\nalice@example.com/laptop\nPOST\n/v1/send?x=1\n1700000000\n"
                               "00112233445566778899aabbccddeeff\n" +
                               hex_encode(crypto::sha256(body));
  EXPECT_EQ(canonical_request("alice@example.com/laptop", "post", "/v1/send?x=1", 1700000000,
                              "00112233445566778899aabbccddeeff", body),
            expected);
}

TEST(CanonicalRequest, LinesFollowTheirRules) {
  // The nonce is fixed to "n" so that the expected texts stay short.
  const auto text = [](std::string_view device, std::string_view method, std::string_view path,
                       std::uint64_t time, crypto::ByteView body) {
    return canonical_request(device, method, path, time, "n", body);
  };
  const std::string prefix = std::string(labels::kRequest) + "\n";
  // Only ASCII letters are upper-cased.
  EXPECT_EQ(text("d", "g\xc3\xa9t-x", "/p", 5, {}), prefix + "d\nG\xc3\xa9T-X\n/p\n5\nn\n" + kEmptySha256);
  // No body and an empty body both hash zero bytes; time 0 is "0".
  const crypto::Bytes empty;
  EXPECT_EQ(text("d", "GET", "/p", 0, empty), prefix + "d\nGET\n/p\n0\nn\n" + kEmptySha256);
  // The query is part of the path line.
  EXPECT_NE(text("d", "GET", "/v1/inbox?wait=50", 1, {}), text("d", "GET", "/v1/inbox?wait=2", 1, {}));
  // A device text with a line feed is taken as given.
  EXPECT_EQ(text("a\nb", "GET", "/p", 1, {}), prefix + "a\nb\nGET\n/p\n1\nn\n" + kEmptySha256);
  // The largest unsigned 64-bit time must print in full, without turning negative.
  EXPECT_EQ(text("d", "GET", "/p", 18446744073709551615u, {}),
            prefix + "d\nGET\n/p\n18446744073709551615\nn\n" + kEmptySha256);
}

TEST(SignRequest, SignsTheCanonicalTextWithFreshNonceAndClockTime) {
  // The clock is not passed to sign_request; declaring it here is what sets the time. It counts
  // milliseconds, and the signed time is whole seconds: 1700000123456 gives 1700000123, with the
  // rest dropped.
  FixedClock clock(1'700'000'123'456);
  const auto key = test_key();
  const auto body = crypto::to_bytes("payload");
  const auto a = sign_request(key, "alice@example.com/laptop", "put", "/v1/blobs/ab", body);
  const auto b = sign_request(key, "alice@example.com/laptop", "put", "/v1/blobs/ab", body);
  EXPECT_EQ(a.device, "alice@example.com/laptop");
  EXPECT_EQ(a.time, 1'700'000'123u);
  EXPECT_TRUE(is_lower_hex(a.nonce, 32));
  // A 64-byte signature takes 88 base64 characters, padding included.
  EXPECT_EQ(a.sig.size(), 88u);
  EXPECT_NE(a.nonce, b.nonce);
  // Ed25519 is deterministic and the clock stands still, so the signatures differ only because the
  // nonces do.
  EXPECT_NE(a.sig, b.sig);
  for (const auto& r : {a, b}) {
    // Rebuilds the text from the returned fields, as a receiver would. The same signature must
    // then fail for a path that differs in its last letter.
    const auto text = canonical_request(r.device, "PUT", "/v1/blobs/ab", r.time, r.nonce, body);
    EXPECT_TRUE(crypto::ed25519_verify(key.public_key(), crypto::view(text), b64_decode(r.sig).value()));
    const auto other = canonical_request(r.device, "PUT", "/v1/blobs/ac", r.time, r.nonce, body);
    EXPECT_FALSE(crypto::ed25519_verify(key.public_key(), crypto::view(other), b64_decode(r.sig).value()));
  }
}

TEST(SignRequest, TimeLineIsZeroBeforeTheEpoch) {
  // Five seconds before the epoch. The time field is unsigned, so a negative value is clamped to 0
  // rather than wrapping to a huge number.
  FixedClock clock(-5000);
  EXPECT_EQ(sign_request(test_key(), "d", "GET", "/", {}).time, 0u);
}

TEST(SignRequest, HeadersInOrder) {
  // Filled in by hand, so the exact header values can be checked without signing. The time becomes
  // decimal text and the other fields are copied unchanged.
  const SignedRequest r{"alice@example.com/laptop", 42, "00ff", "c2ln"};
  const auto headers = signature_headers(r);
  EXPECT_EQ(headers[0],
            (std::pair<std::string_view, std::string>{"x-zolt-device", "alice@example.com/laptop"}));
  EXPECT_EQ(headers[1], (std::pair<std::string_view, std::string>{"x-zolt-time", "42"}));
  EXPECT_EQ(headers[2], (std::pair<std::string_view, std::string>{"x-zolt-nonce", "00ff"}));
  EXPECT_EQ(headers[3], (std::pair<std::string_view, std::string>{"x-zolt-sig", "c2ln"}));
}

}  // namespace
