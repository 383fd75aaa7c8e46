/*
 * Checks the envelope format from outside through seal and open, and from inside with envelopes
 * built by hand. The fixture shares two key pairs across its tests and makes repeatable messages,
 * so a test can recompute what it expects to read back. For plaintexts that seal would not write,
 * craft encrypts arbitrary bytes under the same suite, label and header, which lets open get past
 * authentication to its layout checks. Times are plain numbers passed in, so nothing depends on
 * the clock.
 */
#include "zolt_drop/drop.hpp"

#include <gtest/gtest.h>

#include <set>

#include "hpke/hpke.hpp"
#include "zolt_proto/labels.hpp"

namespace {

using zolt_drop::DropError;
using zolt_drop::KeyPair;

// The pairs belong to the suite, not to one test: they are created before its first test, deleted
// after its last, and only handed out as const references.
class DropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recipient_ = new KeyPair(KeyPair::generate().value());
    other_ = new KeyPair(KeyPair::generate().value());
  }
  static void TearDownTestSuite() {
    delete recipient_;
    delete other_;
  }
  static const KeyPair& recipient() { return *recipient_; }
  static const KeyPair& other() { return *other_; }

  // Depends only on the length, so calling it again gives the expected plaintext; the bytes run 1,
  // 8, 15 and wrap at 256.
  static crypto::Bytes message(std::size_t n) {
    crypto::Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return m;
  }
  static crypto::Bytes sealed(std::size_t n, std::uint64_t expiry = 1000) {
    return zolt_drop::seal(recipient().public_bytes(), message(n), expiry).value();
  }

 private:
  static inline KeyPair* recipient_ = nullptr;
  static inline KeyPair* other_ = nullptr;
};

TEST_F(DropTest, BucketsAndEnvelopeSizes) {
  // Lengths sit on both sides of each bucket edge. An envelope is its bucket plus 1127 bytes of
  // prefix and a 16-byte tag: 1012 gives 1024 + 1143 = 2167, and 1013 gives 4096 + 1143 = 5239.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 2167},      {1012, 2167},   {1013, 5239},   {4084, 5239},    {4085, 17527},
      {16372, 17527}, {16373, 66679}, {65524, 66679}, {65525, 263287}, {262132, 263287},
  };
  for (const auto& [length, envelope_size] : cases) {
    const auto envelope = sealed(length);
    EXPECT_EQ(envelope.size(), envelope_size) << length;
    // The time equals the default expiry of sealed, the last second at which the envelope opens.
    const auto opened = zolt_drop::open(recipient(), envelope, 1000);
    ASSERT_TRUE(opened) << length << ": " << opened.error();
    EXPECT_EQ(crypto::Bytes(opened->begin(), opened->end()), message(length)) << length;
  }
}

TEST_F(DropTest, EnvelopeHeader) {
  const auto envelope = sealed(10);
  // The last two bytes are the encapsulation length, 0x0460 = 1120.
  EXPECT_EQ(crypto::Bytes(envelope.begin(), envelope.begin() + 7),
            (crypto::Bytes{'Z', 'O', 'L', 'D', 1, 0x04, 0x60}));
}

TEST_F(DropTest, TooLarge) {
  // One byte above the limit of 262144 - 12 = 262132.
  const auto got = zolt_drop::seal(recipient().public_bytes(), message(262133), 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DropError::TooLarge{262132});
  EXPECT_EQ(got.error().to_string(), "message is larger than the biggest bucket (262132 bytes)");
}

TEST_F(DropTest, WrongRecipientKeySizeIsNotADrop) {
  auto key = recipient().public_bytes();
  key.pop_back();
  // Checked before the message size.
  EXPECT_EQ(zolt_drop::seal(key, message(262133), 1000).error().to_string(),
            "not a ZOLT drop or unsupported version");
  // The key had been cut to 1215 bytes; two more make 1217, one too many, so both sides of the
  // exact size are covered.
  key.push_back(0);
  key.push_back(0);
  EXPECT_EQ(zolt_drop::seal(key, message(1), 1000).error(), DropError::NotADrop{});
}

TEST_F(DropTest, MalformedEnvelopesAreNotDrops) {
  const auto good = sealed(20);
  // Each change is applied to a new copy of the good envelope, so it is tested alone. Opening at
  // time 0 rules out expiry as the cause.
  auto edit = [&](auto change) {
    auto e = good;
    change(e);
    return zolt_drop::open(recipient(), e, 0);
  };
  const DropError not_a_drop = DropError::NotADrop{};
  EXPECT_EQ(edit([](crypto::Bytes& e) { e[4] = 0x02; }).error(), not_a_drop);
  EXPECT_EQ(edit([](crypto::Bytes& e) { e[0] = 'X'; }).error(), not_a_drop);
  EXPECT_EQ(edit([](crypto::Bytes& e) { e[6] = 0x61; }).error(), not_a_drop);  // length 1121
  // One byte short of the 1127-byte prefix, with header and length field still intact.
  EXPECT_EQ(edit([](crypto::Bytes& e) { e.resize(1126); }).error(), not_a_drop);
  // Too short even for the length field, which ends at byte 7.
  EXPECT_EQ(edit([](crypto::Bytes& e) { e.resize(6); }).error(), not_a_drop);
  EXPECT_EQ(zolt_drop::open(recipient(), {}, 0).error(), not_a_drop);
  EXPECT_EQ(edit([](crypto::Bytes& e) { e.resize(1126); }).error().to_string(),
            "not a ZOLT drop or unsupported version");
}

TEST_F(DropTest, TamperingAndWrongKeysCannotOpen) {
  const auto good = sealed(20);
  const DropError cannot = DropError::CannotOpen{};
  auto flipped = good;
  // Ciphertext starts at offset 1127 of this 2167-byte envelope, so byte 2000 lies inside it.
  flipped[2000] ^= 0x01;
  EXPECT_EQ(zolt_drop::open(recipient(), flipped, 0).error(), cannot);
  auto enc_flipped = good;
  // Byte 100 falls in the encapsulation, offsets 7 to 1126; the receiver then derives a different
  // key or fails outright, and both report the same error.
  enc_flipped[100] ^= 0x80;
  EXPECT_EQ(zolt_drop::open(recipient(), enc_flipped, 0).error(), cannot);
  auto cut = good;
  // Removes the last byte of the authentication tag.
  cut.pop_back();
  EXPECT_EQ(zolt_drop::open(recipient(), cut, 0).error(), cannot);
  auto no_ciphertext = good;
  // Leaves just the prefix: the size checks pass, but there is no tag left to verify.
  no_ciphertext.resize(1127);
  EXPECT_EQ(zolt_drop::open(recipient(), no_ciphertext, 0).error(), cannot);
  EXPECT_EQ(zolt_drop::open(other(), good, 0).error(), cannot);
  EXPECT_EQ(zolt_drop::open(other(), good, 0).error().to_string(),
            "cannot open: wrong key or tampered envelope");
}

TEST_F(DropTest, ExpiryIsInclusive) {
  const auto envelope = sealed(5, 1700000000);
  EXPECT_TRUE(zolt_drop::open(recipient(), envelope, 1700000000));
  EXPECT_EQ(zolt_drop::open(recipient(), envelope, 1700000001).error(), DropError::Expired{});
  EXPECT_EQ(zolt_drop::open(recipient(), envelope, 1700000001).error().to_string(), "drop expired");
  // The largest expiry and time are compared as they are, with no addition that could overflow.
  EXPECT_TRUE(zolt_drop::open(recipient(), sealed(5, UINT64_MAX), UINT64_MAX));
}

TEST_F(DropTest, SealsAreRandomised) {
  const auto a = sealed(100), b = sealed(100);
  EXPECT_EQ(a.size(), b.size());
  // Each seal makes a fresh encapsulation, so equal messages with equal expiry still differ, while
  // the bucket keeps their sizes the same.
  EXPECT_NE(a, b);
}

TEST_F(DropTest, KeyPairParts) {
  const auto pub = recipient().public_bytes();
  const auto priv = recipient().private_bytes();
  EXPECT_EQ(pub.size(), 1216u);
  EXPECT_FALSE(priv.empty());
  auto rebuilt = KeyPair::from_parts(priv, pub);
  ASSERT_TRUE(rebuilt);
  // Shows that the exported bytes are enough to rebuild a working pair.
  EXPECT_TRUE(zolt_drop::open(*rebuilt, sealed(3), 0));

  crypto::Bytes short_pub(pub.begin(), pub.end() - 1);
  EXPECT_EQ(KeyPair::from_parts(priv, short_pub).error(), DropError::NotADrop{});
  EXPECT_EQ(KeyPair::from_parts({}, pub).error().to_string(), "not a ZOLT drop or unsupported version");

  // A private key that is not X-Wing's form opens nothing and crashes nothing.
  auto bogus = KeyPair::from_parts(crypto::Bytes(5, 1), pub);
  // from_parts looks only at emptiness and the public key's size, so the five-byte key is accepted
  // and the failure appears in open.
  ASSERT_TRUE(bogus);
  EXPECT_EQ(zolt_drop::open(*bogus, sealed(3), 0).error(), DropError::CannotOpen{});
}

// An envelope around a plaintext of our choosing, sealed as a sender would.
crypto::Bytes craft(const crypto::Bytes& public_key, const crypto::Bytes& plaintext) {
  // Suite and label have to equal the ones open uses; otherwise these envelopes would end in
  // CannotOpen and never reach the layout checks.
  const auto suite = hpke::suite_for_ids(hpke::kem_id::kXWing, 0x0001, 0x0003).value();
  auto sender = hpke::setup_base_s(suite, public_key, crypto::view(zolt_proto::labels::kDropInfo)).value();
  const crypto::Bytes header{'Z', 'O', 'L', 'D', 1};
  const auto ciphertext = sender.context.seal(header, plaintext).value();
  crypto::Bytes envelope = header;
  // Encapsulation length 1120 as two big-endian bytes.
  envelope.push_back(0x04);
  envelope.push_back(0x60);
  envelope.insert(envelope.end(), sender.enc.begin(), sender.enc.end());
  envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
  return envelope;
}

// Writes an 8-byte expiry and a 4-byte length, both big-endian, then `rest` unchanged as message
// and padding together. The length is not compared with `rest`, so a test can make them disagree.
crypto::Bytes plaintext(std::uint64_t expiry, std::uint32_t length, crypto::Bytes rest) {
  crypto::Bytes out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(expiry >> s));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(length >> s));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST_F(DropTest, InnerLayoutIsChecked) {
  const auto pub = recipient().public_bytes();
  // Time 0 is before the expiry of 9 used below, so a refusal comes from the layout unless a test
  // passes a later time.
  auto open_plain = [&](const crypto::Bytes& p, std::uint64_t now = 0) {
    return zolt_drop::open(recipient(), craft(pub, p), now);
  };
  const DropError not_a_drop = DropError::NotADrop{};
  // One byte less than the 12-byte inner header.
  EXPECT_EQ(open_plain(crypto::Bytes(11, 0)).error(), not_a_drop);
  EXPECT_EQ(open_plain(plaintext(9, 4, {1, 2, 3})).error(), not_a_drop);  // length past the end
  // The largest length the field can hold; it is compared with the 3 bytes present before it is
  // used to form a position.
  EXPECT_EQ(open_plain(plaintext(9, UINT32_MAX, {1, 2, 3})).error(), not_a_drop);
  EXPECT_EQ(open_plain(plaintext(9, 1, {1, 0, 0, 5})).error(), not_a_drop);  // padding not zero
  // Layout is checked before expiry.
  EXPECT_EQ(open_plain(plaintext(0, 1, {1, 0, 1}), 100).error(), not_a_drop);
  // Any plaintext length passes once the layout holds, not only the bucket sizes.
  auto odd = open_plain(plaintext(9, 3, {7, 8, 9, 0, 0}));
  ASSERT_TRUE(odd);
  // Only the 3 declared bytes come back; the two zeros after them are dropped as padding.
  EXPECT_EQ(crypto::Bytes(odd->begin(), odd->end()), (crypto::Bytes{7, 8, 9}));
  // A bare header with length 0 is a valid empty message.
  EXPECT_TRUE(open_plain(plaintext(9, 0, {})));
  // The same plaintext one second after its expiry, so the time alone makes the difference.
  EXPECT_EQ(open_plain(plaintext(9, 0, {}), 10).error(), DropError::Expired{});
}

TEST(DropErrorText, CasesInOrder) {
  const std::pair<DropError, const char*> cases[] = {
      {DropError::TooLarge{262132}, "message is larger than the biggest bucket (262132 bytes)"},
      {DropError::NotADrop{}, "not a ZOLT drop or unsupported version"},
      {DropError::CannotOpen{}, "cannot open: wrong key or tampered envelope"},
      {DropError::Expired{}, "drop expired"},
      {DropError::Hpke{"invalid key"}, "hpke: invalid key"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
    // Ties each case to its position in the variant, so reordering the cases fails here even if
    // the texts stay the same.
    EXPECT_EQ(cases[i].first.value().index(), i);
  }
}

}  // namespace
