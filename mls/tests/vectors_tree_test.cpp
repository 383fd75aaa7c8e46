// Ratchet tree hashes, resolutions, parent hashes, leaf signatures and proposal effects against the
// interop vectors.
#include <gtest/gtest.h>

#include "mls/ratchet_tree.hpp"
#include "mls/validation.hpp"
#include "vector_util.hpp"

namespace {

using namespace mls;
using mls_test::hx;

// Loads recorded trees, compares what the tree code computes with the vectors, then damages trees
// or their context and expects a refusal. The helper here works in two stages: decoding can fail
// on the bytes and from_nodes on the shape of the tree, and either error reaches the caller
// through the same Result. Tests that alter a tree decode it again before they need the intact
// one.
Result<RatchetTree> tree_from(const Bytes& bytes) {
  auto nodes = deserialize<RatchetTreeNodes>(bytes, "ratchet tree");
  if (!nodes) return std::unexpected(nodes.error());
  return RatchetTree::from_nodes(std::move(*nodes));
}

TEST(TreeValidationVectors, ResolutionsHashesParentHashesAndSignatures) {
  MLS_VECTORS(cases, "tree-validation.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    auto tree = tree_from(hx(c["tree"]));
    ASSERT_TRUE(tree) << tree.error().text;
    auto hashes = tree->all_tree_hashes(s);
    // Hashes and resolutions share the node index, and the loop runs to hashes.size(), so the
    // count must match before the recorded lists are indexed.
    ASSERT_EQ(hashes.size(), c["tree_hashes"].size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(hashes[i], hx(c["tree_hashes"][i])) << "node " << i;
      EXPECT_EQ(tree->resolution(static_cast<NodeIndex>(i)),
                c["resolutions"][i].get<std::vector<NodeIndex>>())
          << "node " << i;
    }
    auto ph = tree->verify_parent_hashes(s);
    EXPECT_TRUE(ph) << ph.error().text;
    // The context takes its hash from the tree itself, so validation passes the hash comparison
    // and goes on to the leaves.
    GroupContext gc{kMls10, s.id(), hx(c["group_id"]), 0, tree->tree_hash(s), {}, {}};
    auto valid = validate_tree(s, *tree, gc);
    EXPECT_TRUE(valid) << valid.error().text;
  }
}

TEST(TreeValidationVectors, TamperedTreesAreRefused) {
  MLS_VECTORS(cases, "tree-validation.json");
  int checked = 0;
  for (const auto& c : cases) {
    if (c["cipher_suite"] != 1) continue;
    CipherSuite s = mls_test::suite_of(c);
    auto tree = tree_from(hx(c["tree"]));
    ASSERT_TRUE(tree);
    // Change the key of the first parent node: its parent hash link breaks.
    for (NodeIndex p = 1; p < tree->node_count(); p += 2) {
      if (ParentNode* pn = tree->parent_node(p)) {
        pn->encryption_key.back() ^= 1;
        EXPECT_FALSE(tree->verify_parent_hashes(s));
        ++checked;
        break;
      }
    }
    // Leaves signed for another group, or a tree hash that differs from the context.
    auto intact = tree_from(hx(c["tree"]));
    GroupContext other{kMls10, s.id(), Bytes{0xee}, 0, intact->tree_hash(s), {}, {}};
    bool has_bound_leaf = false;
    for (LeafIndex i = 0; i < intact->leaf_count(); ++i) {
      // A leaf from a key package is signed without a group id, so a foreign group cannot
      // invalidate it. Leaves from updates and commits do sign the group id.
      if (intact->leaf(i) && intact->leaf(i)->leaf_node_source != LeafNodeSource::KeyPackage)
        has_bound_leaf = true;
    }
    if (has_bound_leaf) {
      EXPECT_FALSE(validate_tree(s, *intact, other));
    }
    // The group id is the right one here, so the hash is the only thing left to object to.
    GroupContext wrong_hash{kMls10, s.id(), hx(c["group_id"]), 0, Bytes(32, 0), {}, {}};
    EXPECT_EQ(validate_tree(s, *intact, wrong_hash).error().text,
              "ratchet tree hash does not match the group context");
  }
  // Without this the test could pass although no tree had a parent node to damage.
  EXPECT_GT(checked, 0);
}

TEST(RatchetTree, RefusesMalformedExtensionTrees) {
  RatchetTreeNodes empty;
  EXPECT_EQ(RatchetTree::from_nodes(empty).error().text, "ratchet tree is empty");
  RatchetTreeNodes trailing_blank{Node{LeafNode{}}, std::nullopt};
  EXPECT_EQ(RatchetTree::from_nodes(trailing_blank).error().text, "ratchet tree ends with a blank node");
  RatchetTreeNodes wrong_kind{Node{ParentNode{}}};
  EXPECT_FALSE(RatchetTree::from_nodes(wrong_kind));
  // Three nodes hold leaves 0 and 1, so 2 is the first index outside. 0x80000000 doubled in 32
  // bits wraps to 0, the node of leaf 0, so a range check made after that conversion would miss
  // it.
  for (std::uint32_t unmerged : {2u, 99u, 0x80000000u}) {
    RatchetTreeNodes outside{Node{LeafNode{}}, Node{ParentNode{{1}, {}, {unmerged}}}, Node{LeafNode{}}};
    EXPECT_FALSE(RatchetTree::from_nodes(outside)) << unmerged;
  }
}

TEST(TreeOperationsVectors, ProposalsChangeTheTreeAsExpected) {
  MLS_VECTORS(cases, "tree-operations.json");
  for (const auto& c : cases) {
    if (!mls_test::runs_suite(c)) continue;
    CipherSuite s = mls_test::suite_of(c);
    auto tree = tree_from(hx(c["tree_before"]));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->tree_hash(s), hx(c["tree_hash_before"]));
    auto proposal = deserialize<Proposal>(hx(c["proposal"]), "Proposal");
    ASSERT_TRUE(proposal);
    // Only an update uses the sender, because it replaces the sender's own leaf; a remove names
    // its target, and an add carries the new leaf.
    auto sender = c["proposal_sender"].get<LeafIndex>();
    if (auto* add = std::get_if<Add>(&proposal->value)) {
      tree->add_leaf(add->key_package.leaf_node);
    } else if (auto* update = std::get_if<Update>(&proposal->value)) {
      tree->update_leaf(sender, update->leaf_node);
    } else if (auto* remove = std::get_if<Remove>(&proposal->value)) {
      tree->remove_leaf(remove->removed);
    } else {
      FAIL() << "unexpected proposal type";
    }
    EXPECT_EQ(serialize(tree->to_nodes()), hx(c["tree_after"]));
    EXPECT_EQ(tree->tree_hash(s), hx(c["tree_hash_after"]));
  }
}

}  // namespace
