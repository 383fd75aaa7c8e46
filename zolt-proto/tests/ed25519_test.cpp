/*
 * Tests the plain Ed25519 verification and point decoding. Known signatures come from the text of
 * RFC 8032, which a small line reader turns into cases; the other tests use fixed encodings at the
 * edges of the rules. The library's key derivation and signing supply matching inputs, and its own
 * verification serves once as a contrast.
 */
#include "zolt_proto/ed25519.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/crypto.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using zolt_proto::ed25519_point_valid;
using zolt_proto::ed25519_verify_plain;
using zolt_testing::hex;

struct RfcCase {
  std::string name;
  crypto::Bytes secret, public_key, message, signature;
};

// The plain Ed25519 cases of RFC 8032 section 7.1, read from the standard's text: each case starts
// at a "-----" line and holds labelled fields followed by lines of hex.
std::vector<RfcCase> read_rfc_cases(const std::filesystem::path& path) {
  std::vector<RfcCase> cases;
  std::istringstream in(zolt_testing::read_text(path));
  RfcCase current;
  std::string line, field, algorithm, buffer;
  // Files the hex gathered so far under the current label, then clears both. It has to run before
  // a new label is taken up, or the bytes of one field would run into the next.
  const auto store = [&] {
    if (field == "SECRET KEY") current.secret = hex(buffer);
    if (field == "PUBLIC KEY") current.public_key = hex(buffer);
    if (field == "MESSAGE") current.message = hex(buffer);
    if (field == "SIGNATURE") current.signature = hex(buffer);
    field.clear();
    buffer.clear();
  };
  // Stores first because the signature is the last field and is still in the buffer when a case
  // ends. The exact algorithm name keeps out the other variants, and the size test drops
  // incomplete cases, including the empty one before the first dashed line.
  const auto finish = [&] {
    store();
    if (algorithm == "Ed25519" && current.signature.size() == 64) cases.push_back(current);
    current = RfcCase{};
    algorithm.clear();
  };
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(' ');
    const std::string text = first == std::string::npos ? "" : line.substr(first);
    if (text.rfind("-----", 0) == 0) {
      finish();
      current.name = text;
      continue;
    }
    bool labelled = false;
    for (const char* label : {"ALGORITHM", "SECRET KEY", "PUBLIC KEY", "MESSAGE", "SIGNATURE"}) {
      // Matching the start and the final colon also accepts a label with a note in between, such
      // as "MESSAGE (length 1 byte):". The call to back() is fine because a matching prefix means
      // the text is not empty.
      if (text.rfind(label, 0) == 0 && text.back() == ':') {
        store();
        field = label;
        labelled = true;
      }
    }
    if (labelled || field.empty() || text.empty()) continue;
    if (field == "ALGORITHM") {
      // The name stands on the line after its label. Clearing the field makes later lines count
      // for nothing until the next label.
      algorithm = text;
      // Long values span several lines and are joined. Lines with any other character, such as
      // page headers between them, are skipped without ending the field.
      field.clear();
    } else if (text.find_first_not_of("0123456789abcdef") == std::string::npos) {
      buffer += text;
    }
  }
  // No dashed line need follow the last case, so it is closed here.
  finish();
  return cases;
}

TEST(Ed25519Plain, Rfc8032Vectors) {
  ZOLT_REFERENCE(path, "rfc8032-ed25519.md");
  const auto cases = read_rfc_cases(path);
  // Without a minimum count, a reader that found nothing would let the loop pass with no checks
  // made.
  ASSERT_GE(cases.size(), 4u);
  for (const auto& c : cases) {
    const auto derived = crypto::ed25519_from_seed(c.secret).public_key;
    EXPECT_EQ(crypto::Bytes(derived.begin(), derived.end()), c.public_key) << c.name;
    EXPECT_TRUE(ed25519_point_valid(c.public_key)) << c.name;
    EXPECT_TRUE(ed25519_verify_plain(c.public_key, c.message, c.signature)) << c.name;
    auto tampered = c.message;
    tampered.push_back(0);
    EXPECT_FALSE(ed25519_verify_plain(c.public_key, tampered, c.signature)) << c.name;
    auto bad_sig = c.signature;
    // Flips one bit in R, the first half of the signature; S stays as it was.
    bad_sig[0] ^= 1;
    EXPECT_FALSE(ed25519_verify_plain(c.public_key, c.message, bad_sig)) << c.name;
  }
}

// The identity point (y = 1) has small order: [S]B - [k]A = [S]B for every message, so (B, 1)
// is a signature of anything. The plain form accepts it; libsodium's stricter check does not.
TEST(Ed25519Plain, SmallOrderKeysAreNotRefused) {
  const auto identity = hex("0100000000000000000000000000000000000000000000000000000000000000");
  const auto signature =
      hex("5866666666666666666666666666666666666666666666666666666666666666"
          "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519_point_valid(identity));
  EXPECT_TRUE(ed25519_verify_plain(identity, crypto::to_bytes("any message"), signature));
  EXPECT_FALSE(crypto::ed25519_verify(identity, crypto::to_bytes("any message"), signature));
}

TEST(Ed25519Plain, NonCanonicalScalarIsRefused) {
  const auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pair = crypto::ed25519_from_seed(seed);
  const auto message = crypto::to_bytes("m");
  auto sig = crypto::ed25519_sign(seed, message);
  ASSERT_TRUE(ed25519_verify_plain(pair.public_key, message, sig));
  // S + L (little-endian): the same point equation, but S is no longer below the group order.
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds byte by byte with a carry: a sum of 0x1ff stores 0xff and carries 1. S is below L, and L
  // is just above 2^252, so S + L fits in the 32 bytes and no carry is lost at the end.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify_plain(pair.public_key, message, sig));
}

TEST(Ed25519Plain, PointDecoding) {
  // The bytes hold y in little-endian order, with the sign of x in the top bit of the last byte.
  // That is why a final 80 on the identity, or ff in place of 7f, changes only the sign. When x is
  // 0 a set sign has no meaning and is refused, as is a y not below p = 2^255 - 19.
  const std::pair<const char*, bool> cases[] = {
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // base point
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = -1, x = 0
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // y = 0 (order 4)
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2: no x
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign set
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x = 0, sign set
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(ed25519_point_valid(hex(text)), ok) << text;
  // Four bytes in place of 32 must give false.
  EXPECT_FALSE(ed25519_point_valid(hex("58666666")));
  EXPECT_FALSE(ed25519_verify_plain(hex("0200000000000000000000000000000000000000000000000000000000000000"),
                                    {}, crypto::Bytes(64)));
}

}  // namespace
