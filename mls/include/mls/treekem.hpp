#pragma once
// TreeKEM: making and applying UpdatePaths, and the private keys a member holds for tree nodes.

#include <functional>
#include <map>
#include <set>

#include "mls/ratchet_tree.hpp"

namespace mls {

// The HPKE key pairs this member knows, by node index (its leaf and nodes above it).
struct TreePrivate {
  LeafIndex own_leaf = 0;
  std::map<NodeIndex, HpkeKeyPair> keys;

  // Forgets keys of nodes that are blank or now carry another public key.
  void prune(const RatchetTree& tree);
  // Sets the keys of `from` and every node above it on the filtered path, from its path secret.
  [[nodiscard]] Result<void> implant(const CipherSuite& suite, const RatchetTree& tree, NodeIndex from,
                                     ByteView path_secret);
  void encode(Writer& w) const;
  void decode(Reader& r);
};

[[nodiscard]] Result<HpkeKeyPair> node_key_pair(const CipherSuite& suite, ByteView path_secret);
Result<SecretBytes> next_path_secret(const CipherSuite& suite, ByteView path_secret);

// The encoded provisional GroupContext for the tree as it is after the path was merged.
using ContextForTree = std::function<Bytes(const RatchetTree&)>;

struct CreatedPath {
  UpdatePath path;
  SecretBytes commit_secret;
  // Path secrets by node index of the filtered direct path, for the new members' GroupSecrets.
  std::map<NodeIndex, SecretBytes> path_secrets;
  Bytes group_context;  // the provisional context the secrets were encrypted under
};

// Replaces the sender's leaf and path in `tree`. `leaf` carries the new leaf's credential,
// capabilities and extensions; its keys, source, parent hash and signature are set here.
// `joiners` are leaves added by the same commit, left out of the encryption.
[[nodiscard]] Result<CreatedPath> create_update_path(const CipherSuite& suite, RatchetTree& tree,
                                                     TreePrivate& own, LeafNode leaf,
                                                     ByteView signature_private, ByteView group_id,
                                                     const std::set<LeafIndex>& joiners,
                                                     const ContextForTree& context);

struct AppliedPath {
  SecretBytes commit_secret;
  Bytes group_context;
  // The path secret this member decrypted, and the node it belongs to.
  SecretBytes decrypted_path_secret;
  NodeIndex decrypted_node = 0;
};

// Merges a received UpdatePath from `sender` into `tree` after checking its shape and parent hash,
// then decrypts the path secret meant for `own` (when `own` is given). On failure `own` is
// unchanged but `tree` may be half merged: callers pass a working copy.
[[nodiscard]] Result<AppliedPath> apply_update_path(const CipherSuite& suite, RatchetTree& tree,
                                                    TreePrivate* own, LeafIndex sender,
                                                    const UpdatePath& path,
                                                    const std::set<LeafIndex>& joiners,
                                                    const ContextForTree& context);

}  // namespace mls
