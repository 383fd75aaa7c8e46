#pragma once
// RFC 6962 / RFC 9162 Merkle tree hashing over SHA-256 and the verification of inclusion and
// consistency proofs. Pure functions over public data; nothing here is secret.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"

namespace merkle {

inline constexpr std::size_t kHashSize = 32;
using Hash = std::array<std::uint8_t, kHashSize>;

// SHA-256(0x00 || data).
Hash leaf_hash(crypto::ByteView data);
// SHA-256(0x01 || left || right).
Hash node_hash(const Hash& left, const Hash& right);
// The hash of the tree of no leaves: SHA-256 of the empty string.
Hash empty_root();

// Exactly 32 bytes as a hash.
std::optional<Hash> to_hash(crypto::ByteView bytes);
// Concatenated 32-byte hashes, as proofs travel; nullopt when the length is not a multiple of 32.
std::optional<std::vector<Hash>> split_hashes(crypto::ByteView bytes);

enum class ProofError {
  IndexOutOfRange,   // leaf index not below the tree size
  SizeOrder,         // the second tree is smaller than the first
  EmptyOldTree,      // a consistency proof from the empty tree proves nothing
  WrongProofLength,  // not the number of hashes the sizes call for
  RootMismatch,      // the recomputed root differs from the given one
};
std::string_view to_string(ProofError error);

// Number of hashes in the audit path of `index` in a tree of `size` leaves (index < size).
std::size_t inclusion_proof_length(std::uint64_t index, std::uint64_t size);
// Number of hashes in the consistency proof between sizes 0 < size1 < size2.
std::size_t consistency_proof_length(std::uint64_t size1, std::uint64_t size2);

// The root an audit path leads to, ordered from the leaf's sibling upward.
[[nodiscard]] std::expected<Hash, ProofError> root_from_inclusion_proof(std::uint64_t index,
                                                                        std::uint64_t size, const Hash& leaf,
                                                                        std::span<const Hash> proof);

// Inclusion of a leaf hash at `index` under `root` in a tree of `size` leaves. A one-leaf tree
// has an empty proof and its root is the leaf hash. `root` of any other length than 32 bytes
// never matches.
[[nodiscard]] std::expected<void, ProofError> verify_inclusion(std::uint64_t index, std::uint64_t size,
                                                               const Hash& leaf, std::span<const Hash> proof,
                                                               crypto::ByteView root);

// Consistency of the tree of `size1` leaves under `root1` with that of `size2` under `root2`.
// Equal sizes need an empty proof and identical roots; size1 0 always fails, since any tree
// extends the empty one and a caller that accepts that decides so itself.
[[nodiscard]] std::expected<void, ProofError> verify_consistency(std::uint64_t size1, std::uint64_t size2,
                                                                 std::span<const Hash> proof,
                                                                 crypto::ByteView root1,
                                                                 crypto::ByteView root2);

}  // namespace merkle
