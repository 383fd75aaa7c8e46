/*
 * Checks inclusion and consistency proofs against a small real log. One test of each kind runs
 * through all small sizes with good proofs; the tables then change one thing at a time and name
 * the error expected. Several cases carry two faults at once, which pins down the order of the
 * checks, so reordering them in the verifier shows up here.
 */
#include "zolt_kt/proofs.hpp"

#include <gtest/gtest.h>

#include "kt_fixture.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using kt_test::leaf_attestation;
using zolt_kt::KtError;
using zolt_kt::TreeHead;

// The tests share these 12 leaves; a smaller tree is a prefix of them, so heads of different sizes
// belong to one growing log.
const kt_test::Log kLog(12);
// Good base64, but 33 bytes are not a whole number of 32-byte hashes, so decoding passes and the
// split into hashes fails.
const std::string k33Bytes = zolt_proto::b64_encode(crypto::Bytes(33, 1));

TEST(KtInclusion, EveryLeafOfSmallTrees) {
  // All 78 pairs of size and index, with full trees such as 8 and uneven ones such as 7.
  for (std::size_t size = 1; size <= 12; ++size)
    for (std::size_t i = 0; i < size; ++i)
      EXPECT_TRUE(zolt_kt::verify_inclusion(kLog.head(size), leaf_attestation(i), kLog.inclusion(size, i)))
          << size << "/" << i;
  // One leaf: empty proof, the root is the leaf hash.
  EXPECT_EQ(kLog.inclusion(1, 0).proof, "");
}

TEST(KtInclusion, Failures) {
  const auto head = kLog.head(5);
  const auto good = kLog.inclusion(5, 2);
  auto proof_bytes = zolt_proto::b64_decode(good.proof).value();
  // Keeps index 2, so that only the proof bytes differ from the good bundle.
  auto with = [&](crypto::Bytes bytes) { return zolt_kt::InclusionBundle{2, zolt_proto::b64_encode(bytes)}; };
  crypto::Bytes longer = proof_bytes, shorter = proof_bytes, flipped = proof_bytes;
  // One hash of zeros more, and below one hash less: both still split into whole hashes, so the
  // proof check must refuse them, not the decoder.
  longer.insert(longer.end(), 32, 0);
  shorter.resize(shorter.size() - 32);
  flipped[3] ^= 1;

  // An index of 5 in a tree of 5 is already out of range, and it is reported even when the proof
  // is not base64. The size case takes 2^48 + 1. Faults in the form give Index or Encoding; a
  // well-formed proof that does not lead to the root gives Inclusion.
  struct Case {
    const char* name;
    TreeHead head;
    zolt_kt::InclusionBundle bundle;
    KtError want;
  } cases[] = {
      {"index equal to size", head, {5, good.proof}, KtError::Index{5}},
      {"index checked before proof", head, {5, "not base64"}, KtError::Index{5}},
      {"index far out", head, {UINT64_MAX, good.proof}, KtError::Index{UINT64_MAX}},
      {"proof not base64", head, {2, "not base64"}, KtError::Encoding{"proof"}},
      {"proof 33 bytes", head, {2, k33Bytes}, KtError::Encoding{"inclusion proof"}},
      {"root not base64", {5, "??"}, good, KtError::Encoding{"root"}},
      {"root 31 bytes",
       {5, zolt_proto::b64_encode(crypto::Bytes(31, 0))},
       good,
       KtError::Encoding{"root length"}},
      {"size too large", {(std::uint64_t{1} << 48) + 1, head.root}, good, KtError::Encoding{"tree size"}},
      {"proof one hash too long", head, with(longer), KtError::Inclusion{}},
      {"proof one hash too short", head, with(shorter), KtError::Inclusion{}},
      {"proof tampered", head, with(flipped), KtError::Inclusion{}},
      {"wrong index", head, {3, good.proof}, KtError::Inclusion{}},
      {"other tree", kLog.head(6), good, KtError::Inclusion{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zolt_kt::verify_inclusion(c.head, leaf_attestation(2), c.bundle).error(), c.want) << c.name;
  // Head and proof are good here, but the leaf is not the one at index 2.
  EXPECT_EQ(zolt_kt::verify_inclusion(head, leaf_attestation(5), good).error(), KtError::Inclusion{});
  EXPECT_EQ(zolt_kt::verify_inclusion(head, leaf_attestation(2), {5, "x"}).error().to_string(),
            "index 5 out of range");
}

TEST(KtInclusion, LeafInclusionNeedsAHead) {
  // The proof itself is good; with no head to hold it against, the answer is still a failure.
  EXPECT_EQ(zolt_kt::verify_leaf_inclusion(std::nullopt, leaf_attestation(0), kLog.inclusion(1, 0)).error(),
            KtError::Inclusion{});
  EXPECT_TRUE(zolt_kt::verify_leaf_inclusion(kLog.head(7), leaf_attestation(4), kLog.inclusion(7, 4)));
}

TEST(KtConsistency, EverySizePair) {
  // Old sizes start at 1, because growth from the empty tree is accepted without a proof; that
  // makes 66 pairs.
  for (std::size_t n = 1; n <= 12; ++n)
    for (std::size_t m = 1; m < n; ++m)
      EXPECT_TRUE(zolt_kt::verify_consistency(kLog.head(m), kLog.head(n), kLog.consistency(m, n)))
          << m << "->" << n;
}

// The order shown by the cases: a shrinking tree fails first, equal sizes compare root texts only,
// and an old size of 0 passes whatever else is given. After that come an empty proof or bundle
// sizes that differ from the heads, then decoding, then the proof itself.
TEST(KtConsistency, RulesInOrder) {
  const auto h4 = kLog.head(4), h8 = kLog.head(8), h7 = kLog.head(7), h10 = kLog.head(10);
  const auto p48 = kLog.consistency(4, 8);
  const zolt_kt::ConsistencyBundle empty{4, 8, ""};
  // This root is base64 of the wrong length and the one below is no base64 at all. The two errors
  // differ, so a case using both tells which head was decoded first.
  const TreeHead bad_root8{8, zolt_proto::b64_encode(crypto::Bytes(31, 0))};
  const TreeHead bad_root4{4, "??"};
  struct Case {
    const char* name;
    TreeHead old_head, new_head;
    zolt_kt::ConsistencyBundle bundle;
    std::optional<KtError> want;  // nullopt: consistent
  } cases[] = {
      {"backwards", h10, h7, {10, 7, ""}, KtError::Backwards{10, 7}},
      {"same size same text", h8, h8, {0, 0, "junk"}, std::nullopt},
      {"same size, root text differs", h8, {8, h10.root}, {8, 8, ""}, KtError::Consistency{}},
      {"same size, undecodable roots compared as text", {3, "??"}, {3, "??"}, {}, std::nullopt},
      {"from the empty tree", {0, ""}, {5, "junk"}, {9, 9, "junk"}, std::nullopt},
      {"no proof", h4, h8, empty, KtError::Consistency{}},
      {"bundle sizes 4 and 9", h4, h8, {4, 9, p48.proof}, KtError::Consistency{}},
      {"bundle old size differs", h4, h8, {3, 8, p48.proof}, KtError::Consistency{}},
      {"bundle checked before decoding", bad_root4, h8, {4, 9, "??"}, KtError::Consistency{}},
      {"proof not base64", h4, h8, {4, 8, "??"}, KtError::Encoding{"proof"}},
      {"proof 33 bytes", h4, h8, {4, 8, k33Bytes}, KtError::Encoding{"consistency proof"}},
      {"new root decoded first", bad_root4, bad_root8, p48, KtError::Encoding{"root length"}},
      {"old root", bad_root4, h8, p48, KtError::Encoding{"root"}},
      {"good", h4, h8, p48, std::nullopt},
      {"wrong old root", {4, h7.root}, h8, p48, KtError::Consistency{}},
      {"proof for other sizes", {5, kLog.head(5).root}, h8, {5, 8, p48.proof}, KtError::Consistency{}},
  };
  for (const auto& c : cases) {
    auto got = zolt_kt::verify_consistency(c.old_head, c.new_head, c.bundle);
    if (!c.want) {
      // The message is evaluated only when the expectation fails, so error() is not read from a
      // good result.
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      // ASSERT stops here, as reading error() below needs a failed result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
  }
}

}  // namespace
