/*
 * Checks leaves, key packages and whole trees before they are relied on, and signs leaves under
 * the label the checks use. The rules for a single leaf sit in check_leaf_node, shared by
 * validate_leaf_node and validate_tree so that both report faults in the same order. Rules that
 * need other members, such as unique keys, are applied against a tree by validate_leaf_in_tree for
 * one incoming leaf and by validate_tree for all of them. The first fault ends each check with an
 * error.
 */
#include "mls/validation.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "labels.hpp"
#include "parallel.hpp"

namespace mls {

namespace tm = tree_math;

namespace {
constexpr std::string_view kLeafLabel = "LeafNodeTBS";

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Extension and proposal types every implementation supports without listing them.
bool is_default_extension(std::uint16_t t) {
  return t >= kExtApplicationId && t <= kExtExternalSenders;
}

bool leaf_signature_holds(const CipherSuite& s, const LeafNode& leaf, const LeafContext& where) {
  return s.verify_with_label(leaf.signature_key, kLeafLabel,
                             leaf_node_tbs(leaf, where.group_id, where.leaf_index), leaf.signature);
}

// The checks of `validate_leaf_node` in its order, the signature's outcome given when it is known.
Result<void> check_leaf_node(const CipherSuite& s, const LeafNode& leaf, const LeafContext& where,
                             std::optional<bool> signature_holds) {
  if (leaf.leaf_node_source != where.source) return fail_invalid("leaf node has the wrong source");
  // An absent outcome means the signature is verified here; validate_tree passes in the results it
  // has already computed.
  if (!(signature_holds ? *signature_holds : leaf_signature_holds(s, leaf, where)))
    return fail_crypto("invalid leaf node signature");
  if (leaf.credential.credential_type != kCredentialBasic) return fail_invalid("unsupported credential type");
  if (!contains(leaf.capabilities.credentials, leaf.credential.credential_type))
    return fail_invalid("leaf node does not support its own credential type");
  if (!contains(leaf.capabilities.versions, kMls10)) return fail_invalid("leaf node does not support mls10");
  if (!contains(leaf.capabilities.cipher_suites, s.id()))
    return fail_invalid("leaf node does not support the cipher suite");
  for (const auto& e : leaf.extensions) {
    if (!contains(leaf.capabilities.extensions, e.extension_type) && !is_default_extension(e.extension_type))
      return fail_invalid("leaf node carries an extension it does not list");
  }
  // Lifetimes matter just for leaves from key packages, and only when the caller gives a time.
  // Both ends are inclusive.
  if (where.now && leaf.leaf_node_source == LeafNodeSource::KeyPackage) {
    if (*where.now < leaf.lifetime.not_before || *where.now > leaf.lifetime.not_after)
      return fail_invalid("leaf node lifetime does not cover the current time");
  }
  return {};
}

}  // namespace

Bytes sign_leaf_node(const CipherSuite& s, ByteView signature_private, const LeafNode& leaf,
                     ByteView group_id, LeafIndex leaf_index) {
  return s.sign_with_label(signature_private, kLeafLabel, leaf_node_tbs(leaf, group_id, leaf_index));
}

Result<void> validate_leaf_node(const CipherSuite& s, const LeafNode& leaf, const LeafContext& where) {
  return check_leaf_node(s, leaf, where, std::nullopt);
}

// Checks a leaf that is about to enter the tree. When it replaces a member's leaf, skip names that
// slot, so that the old leaf's unchanged signature key is not taken for a duplicate.
Result<void> validate_leaf_in_tree(const RatchetTree& tree, const LeafNode& leaf,
                                   std::optional<LeafIndex> skip) {
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    if (skip && *skip == i) continue;
    const LeafNode* other = tree.leaf(i);
    if (!other) continue;
    if (other->signature_key == leaf.signature_key)
      return fail_invalid("duplicate signature key in the group");
    if (other->encryption_key == leaf.encryption_key)
      return fail_invalid("duplicate encryption key in the group");
    // Tested both ways: the present member must support the newcomer's credential type and the
    // newcomer the member's.
    if (!contains(other->capabilities.credentials, leaf.credential.credential_type) ||
        !contains(leaf.capabilities.credentials, other->credential.credential_type))
      return fail_invalid("credential type not supported by every member");
  }
  // Parent keys sit at odd indices and share one space with leaf keys, so a match there is a
  // duplicate as well.
  for (NodeIndex p = 1; p < tree.node_count(); p += 2) {
    if (const ParentNode* pn = tree.parent_node(p); pn && pn->encryption_key == leaf.encryption_key)
      return fail_invalid("duplicate encryption key in the group");
  }
  return {};
}

Result<void> validate_key_package(const CipherSuite& s, const KeyPackage& kp,
                                  std::optional<std::uint64_t> now) {
  if (kp.version != kMls10) return fail_invalid("key package protocol version is not mls10");
  if (kp.cipher_suite != s.id()) return fail_invalid("key package cipher suite does not match");
  if (!s.verify_with_label(kp.leaf_node.signature_key, labels::kKeyPackage, key_package_tbs(kp),
                           kp.signature))
    return fail_crypto("invalid key package signature");
  // A key package's leaf belongs to no group yet, so no real group id or leaf index applies to it.
  MLS_CHECK(validate_leaf_node(s, kp.leaf_node, {LeafNodeSource::KeyPackage, {}, 0, now}));
  // The init key and the leaf's encryption key have separate uses and must be separate keys.
  if (kp.init_key == kp.leaf_node.encryption_key)
    return fail_invalid("key package init key equals its encryption key");
  return {};
}

Bytes key_package_ref(const CipherSuite& s, const KeyPackage& kp) {
  return s.ref_hash("MLS 1.0 KeyPackage Reference", serialize(kp));
}

Result<void> validate_tree(const CipherSuite& s, const RatchetTree& tree, const GroupContext& context) {
  // The leaves' signatures, most of a join's work, are checked together, while this thread
  // computes the tree's hashes (which only it touches); the checks then go in their order, leaf by
  // leaf, so the error is the one of the first fault.
  auto where = [&](LeafIndex i) {
    // Only for filled leaves, as the pointer is followed unchecked. The expected source is the
    // leaf's own, so the source test passes for each leaf, and without a time lifetimes are not
    // checked.
    return LeafContext{tree.leaf(i)->leaf_node_source, context.group_id, i, std::nullopt};
  };
  bool hash_matches = false;
  Result<void> parent_hashes;
  const std::size_t first_bad_signature = first_failing(
      tree.leaf_count(),
      [&](std::size_t i) {
        const LeafNode* leaf = tree.leaf(static_cast<LeafIndex>(i));
        // A blank leaf counts as passing, or it would be reported as a bad signature.
        return !leaf || leaf_signature_holds(s, *leaf, where(static_cast<LeafIndex>(i)));
      },
      [&] {
        hash_matches = tree.tree_hash(s) == context.tree_hash;
        // Parent hashes are worked out only for a tree that matches the context; a mismatch is
        // reported first anyway.
        if (hash_matches) parent_hashes = tree.verify_parent_hashes(s);
      });
  if (!hash_matches) return fail_invalid("ratchet tree hash does not match the group context");
  MLS_CHECK(parent_hashes);
  BytesSet encryption_keys, signature_keys;
  for (LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    const LeafNode* leaf = tree.leaf(i);
    if (!leaf) continue;
    std::optional<bool> signature_holds;
    // Leaves before the first failure are known to be good and the one at it bad. That leaf ends
    // the loop with an error, so a later leaf, whose outcome may be unknown, is not reached. A
    // different fault in an earlier leaf is still reported first.
    if (i < first_bad_signature) signature_holds = true;
    if (i == first_bad_signature) signature_holds = false;
    auto checked = check_leaf_node(s, *leaf, where(i), signature_holds);
    if (!checked)
      return fail(checked.error().kind, "leaf " + std::to_string(i) + ": " + checked.error().text);
    if (!signature_keys.insert(leaf->signature_key).second)
      return fail_invalid("duplicate signature key in the tree");
    if (!encryption_keys.insert(leaf->encryption_key).second)
      return fail_invalid("duplicate encryption key in the tree");
  }
  for (NodeIndex p = 1; p < tree.node_count(); p += 2) {
    const ParentNode* pn = tree.parent_node(p);
    if (!pn) continue;
    // Goes into the same set as the leaves' keys, so a parent can share a key neither with a leaf
    // nor with another parent.
    if (!encryption_keys.insert(pn->encryption_key).second)
      return fail_invalid("duplicate encryption key in the tree");
    for (LeafIndex u : pn->unmerged_leaves) {
      NodeIndex un = tm::leaf_to_node(u);
      // The range test comes first so that the later ones see an index inside the tree.
      if (u >= tree.leaf_count() || !tree.leaf(u) || !tm::is_in_subtree(p, un))
        return fail_invalid("unmerged leaf is not a member below its parent");
      // Each filled node between the leaf and p must list the leaf as well. If node 7 lists leaf
      // 0, the walk visits nodes 1 and 3 and stops at 7; a blank node on the way is passed over.
      for (NodeIndex q : tm::direct_path(un, tree.leaf_count())) {
        if (q == p) break;
        const ParentNode* between = tree.parent_node(q);
        if (between && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), u) ==
                           between->unmerged_leaves.end())
          return fail_invalid("unmerged leaf missing from an intermediate node");
      }
    }
  }
  return {};
}

}  // namespace mls
