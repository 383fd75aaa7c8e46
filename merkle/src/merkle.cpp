/*
 * Hashes leaves and nodes under distinct prefixes, and checks proofs by folding their hashes
 * upward into a root to compare with the given one. path_shape derives from an index and a size
 * how many hashes belong to the inner and the border part. The length functions and the verifiers
 * share that split, and the verifiers compare the proof's length with it before slicing. Nothing
 * is kept between calls, and a rejected proof comes back as a ProofError value.
 */
#include "merkle/merkle.hpp"

#include <algorithm>
#include <bit>

#include "crypto/crypto.hpp"

namespace merkle {

// The prefix differs from the one in node_hash, so 64 bytes of leaf data made of two child hashes
// do not hash to their parent's value.
Hash leaf_hash(crypto::ByteView data) {
  crypto::Sha256 h;
  const std::uint8_t prefix = 0x00;
  h.update({&prefix, 1});
  h.update(data);
  return h.finish();
}

// Fills 65 bytes: the prefix at 0, left at 1 to 32, right at 33 to 64. Swapping the children gives
// another hash, so callers must know which side a sibling is on.
Hash node_hash(const Hash& left, const Hash& right) {
  std::array<std::uint8_t, 1 + 2 * kHashSize> buf;
  buf[0] = 0x01;
  std::copy(left.begin(), left.end(), buf.begin() + 1);
  std::copy(right.begin(), right.end(), buf.begin() + 1 + kHashSize);
  return crypto::sha256(buf);
}

Hash empty_root() {
  return crypto::sha256({});
}

std::optional<Hash> to_hash(crypto::ByteView bytes) {
  if (bytes.size() != kHashSize) return std::nullopt;
  Hash out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Empty input gives an empty list rather than nullopt, since 0 is a multiple of 32.
std::optional<std::vector<Hash>> split_hashes(crypto::ByteView bytes) {
  if (bytes.size() % kHashSize != 0) return std::nullopt;
  std::vector<Hash> out(bytes.size() / kHashSize);
  for (std::size_t i = 0; i < out.size(); ++i)
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * kHashSize), kHashSize, out[i].begin());
  return out;
}

std::string_view to_string(ProofError error) {
  switch (error) {
    case ProofError::IndexOutOfRange:
      return "leaf index out of range";
    case ProofError::SizeOrder:
      return "second tree is smaller than the first";
    case ProofError::EmptyOldTree:
      return "consistency from the empty tree";
    case ProofError::WrongProofLength:
      return "wrong proof length";
    case ProofError::RootMismatch:
      return "root mismatch";
  }
  return "unknown";
}

namespace {

// An audit path splits into the "inner" part, below the point where the paths of `index` and
// of the last leaf meet, and the "border" part above it, where every sibling lies to the left
// (the right edge of the tree is not a perfect subtree).
struct PathShape {
  // Levels where the sibling may be on either side; the bits of the index decide which.
  std::size_t inner;
  std::size_t border;
};

// Needs index < size, so size - 1 is the last leaf. For index 4 of 7 leaves, 4 ^ 6 = 2 gives inner
// 2, and 4 >> 2 = 1 has one bit set, so border is 1: three hashes in all.
PathShape path_shape(std::uint64_t index, std::uint64_t size) {
  const auto inner = static_cast<std::size_t>(std::bit_width(index ^ (size - 1)));
  // Shifting a 64-bit value by 64 is undefined, and inner reaches 64 when the index and the last
  // leaf differ in the top bit.
  const auto border = static_cast<std::size_t>(std::popcount(inner >= 64 ? 0 : index >> inner));
  return {inner, border};
}

// Bit i of the index tells the side at level i: 0 means the running hash is the left child, 1 the
// right.
Hash chain_inner(Hash seed, std::span<const Hash> proof, std::uint64_t index) {
  for (std::size_t i = 0; i < proof.size(); ++i)
    seed = ((index >> i) & 1) == 0 ? node_hash(seed, proof[i]) : node_hash(proof[i], seed);
  return seed;
}

// Like chain_inner, but only the siblings on the left: the path the smaller tree shares.
Hash chain_inner_right(Hash seed, std::span<const Hash> proof, std::uint64_t index) {
  // A 0 bit means the sibling lies to the right, past the old tree's last leaf. Only the new tree
  // has it, so the old root's chain skips that level.
  for (std::size_t i = 0; i < proof.size(); ++i)
    if (((index >> i) & 1) == 1) seed = node_hash(proof[i], seed);
  return seed;
}

Hash chain_border_right(Hash seed, std::span<const Hash> proof) {
  for (const auto& p : proof) seed = node_hash(p, seed);
  return seed;
}

// The length is tested first, so a short root is never read past its end.
bool same(const Hash& computed, crypto::ByteView root) {
  return root.size() == kHashSize && std::equal(computed.begin(), computed.end(), root.begin());
}

}  // namespace

// An index out of range gives 0, the same as a one-leaf tree, so a caller must check the range
// itself to tell them apart.
std::size_t inclusion_proof_length(std::uint64_t index, std::uint64_t size) {
  if (index >= size) return 0;
  const auto shape = path_shape(index, size);
  return shape.inner + shape.border;
}

// From 6 to 8 leaves: path_shape(5, 8) gives inner 2 and border 1, shift is 1, and 6 is no power
// of two, so 1 + (2 - 1) + 1 = 3. As size1 < size2, inner exceeds shift and the subtraction cannot
// wrap.
std::size_t consistency_proof_length(std::uint64_t size1, std::uint64_t size2) {
  if (size1 == 0 || size1 >= size2) return 0;
  const auto shape = path_shape(size1 - 1, size2);
  const auto shift = static_cast<std::size_t>(std::countr_zero(size1));
  const std::size_t start = size1 == (std::uint64_t{1} << shift) ? 0 : 1;
  return start + (shape.inner - shift) + shape.border;
}

std::expected<Hash, ProofError> root_from_inclusion_proof(std::uint64_t index, std::uint64_t size,
                                                          const Hash& leaf, std::span<const Hash> proof) {
  if (index >= size) return std::unexpected(ProofError::IndexOutOfRange);
  const auto shape = path_shape(index, size);
  // The slices below rely on this exact length.
  if (proof.size() != shape.inner + shape.border) return std::unexpected(ProofError::WrongProofLength);
  const Hash inner = chain_inner(leaf, proof.first(shape.inner), index);
  return chain_border_right(inner, proof.subspan(shape.inner));
}

std::expected<void, ProofError> verify_inclusion(std::uint64_t index, std::uint64_t size, const Hash& leaf,
                                                 std::span<const Hash> proof, crypto::ByteView root) {
  auto computed = root_from_inclusion_proof(index, size, leaf, proof);
  if (!computed) return std::unexpected(computed.error());
  if (!same(*computed, root)) return std::unexpected(ProofError::RootMismatch);
  return {};
}

std::expected<void, ProofError> verify_consistency(std::uint64_t size1, std::uint64_t size2,
                                                   std::span<const Hash> proof, crypto::ByteView root1,
                                                   crypto::ByteView root2) {
  if (size2 < size1) return std::unexpected(ProofError::SizeOrder);
  // Tested before the equal sizes, so 0 and 0 also ends here instead of succeeding.
  if (size1 == 0) return std::unexpected(ProofError::EmptyOldTree);
  if (size1 == size2) {
    if (!proof.empty()) return std::unexpected(ProofError::WrongProofLength);
    if (!std::ranges::equal(root1, root2)) return std::unexpected(ProofError::RootMismatch);
    return {};
  }
  if (proof.size() != consistency_proof_length(size1, size2))
    return std::unexpected(ProofError::WrongProofLength);

  // The lowest `shift` levels lie inside a perfect subtree of the old tree; its hash starts
  // both chains. When the old tree is that subtree, the old root is the seed and the proof
  // leaves it out.
  const auto shape = path_shape(size1 - 1, size2);
  const auto shift = static_cast<std::size_t>(std::countr_zero(size1));
  const std::size_t inner = shape.inner - shift;
  Hash seed;
  std::span<const Hash> rest = proof;
  if (size1 == (std::uint64_t{1} << shift)) {
    auto old_root = to_hash(root1);
    if (!old_root) return std::unexpected(ProofError::RootMismatch);
    seed = *old_root;
  } else {
    // The length check above guarantees at least this one hash when size1 is not a power of two.
    seed = proof.front();
    rest = proof.subspan(1);
  }
  // Drops the levels already inside the seed. From 6 to 8, 5 >> 1 = 2, whose lowest bit is 0: the
  // one inner hash, over leaves 6 and 7, is on the right and enters only the new root.
  const std::uint64_t mask = (size1 - 1) >> shift;
  const auto inner_part = rest.first(inner);
  const auto border_part = rest.subspan(inner);

  const Hash old_hash = chain_border_right(chain_inner_right(seed, inner_part, mask), border_part);
  if (!same(old_hash, root1)) return std::unexpected(ProofError::RootMismatch);
  // Both chains must use the same proof hashes. When size1 is a power of two the old chain is just
  // the seed, so this comparison is the one that tests the proof.
  const Hash new_hash = chain_border_right(chain_inner(seed, inner_part, mask), border_part);
  if (!same(new_hash, root2)) return std::unexpected(ProofError::RootMismatch);
  return {};
}

}  // namespace merkle
