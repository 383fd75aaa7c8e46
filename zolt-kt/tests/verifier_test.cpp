/*
 * Drives a verifier that holds one trusted tree head through good and bad updates. An update needs
 * enough witness cosignatures and, when a non-empty trusted tree grows, a consistency bundle from
 * the old size to the new one. Success replaces the stored head; the failures tested here leave it
 * as it was, so each test reads the head again after the error.
 */
#include "zolt_kt/verifier.hpp"

#include <gtest/gtest.h>

#include "kt_fixture.hpp"

namespace {

using kt_test::witness;
using zolt_kt::CosignedTreeHead;
using zolt_kt::KtError;
using zolt_kt::TreeHead;
using zolt_kt::Verifier;

const kt_test::Log kVerifierLog(12);

class VerifierTest : public ::testing::Test {
 protected:
  kt_test::Witness a = witness(1), b = witness(2);
  // With a quorum of 1, the single cosignature made by cosigned() is enough, so later failures
  // come from the head or the bundle.
  zolt_kt::WitnessSet set = zolt_kt::WitnessSet::create({a.key(), b.key()}, 1).value();

  CosignedTreeHead cosigned(const TreeHead& head) const { return {head, {a.cosign(head, 100)}}; }
};

TEST_F(VerifierTest, FirstHeadRestsOnTheWitnesses) {
  Verifier v(std::nullopt, set);
  EXPECT_TRUE(v.update(cosigned(kVerifierLog.head(9)), std::nullopt));
  EXPECT_EQ(v.head, kVerifierLog.head(9));

  Verifier unvouched(std::nullopt, set);
  EXPECT_EQ(unvouched.update({kVerifierLog.head(9), {}}, std::nullopt).error(), (KtError::Quorum{0, 1}));
  EXPECT_FALSE(unvouched.head);
}

TEST_F(VerifierTest, ExtendsWithProofAndKeepsHeadOnFailure) {
  Verifier v(kVerifierLog.head(4), set);
  EXPECT_EQ(v.update(cosigned(kVerifierLog.head(8)), std::nullopt).error(), KtError::Consistency{});
  EXPECT_EQ(v.head, kVerifierLog.head(4));
  // The proof itself is right for 4 to 8, but the bundle claims 9, and the sizes must match the
  // heads.
  EXPECT_EQ(v.update(cosigned(kVerifierLog.head(8)),
                     zolt_kt::ConsistencyBundle{4, 9, kVerifierLog.consistency(4, 8).proof})
                .error(),
            KtError::Consistency{});
  EXPECT_TRUE(v.update(cosigned(kVerifierLog.head(8)), kVerifierLog.consistency(4, 8)));
  EXPECT_EQ(v.head, kVerifierLog.head(8));
  // An unchanged head needs no bundle; a vouched head is checked before consistency.
  EXPECT_TRUE(v.update(cosigned(kVerifierLog.head(8)), std::nullopt));
  EXPECT_EQ(v.update({kVerifierLog.head(12), {}}, kVerifierLog.consistency(8, 12)).error(),
            (KtError::Quorum{0, 1}));
  EXPECT_EQ(v.head, kVerifierLog.head(8));
}

TEST_F(VerifierTest, BackwardsAndDivergedHeads) {
  Verifier v(kVerifierLog.head(10), set);
  const auto err = v.update(cosigned(kVerifierLog.head(7)), std::nullopt).error();
  EXPECT_EQ(err, (KtError::Backwards{10, 7}));
  EXPECT_EQ(err.to_string(), "tree head went backwards: 10 -> 7");
  EXPECT_EQ(v.head, kVerifierLog.head(10));
  // Same size, other root: nothing went backwards, yet two roots for size 10 cannot belong to one
  // history.
  EXPECT_EQ(v.update(cosigned({10, kVerifierLog.head(11).root}), std::nullopt).error(),
            KtError::Consistency{});
  EXPECT_EQ(v.head, kVerifierLog.head(10));
}

TEST_F(VerifierTest, EmptyTrustedTreeIsExtendedByAnyHead) {
  // An empty tree is the start of every log, so growing from size 0 needs no bundle.
  Verifier v(TreeHead{0, ""}, set);
  EXPECT_TRUE(v.update(cosigned(kVerifierLog.head(5)), std::nullopt));
  EXPECT_EQ(v.head, kVerifierLog.head(5));
}

}  // namespace
