// Proofs generated from whole trees verify for every index and size pair, and any change to
// them is caught.
#include "merkle/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merkle/merkle.hpp"
#include "zolt_testing/vectors.hpp"

namespace {

using merkle::Hash;

// Leaf i depends only on i, so a prefix of a longer list is exactly the smaller, earlier log.
std::vector<Hash> leaves(std::size_t n) {
  std::vector<Hash> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(merkle::leaf_hash(crypto::to_bytes("leaf " + std::to_string(i))));
  return out;
}

std::vector<Hash> prefix(const std::vector<Hash>& all, std::size_t n) {
  return {all.begin(), all.begin() + n};
}

// One past 32, so the loops meet the powers of two up to 32 and the lopsided trees right after
// them.
constexpr std::size_t kMaxSize = 33;

// Fixed expected roots pin the hash format itself. The round-trip tests below could not notice a
// wrong prefix, since generator and verifier share the same node_hash.
TEST(MerkleTree, ClassicCertificateTransparencyRoot) {
  const char* data[] = {
      "", "00", "10", "2021", "3031", "40414243", "5051525354555657", "606162636465666768696a6b6c6d6e6f"};
  std::vector<Hash> hashes;
  for (const char* d : data) hashes.push_back(merkle::leaf_hash(zolt_testing::hex(d)));
  EXPECT_EQ(zolt_testing::to_hex(merkle::root(hashes)),
            "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328");
  EXPECT_EQ(zolt_testing::to_hex(merkle::root({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Walks all 561 pairs with index < size <= 33.
TEST(MerkleTree, EveryInclusionProofVerifiesAndTamperingFails) {
  const auto all = leaves(kMaxSize);
  for (std::size_t size = 1; size <= kMaxSize; ++size) {
    const auto tree = prefix(all, size);
    const Hash root = merkle::root(tree);
    for (std::size_t index = 0; index < size; ++index) {
      auto proof = merkle::inclusion_proof(tree, index);
      // The generator recurses over the leaves while the expected length comes from bit
      // arithmetic, so this compares two separate derivations.
      ASSERT_EQ(proof.size(), merkle::inclusion_proof_length(index, size)) << size << "/" << index;
      ASSERT_TRUE(merkle::verify_inclusion(index, size, tree[index], proof, root)) << size << "/" << index;
      // Another leaf at the same position, or the same proof for the neighbour, fails.
      EXPECT_FALSE(merkle::verify_inclusion(index, size, all[(index + 1) % kMaxSize], proof, root));
      // With one leaf, (0 + 1) % 1 is index 0 again, and the proof would rightly verify.
      if (size > 1) {
        EXPECT_FALSE(merkle::verify_inclusion((index + 1) % size, size, tree[index], proof, root));
      }
      for (std::size_t i = 0; i < proof.size(); ++i) {
        // One flipped bit leaves the length valid, so the failure has to come from the recomputed
        // root.
        auto bad = proof;
        bad[i][7] ^= 0x10;
        EXPECT_EQ(merkle::verify_inclusion(index, size, tree[index], bad, root).error(),
                  merkle::ProofError::RootMismatch);
      }
      auto longer = proof;
      longer.push_back(root);
      EXPECT_EQ(merkle::verify_inclusion(index, size, tree[index], longer, root).error(),
                merkle::ProofError::WrongProofLength);
      // A one-leaf tree has an empty proof, with nothing to remove.
      if (!proof.empty()) {
        proof.pop_back();
        EXPECT_EQ(merkle::verify_inclusion(index, size, tree[index], proof, root).error(),
                  merkle::ProofError::WrongProofLength);
      }
    }
    // The first index out of range. The range is checked before the proof's length, so the empty
    // proof does not affect the error.
    EXPECT_EQ(merkle::verify_inclusion(size, size, all[0], {}, root).error(),
              merkle::ProofError::IndexOutOfRange);
  }
}

// Covers each old size from 1 up to the new size, so both ways of seeding the chains are used: the
// old root for powers of two, the first proof hash otherwise.
TEST(MerkleTree, EveryConsistencyProofVerifiesAndTamperingFails) {
  const auto all = leaves(kMaxSize);
  for (std::size_t size2 = 1; size2 <= kMaxSize; ++size2) {
    const auto tree = prefix(all, size2);
    const Hash root2 = merkle::root(tree);
    for (std::size_t size1 = 1; size1 <= size2; ++size1) {
      const Hash root1 = merkle::root(prefix(all, size1));
      auto proof = merkle::consistency_proof(tree, size1);
      ASSERT_EQ(proof.size(), merkle::consistency_proof_length(size1, size2)) << size1 << "->" << size2;
      ASSERT_TRUE(merkle::verify_consistency(size1, size2, proof, root1, root2)) << size1 << "->" << size2;
      // Equal sizes have an empty proof and identical roots, so swapping the roots would still
      // verify and pop_back below would have nothing to remove.
      if (size1 == size2) continue;
      EXPECT_FALSE(merkle::verify_consistency(size1, size2, proof, root2, root1));
      // A genuine root of the same log, but one leaf short of size2. The size stays at least 1
      // because size1 < size2.
      EXPECT_FALSE(
          merkle::verify_consistency(size1, size2, proof, root1, merkle::root(prefix(all, size2 - 1))));
      // Each hash in the proof matters, including those on the right that the old root's chain
      // skips: those are caught by the new root.
      for (std::size_t i = 0; i < proof.size(); ++i) {
        auto bad = proof;
        bad[i][0] ^= 0x01;
        EXPECT_FALSE(merkle::verify_consistency(size1, size2, bad, root1, root2)) << size1 << "->" << size2;
      }
      auto longer = proof;
      longer.push_back(root2);
      EXPECT_EQ(merkle::verify_consistency(size1, size2, longer, root1, root2).error(),
                merkle::ProofError::WrongProofLength);
      // Never empty here, as any step to a larger size needs at least one hash.
      proof.pop_back();
      EXPECT_EQ(merkle::verify_consistency(size1, size2, proof, root1, root2).error(),
                merkle::ProofError::WrongProofLength);
    }
  }
}

TEST(MerkleTree, ConsistencyEdges) {
  const auto all = leaves(4);
  const Hash r4 = merkle::root(all);
  // The roots are equal and the proof empty, so only the order of the sizes can cause the error.
  EXPECT_EQ(merkle::verify_consistency(4, 3, {}, r4, r4).error(), merkle::ProofError::SizeOrder);
  EXPECT_EQ(merkle::verify_consistency(0, 4, {}, merkle::empty_root(), r4).error(),
            merkle::ProofError::EmptyOldTree);
  // Equal sizes and equal roots still fail when the proof carries an unneeded hash.
  EXPECT_EQ(merkle::verify_consistency(4, 4, std::vector<Hash>{r4}, r4, r4).error(),
            merkle::ProofError::WrongProofLength);
  // A 31-byte old root can never match, even where it seeds the chain.
  const crypto::Bytes short_root(r4.begin(), r4.end() - 1);
  // 4 is a power of two, so the old root itself would be the seed. The proof and the new root are
  // right, which leaves the short old root as the only cause of failure.
  const auto full = leaves(8);
  EXPECT_FALSE(
      merkle::verify_consistency(4, 8, merkle::consistency_proof(full, 4), short_root, merkle::root(full)));
}

// Covers two whole hashes, the empty list, one byte too many, and a single hash one byte short.
TEST(MerkleTree, SplitHashes) {
  EXPECT_EQ(merkle::split_hashes(crypto::Bytes(64, 7))->size(), 2u);
  EXPECT_EQ(merkle::split_hashes({})->size(), 0u);
  EXPECT_FALSE(merkle::split_hashes(crypto::Bytes(33, 7)));
  EXPECT_FALSE(merkle::to_hash(crypto::Bytes(31, 7)));
}

TEST(MerkleTree, ProofLengthsAtLargeSizes) {
  // A tree of 2^48 leaves: every audit path has 48 hashes; the last leaf of 2^48 + 1 has one.
  const std::uint64_t big = std::uint64_t{1} << 48;
  EXPECT_EQ(merkle::inclusion_proof_length(12345, big), 48u);
  // The index is the last leaf, so inner is 0, and 2^48 has a single bit set: one border hash, the
  // root of the full left subtree.
  EXPECT_EQ(merkle::inclusion_proof_length(big, big + 1), 1u);
  // Again the last leaf, now with 63 bits set in its index, so all 63 hashes are on the border.
  EXPECT_EQ(merkle::inclusion_proof_length(UINT64_MAX - 1, UINT64_MAX), 63u);
  // The old tree is a full subtree, so its root is left out of the proof; inner 49 less shift 48
  // leaves the one new leaf.
  EXPECT_EQ(merkle::consistency_proof_length(big, big + 1), 1u);
  // 3 is odd and no power of two: one starting hash plus 48 inner levels, with no border.
  EXPECT_EQ(merkle::consistency_proof_length(3, big), 49u);
}

}  // namespace
