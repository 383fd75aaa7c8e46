#pragma once
// Whole-tree computations over a list of leaf hashes: the root and the proofs a log serves.
// Used by tests and benchmarks; the log itself is the server's.

#include <cstdint>
#include <span>
#include <vector>

#include "merkle/merkle.hpp"

namespace merkle {

// The Merkle tree hash of the leaves (split at the largest power of two below their number).
Hash root(std::span<const Hash> leaves);

// The audit path of leaves[index], from its sibling upward. index < leaves.size().
std::vector<Hash> inclusion_proof(std::span<const Hash> leaves, std::uint64_t index);

// The consistency proof from the first `old_size` leaves to all of them. 0 < old_size <= size.
std::vector<Hash> consistency_proof(std::span<const Hash> leaves, std::uint64_t old_size);

}  // namespace merkle
