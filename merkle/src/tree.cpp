/*
 * Computes roots and proofs by recursive halving at split_point, over subspans that never copy the
 * leaves. Each proof step descends into the half holding the target and then appends the root of
 * the other half, so hashes come out from the bottom up, the order the verifiers in merkle.hpp
 * consume.
 */
#include "merkle/tree.hpp"

#include <bit>

namespace merkle {

namespace {

// The largest power of two strictly below n (n >= 2).
std::size_t split_point(std::size_t n) {
  // Gives 4 for 5, 7 and 8: subtracting one first keeps a full tree of 8 from returning itself,
  // which would leave the right half empty.
  return std::bit_floor(n - 1);
}

void path(std::span<const Hash> leaves, std::size_t index, std::vector<Hash>& out) {
  if (leaves.size() <= 1) return;
  const std::size_t k = split_point(leaves.size());
  if (index < k) {
    path(leaves.first(k), index, out);
    out.push_back(root(leaves.subspan(k)));
  } else {
    // The index is rebased to the right half.
    path(leaves.subspan(k), index - k, out);
    out.push_back(root(leaves.first(k)));
  }
}

// SUBPROOF(m, D_n, complete): `complete` tells whether D[0:m] is a subtree whose hash the
// verifier already holds.
void subproof(std::span<const Hash> leaves, std::size_t m, bool complete, std::vector<Hash>& out) {
  if (m == leaves.size()) {
    if (!complete) out.push_back(root(leaves));
    return;
  }
  const std::size_t k = split_point(leaves.size());
  if (m <= k) {
    subproof(leaves.first(k), m, complete, out);
    out.push_back(root(leaves.subspan(k)));
  } else {
    // Here the old tree also spans the left half, so the part in the right half is not a root the
    // verifier holds and must be sent.
    subproof(leaves.subspan(k), m - k, false, out);
    out.push_back(root(leaves.first(k)));
  }
}

}  // namespace

Hash root(std::span<const Hash> leaves) {
  if (leaves.empty()) return empty_root();
  if (leaves.size() == 1) return leaves.front();
  const std::size_t k = split_point(leaves.size());
  return node_hash(root(leaves.first(k)), root(leaves.subspan(k)));
}

std::vector<Hash> inclusion_proof(std::span<const Hash> leaves, std::uint64_t index) {
  std::vector<Hash> out;
  if (index < leaves.size()) path(leaves, static_cast<std::size_t>(index), out);
  return out;
}

std::vector<Hash> consistency_proof(std::span<const Hash> leaves, std::uint64_t old_size) {
  std::vector<Hash> out;
  // A size out of range gives an empty proof, as equal sizes do.
  if (old_size > 0 && old_size <= leaves.size())
    subproof(leaves, static_cast<std::size_t>(old_size), true, out);
  return out;
}

}  // namespace merkle
