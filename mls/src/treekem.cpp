/*
 * Creates and applies the update paths by which a committer replaces the keys from its leaf to the
 * root. The sender chains path secrets upwards, derives a key pair from each and encrypts each one
 * to the members on the other side of that step. A receiver writes the same public nodes, decrypts
 * the one secret meant for it and derives the rest upwards, so both reach the same commit secret.
 * Both sides finish the tree before asking for the group context, since the encryption is bound to
 * it.
 */
#include "mls/treekem.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "mls/validation.hpp"

namespace mls {

namespace tm = tree_math;

namespace {
constexpr std::string_view kPathLabel = "UpdatePathNode";

// Sets the parent nodes of the filtered path and the parent hashes from the root down; answers the
// parent hash the leaf must carry.
Bytes set_path_nodes(const CipherSuite& s, RatchetTree& tree, LeafIndex sender,
                     const std::vector<std::pair<NodeIndex, NodeIndex>>& path,
                     const std::vector<Bytes>& keys) {
  for (std::size_t i = 0; i < path.size(); ++i) tree.set_parent(path[i].first, ParentNode{keys[i], {}, {}});
  Bytes above;
  // A node's hash covers its own parent_hash field, so the topmost node is completed first, with
  // an empty field, and each lower one takes the hash of the one above. An empty path answers
  // empty bytes.
  for (std::size_t i = path.size(); i-- > 0;) {
    tree.parent_node(path[i].first)->parent_hash = above;
    above = tree.parent_hash(s, path[i].first, path[i].second);
  }
  (void)sender;
  return above;
}
}  // namespace

// The same path secret gives the same key pair, which lets receivers check a decrypted secret
// against the public keys in the tree.
Result<HpkeKeyPair> node_key_pair(const CipherSuite& s, ByteView path_secret) {
  SecretBytes node_secret;
  MLS_TRY_ASSIGN(node_secret, s.derive_secret(path_secret, "node"));
  return s.hpke().derive_key_pair(node_secret);
}

Result<SecretBytes> next_path_secret(const CipherSuite& s, ByteView path_secret) {
  return s.derive_secret(path_secret, "path");
}

// Drops private keys whose node is gone, blank or now holds another public key, so that a key left
// from before a change is not used for decryption.
void TreePrivate::prune(const RatchetTree& tree) {
  std::erase_if(keys, [&](const auto& entry) {
    const Bytes* pub = entry.first < tree.node_count() ? tree.encryption_key(entry.first) : nullptr;
    return !pub || *pub != entry.second.public_key;
  });
}

// Starts at the node the secret belongs to and derives upwards to the end of the filtered path.
// Each key is stored only after its public half matches the tree; if a higher node does not match,
// the lower keys already stored remain.
Result<void> TreePrivate::implant(const CipherSuite& s, const RatchetTree& tree, NodeIndex from,
                                  ByteView path_secret) {
  auto path = tree.filtered_direct_path(own_leaf);
  auto it = std::find(path.begin(), path.end(), from);
  if (it == path.end())
    return fail_invalid("path secret for a node outside the member's filtered direct path");
  SecretBytes secret(path_secret.begin(), path_secret.end());
  for (; it != path.end(); ++it) {
    HpkeKeyPair kp;
    MLS_TRY_ASSIGN(kp, node_key_pair(s, secret));
    const Bytes* pub = tree.encryption_key(*it);
    if (!pub || *pub != kp.public_key) return fail_crypto("path secret does not match the tree's public key");
    keys[*it] = std::move(kp);
    MLS_TRY_ASSIGN(secret, next_path_secret(s, secret));
  }
  return {};
}

void TreePrivate::encode(Writer& w) const {
  w.u32(own_leaf);
  w.vector([&](Writer& in) {
    for (const auto& [node, kp] : keys) {
      in.u32(node);
      in.opaque(kp.private_key);
      in.opaque(kp.public_key);
    }
  });
}

void TreePrivate::decode(Reader& r) {
  own_leaf = r.u32();
  keys.clear();
  read_vector(r, [&](Reader& in) {
    NodeIndex node = in.u32();
    HpkeKeyPair kp;
    kp.private_key = in.opaque_secret();
    kp.public_key = in.opaque();
    keys[node] = std::move(kp);
  });
}

// Changes the tree in place from the start, so after a failure it is left part way, while own is
// replaced only at the end. The caller needs a copy of the tree if it wants to go back.
Result<CreatedPath> create_update_path(const CipherSuite& s, RatchetTree& tree, TreePrivate& own,
                                       LeafNode leaf, ByteView signature_private, ByteView group_id,
                                       const std::set<LeafIndex>& joiners, const ContextForTree& context) {
  LeafIndex sender = own.own_leaf;
  // Ancestors that are filtered out of the path must end up blank; set_path_nodes fills just the
  // others.
  tree.blank_path(sender);
  auto path = tree.filtered_direct_path_with_copath(sender);

  HpkeKeyPair leaf_kp;
  MLS_TRY_ASSIGN(leaf_kp, s.hpke().generate_key_pair());
  std::vector<SecretBytes> secrets;
  std::vector<HpkeKeyPair> node_keys;
  SecretBytes secret = crypto::to_secret(crypto::random_bytes(s.hash_size()));
  // Each turn stores a secret and then moves one step on, so the value left over is one step past
  // the last node and becomes the commit secret. With two path nodes it is two steps from the
  // random start; with none it is the random value itself.
  for (std::size_t i = 0; i < path.size(); ++i) {
    HpkeKeyPair kp;
    MLS_TRY_ASSIGN(kp, node_key_pair(s, secret));
    node_keys.push_back(std::move(kp));
    secrets.push_back(secret);
    MLS_TRY_ASSIGN(secret, next_path_secret(s, secret));
  }
  CreatedPath out;
  out.commit_secret = std::move(secret);

  std::vector<Bytes> pubs;
  for (const auto& kp : node_keys) pubs.push_back(kp.public_key);
  leaf.parent_hash = set_path_nodes(s, tree, sender, path, pubs);
  leaf.leaf_node_source = LeafNodeSource::Commit;
  leaf.lifetime = {};  // only key-package leaves carry one
  leaf.encryption_key = leaf_kp.public_key;
  // Signed after the other fields are set, as a later change to the leaf would break the
  // signature.
  leaf.signature = sign_leaf_node(s, signature_private, leaf, group_id, sender);
  // update_leaf would blank the path nodes that were just written.
  tree.set_leaf(sender, leaf);

  // Taken with the new leaf and path in place, because receivers decrypt under the context of
  // their updated tree.
  out.group_context = context(tree);
  out.path.leaf_node = std::move(leaf);
  for (std::size_t i = 0; i < path.size(); ++i) {
    UpdatePathNode node{pubs[i], {}};
    // Joiners already sit in the tree but get no ciphertext here. apply_update_path leaves out the
    // same set, so that the counts and positions agree.
    for (NodeIndex r : tree.resolution_excluding(path[i].second, joiners)) {
      HpkeCiphertext ct;
      MLS_TRY_ASSIGN(
          ct, s.encrypt_with_label(*tree.encryption_key(r), kPathLabel, out.group_context, secrets[i]));
      node.encrypted_path_secret.push_back(std::move(ct));
    }
    out.path.nodes.push_back(std::move(node));
    out.path_secrets[path[i].first] = secrets[i];
  }

  // The old private keys belong to nodes that have been replaced or blanked, so none are carried
  // over.
  own.keys.clear();
  own.keys[tm::leaf_to_node(sender)] = std::move(leaf_kp);
  for (std::size_t i = 0; i < path.size(); ++i) own.keys[path[i].first] = std::move(node_keys[i]);
  return out;
}

// Changes the tree in place before all checks are done, so on failure the caller must discard that
// tree. With own null just the public part is applied and checked, and no commit secret comes out.
Result<AppliedPath> apply_update_path(const CipherSuite& s, RatchetTree& tree, TreePrivate* own,
                                      LeafIndex sender, const UpdatePath& update,
                                      const std::set<LeafIndex>& joiners, const ContextForTree& context) {
  // update_leaf does not check its index and would fill a blank slot, so both cases are stopped
  // here.
  if (sender >= tree.leaf_count() || !tree.leaf(sender)) return fail_invalid("update path from a blank leaf");
  RatchetTree& next = tree;
  next.update_leaf(sender, update.leaf_node);
  auto path = next.filtered_direct_path_with_copath(sender);
  if (update.nodes.size() != path.size())
    return fail_invalid("update path length does not match the filtered direct path");
  std::vector<Bytes> pubs;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Fixes the number of ciphertexts to the resolution's size, which is what makes indexing them
    // by k further down valid.
    if (update.nodes[i].encrypted_path_secret.size() !=
        next.resolution_excluding(path[i].second, joiners).size())
      return fail_invalid("update path node has the wrong number of ciphertexts");
    pubs.push_back(update.nodes[i].encryption_key);
  }
  Bytes leaf_parent_hash = set_path_nodes(s, next, sender, path, pubs);
  if (update.leaf_node.leaf_node_source != LeafNodeSource::Commit)
    return fail_invalid("update path leaf is not from a commit");
  if (update.leaf_node.parent_hash != leaf_parent_hash)
    return fail_invalid("update path parent hash mismatch");

  AppliedPath out;
  out.group_context = context(next);
  if (own) {
    // Works on a copy so that a failed decryption leaves the caller's keys as they were.
    TreePrivate mine = *own;
    // Pruned against the new tree first; otherwise a key for a replaced node could be picked by
    // its index alone.
    mine.prune(next);
    NodeIndex me = tm::leaf_to_node(mine.own_leaf);
    bool done = false;
    for (std::size_t i = 0; i < path.size() && !done; ++i) {
      // Just one copath subtree can hold this member, and its entry carries the secret it can
      // open.
      if (!tm::is_in_subtree(path[i].second, me)) continue;
      auto res = next.resolution_excluding(path[i].second, joiners);
      for (std::size_t k = 0; k < res.size(); ++k) {
        auto key = mine.keys.find(res[k]);
        if (key == mine.keys.end()) continue;
        const auto& ct = update.nodes[i].encrypted_path_secret[k];
        SecretBytes secret;
        MLS_TRY_ASSIGN(secret, s.decrypt_with_label(key->second.private_key, kPathLabel, out.group_context,
                                                    ct.kem_output, ct.ciphertext));
        out.decrypted_path_secret = secret;
        out.decrypted_node = path[i].first;
        // From the decrypted node upwards each derived public key must equal the one sent, which
        // catches a sender that encrypted a secret not belonging to its path.
        for (std::size_t j = i; j < path.size(); ++j) {
          HpkeKeyPair kp;
          MLS_TRY_ASSIGN(kp, node_key_pair(s, secret));
          if (kp.public_key != pubs[j]) return fail_crypto("derived path key does not match the update path");
          mine.keys[path[j].first] = std::move(kp);
          MLS_TRY_ASSIGN(secret, next_path_secret(s, secret));
        }
        out.commit_secret = std::move(secret);
        done = true;
        break;
      }
      if (!done) return fail_state("no private key to decrypt the update path");
    }
    // Reached when no copath subtree holds this member, as when the sender applies its own path.
    if (!done) return fail_invalid("update path carries no secret for this member");
    *own = std::move(mine);
  }
  return out;
}

}  // namespace mls
