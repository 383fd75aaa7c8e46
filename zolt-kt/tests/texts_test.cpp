/*
 * Pins the bytes that key-transparency signatures and hashes cover, and the display texts of the
 * errors. A tree head turns into a label, a NUL, its size and its decoded root, and a cosignature
 * text wraps that whole text behind its own label and a timestamp. Bad heads must therefore fail
 * alike on both paths. An attestation turns into compact JSON, which feeds both its leaf hash and
 * its leaf key.
 */
#include "zolt_kt/texts.hpp"

#include <gtest/gtest.h>

#include "kt_fixture.hpp"
#include "zolt_kt/error.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using zolt_kt::KtError;
using zolt_kt::TreeHead;

const std::string kRoot = zolt_proto::b64_encode(crypto::Bytes(32, 0xAB));

TEST(KtTexts, TreeHeadLayout) {
  const auto text = zolt_kt::tree_head_bytes({0x0000A10203040506, kRoot}).value();
  const auto label = zolt_proto::labels::kKtTreeHead;
  // The offsets below rest on this width: label at 0 to 18, NUL at 19, big-endian size at 20 to
  // 27, root at 28 to 59.
  ASSERT_EQ(label.size(), 19u);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 19), label);
  EXPECT_EQ(text[19], 0x00);
  EXPECT_EQ(zolt_testing::to_hex(std::span(text).subspan(20, 8)), "0000a10203040506");
  EXPECT_EQ(crypto::Bytes(text.begin() + 28, text.end()), crypto::Bytes(32, 0xAB));
}

TEST(KtTexts, CosignatureLayout) {
  const TreeHead head{5, kRoot};
  const auto text = zolt_kt::cosignature_bytes(head, 0x1122334455667788).value();
  const auto label = zolt_proto::labels::kKtCosignature;
  ASSERT_EQ(label.size(), 17u);
  EXPECT_NE(label, zolt_proto::labels::kKtTreeHead.substr(0, 17));
  EXPECT_EQ(std::string(text.begin(), text.begin() + 17), label);
  EXPECT_EQ(text[17], 0x00);
  EXPECT_EQ(zolt_testing::to_hex(std::span(text).subspan(18, 8)), "1122334455667788");
  const auto head_text = zolt_kt::tree_head_bytes(head).value();
  // 17 label bytes, a NUL and 8 timestamp bytes put the head text at 26, where it keeps its own
  // label and NUL.
  EXPECT_EQ(crypto::Bytes(text.begin() + 26, text.end()), crypto::Bytes(head_text.begin(), head_text.end()));
}

TEST(KtTexts, HeadChecksInOrder) {
  // The limit itself is accepted, one more is not. The row with both parts wrong expects the size
  // error, which fixes the order: size, then base64, then the 32-byte length. "AAAA" is valid
  // base64 but gives only 3 bytes.
  const std::uint64_t max = std::uint64_t{1} << 48;
  struct Case {
    TreeHead head;
    const char* word;  // nullptr: accepted
  } cases[] = {
      {{max, kRoot}, nullptr},
      {{max + 1, kRoot}, "tree size"},
      {{max + 1, "not base64!"}, "tree size"},
      {{UINT64_MAX, kRoot}, "tree size"},
      {{3, "not base64!"}, "root"},
      {{3, "AAAA"}, "root length"},
      {{3, zolt_proto::b64_encode(crypto::Bytes(31, 1))}, "root length"},
      {{3, zolt_proto::b64_encode(crypto::Bytes(33, 1))}, "root length"},
      {{3, ""}, "root length"},
  };
  for (const auto& c : cases) {
    auto text = zolt_kt::tree_head_bytes(c.head);
    auto decoded = zolt_kt::decode_head(c.head);
    auto cosig = zolt_kt::cosignature_bytes(c.head, 9);
    if (c.word == nullptr) {
      EXPECT_TRUE(text && decoded && cosig) << c.head.size;
      continue;
    }
    const KtError want = KtError::Encoding{c.word};
    EXPECT_EQ(text.error(), want) << c.head.root;
    EXPECT_EQ(decoded.error(), want) << c.head.root;
    EXPECT_EQ(cosig.error(), want) << c.head.root;
  }
  EXPECT_EQ(zolt_kt::tree_head_bytes({max + 1, kRoot}).error().to_string(), "encoding: tree size");
}

TEST(KtTexts, LeafTextEscapesExactly) {
  const zolt_proto::SignedAttestation att{"{\"a\":\"x\ny\tz\x1f/\xc3\xa9\x7f\\\b\f\r\x01\"}", "k\"1", "s/g"};
  EXPECT_EQ(zolt_kt::leaf_bytes(att),
            "{\"body\":\"{\\\"a\\\":\\\"x\\ny\\tz\\u001f/\xc3\xa9\x7f\\\\\\b\\f\\r\\u0001\\\"}\","
            "\"kid\":\"k\\\"1\",\"sig\":\"s/g\"}");
}

TEST(KtTexts, LeafHashAndKey) {
  const auto att = kt_test::leaf_attestation(3);
  const std::string text = zolt_kt::leaf_bytes(att);
  EXPECT_EQ(zolt_kt::leaf_hash(att), merkle::leaf_hash(crypto::view(text)));
  const std::string key = zolt_kt::leaf_key(att);
  // 32 bytes are ten groups of three and two left over, so 44 characters with exactly one padding
  // sign.
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_NE(key[42], '=');
  const auto digest = crypto::sha256(crypto::view(text));
  EXPECT_EQ(zolt_proto::b64_decode(key).value(), crypto::Bytes(digest.begin(), digest.end()));
}

TEST(KtError, DisplayTexts) {
  const std::pair<KtError, const char*> cases[] = {
      {KtError::Leaf{"body json"}, "leaf is not a valid home attestation: body json"},
      {KtError::Inclusion{}, "inclusion proof does not verify"},
      {KtError::Consistency{}, "consistency proof does not verify (log history diverged)"},
      {KtError::Backwards{10, 7}, "tree head went backwards: 10 -> 7"},
      {KtError::Quorum{1, 2}, "not enough valid witness cosignatures: 1 of 2 required"},
      {KtError::Encoding{"root length"}, "encoding: root length"},
      {KtError::Index{5}, "index 5 out of range"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
    // The variant index must equal the row number, so the table has to follow the declaration
    // order of the cases.
    EXPECT_EQ(cases[i].first.value().index(), i) << "case order";
  }
}

}  // namespace
