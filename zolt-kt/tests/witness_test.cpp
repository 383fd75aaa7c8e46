/*
 * Tests how a set of witness keys is built and how it judges a cosigned tree head. A set comes
 * either from raw keys, where a quorum out of bounds is refused, or from published records, where
 * unusable records are dropped and the quorum is fitted to what is left. Verification then counts
 * the different known witnesses whose signature fits the head and timestamp, and compares that
 * count with the quorum.
 */
#include "zolt_kt/witness.hpp"

#include <gtest/gtest.h>

#include "kt_fixture.hpp"
#include "zolt_proto/ed25519.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using kt_test::witness;
using zolt_kt::CosignedTreeHead;
using zolt_kt::KtError;
using zolt_kt::WitnessSet;

const kt_test::Log kWitnessLog(6);

TEST(WitnessId, IsFirstEightDigestBytesInLowerHex) {
  const auto w = witness(1);
  const auto digest = crypto::sha256(w.key());
  EXPECT_EQ(w.id(), zolt_proto::hex_encode(crypto::ByteView(digest).first(8)));
  EXPECT_EQ(w.id().size(), 16u);
}

TEST(WitnessSetCreate, QuorumBounds) {
  const auto a = witness(1), b = witness(2);
  // A quorum of 0 would accept a head that nobody signed.
  EXPECT_FALSE(WitnessSet::create({a.key()}, 0));
  EXPECT_EQ(WitnessSet::create({a.key()}, 2).error(), "quorum must be between 1 and the number of witnesses");
  auto set = WitnessSet::create({a.key(), b.key()}, 2);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->keys().size(), 2u);
  // A repeated key collapses in the map but still counts for the bound.
  auto repeated = WitnessSet::create({a.key(), a.key()}, 2);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->keys().size(), 1u);
}

TEST(WitnessSetVerify, CountsDistinctValidKnownWitnesses) {
  const auto a = witness(1), b = witness(2), stranger = witness(9);
  const auto head = kWitnessLog.head(6);
  // Two sets with the same keys but different quorums let one cosignature list be tested on both
  // sides of the limit.
  auto quorum2 = WitnessSet::create({a.key(), b.key()}, 2).value();
  auto quorum1 = WitnessSet::create({a.key(), b.key()}, 1).value();

  // The same witness twice counts once.
  const CosignedTreeHead twice{head, {a.cosign(head, 1), a.cosign(head, 2)}};
  EXPECT_EQ(quorum2.verify(twice).error(), (KtError::Quorum{1, 2}));
  EXPECT_EQ(quorum2.verify(twice).error().to_string(),
            "not enough valid witness cosignatures: 1 of 2 required");

  // Timestamps are not compared with anything.
  EXPECT_TRUE(quorum2.verify({head, {a.cosign(head, 0), b.cosign(head, UINT64_MAX)}}));

  // Unknown witness, short signature, undecodable signature, a signature over another head or
  // another timestamp: ignored, never an error of their own.
  auto short_sig = b.cosign(head, 5);
  // Valid base64, but one byte short of the 64 an Ed25519 signature has, so it gets past decoding
  // and fails on length.
  short_sig.sig = zolt_proto::b64_encode(crypto::Bytes(63, 1));
  auto not_b64 = b.cosign(head, 5);
  not_b64.sig = "!!";
  auto other_head = b.cosign(kWitnessLog.head(5), 5);
  auto other_time = b.cosign(head, 5);
  // The timestamp is part of the signed text, so changing 5 to 6 afterwards breaks the signature.
  other_time.timestamp = 6;
  const CosignedTreeHead noisy{head, {stranger.cosign(head, 1), short_sig, not_b64, other_head, other_time}};
  EXPECT_EQ(quorum1.verify(noisy).error(), (KtError::Quorum{0, 1}));
  auto with_valid = noisy;
  // The good cosignature comes last, after five ignored ones, so counting must go on past bad
  // entries: 1 meets the first quorum and gives 1 of 2 for the second.
  with_valid.cosignatures.push_back(a.cosign(head, 3));
  EXPECT_TRUE(quorum1.verify(with_valid));
  EXPECT_EQ(quorum2.verify(with_valid).error(), (KtError::Quorum{1, 2}));

  EXPECT_EQ(quorum1.verify({head, {}}).error(), (KtError::Quorum{0, 1}));
}

TEST(WitnessSetVerify, BadHeadEncodingBeatsQuorum) {
  const auto a = witness(1);
  auto set = WitnessSet::create({a.key()}, 1).value();
  auto cosig = a.cosign(kWitnessLog.head(6), 1);  // well-formed signature
  const zolt_kt::TreeHead bad{6, zolt_proto::b64_encode(crypto::Bytes(31, 0))};
  EXPECT_EQ(set.verify({bad, {cosig}}).error(), KtError::Encoding{"root length"});
  // Only a known witness's well-formed cosignature makes the head text be built.
  EXPECT_EQ(set.verify({bad, {witness(9).cosign(kWitnessLog.head(6), 1)}}).error(), (KtError::Quorum{0, 1}));
}

zolt_proto::HomeKey record_of(const kt_test::Witness& w) {
  return {w.id(), zolt_proto::b64_encode(w.key())};
}

TEST(WitnessSetFromRecords, QuorumAndDroppedRecords) {
  const auto a = witness(1), b = witness(2), c = witness(3);
  // Unlike WitnessSet::create, this road corrects the quorum: 0 is raised to 1 here, and 5 is
  // lowered to the two keys below.
  auto three = zolt_kt::witness_set({record_of(a), record_of(b), record_of(c)}, 0);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->quorum(), 1u);
  EXPECT_EQ(three->keys().size(), 3u);

  auto capped = zolt_kt::witness_set({record_of(a), record_of(b)}, 5);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->quorum(), 2u);

  auto wrong_kid = record_of(a);
  // The kid must be the id derived from the record's own key; here it names another witness.
  wrong_kid.kid = b.id();
  // A 32-byte string that does not decompress to a curve point, kid matching it.
  zolt_kt::WitnessKey bad_point{};
  // The bytes are a little-endian y with only the first one set, so this steps y up from 2 until
  // no point has it. The kid is computed afterwards, leaving the point check as the only reason to
  // refuse.
  for (bad_point[0] = 2; zolt_proto::ed25519_point_valid(bad_point); ++bad_point[0]) {
  }
  const zolt_proto::HomeKey not_point{zolt_kt::witness_id(bad_point), zolt_proto::b64_encode(bad_point)};
  auto short_key = zolt_proto::HomeKey{"00", zolt_proto::b64_encode(crypto::Bytes(31, 1))};
  auto upper_kid = record_of(c);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& ch : upper_kid.kid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<zolt_proto::HomeKey> unusable{wrong_kid, not_point, short_key, {"x", "!!"}};
  EXPECT_FALSE(zolt_kt::witness_set(unusable, 1));
  EXPECT_FALSE(zolt_kt::witness_set({}, 1));

  // Only the record of b is usable, so the quorum of 3 falls to 1, the number of keys kept and not
  // of records given.
  auto one = zolt_kt::witness_set({wrong_kid, record_of(b), upper_kid}, 3);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->quorum(), 1u);
  ASSERT_EQ(one->keys().size(), 1u);
  EXPECT_EQ(one->keys().begin()->first, b.id());
}

}  // namespace
