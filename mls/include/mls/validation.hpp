#pragma once
// Checks of leaf nodes, key packages and whole ratchet trees before they are trusted.

#include <cstdint>
#include <optional>

#include "mls/ratchet_tree.hpp"

namespace mls {

// Where a leaf node was found, which fixes its expected source and what its signature covers.
struct LeafContext {
  LeafNodeSource source = LeafNodeSource::KeyPackage;
  ByteView group_id;
  LeafIndex leaf_index = 0;
  // Unix seconds to check the lifetime against; nullopt skips the check.
  std::optional<std::uint64_t> now;
};

Bytes sign_leaf_node(const CipherSuite& suite, ByteView signature_private, const LeafNode& leaf,
                     ByteView group_id, LeafIndex leaf_index);

// Signature, source, lifetime, capabilities covering its own extensions and credential.
[[nodiscard]] Result<void> validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf,
                                              const LeafContext& where);

// The leaf against the group: signature and encryption keys unique among the other members, and
// credential types supported on both sides. `skip` is the leaf being replaced, if any.
[[nodiscard]] Result<void> validate_leaf_in_tree(const RatchetTree& tree, const LeafNode& leaf,
                                                 std::optional<LeafIndex> skip);

// Version, suite, signature, leaf node and distinct init key.
[[nodiscard]] Result<void> validate_key_package(const CipherSuite& suite, const KeyPackage& kp,
                                                std::optional<std::uint64_t> now);

// What a joiner checks of a tree: tree hash, parent hashes, every leaf, unmerged leaves, and
// encryption keys appearing once.
[[nodiscard]] Result<void> validate_tree(const CipherSuite& suite, const RatchetTree& tree,
                                         const GroupContext& context);

Bytes key_package_ref(const CipherSuite& suite, const KeyPackage& kp);

// The most threads the checks of one tree or commit spread over, the calling thread among them:
// by default the processors this process may run on, at most 4. 1 checks on the calling thread
// alone (as a measurement's anchor does); 0 is the default again.
void set_check_threads(unsigned threads);
unsigned check_threads();

}  // namespace mls
