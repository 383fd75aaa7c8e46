#pragma once
// The public ratchet tree: nodes in array order with a power-of-two number of leaves, tree hashes,
// parent hashes, resolutions, and the structural changes proposals make.

#include <memory>
#include <optional>
#include <set>

#include "mls/cipher_suite.hpp"
#include "mls/messages.hpp"
#include "mls/tree_math.hpp"

namespace mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

class RatchetTree {
 public:
  RatchetTree() = default;
  // A one-member tree.
  explicit RatchetTree(LeafNode first);
  // From the ratchet_tree extension: the last node must be present; the tree is extended to full width.
  [[nodiscard]] static Result<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  // `base` with the nodes at the given indices replaced (blank for nullopt) and `width` nodes
  // written, sharing every other node with `base`; checked as `from_nodes` checks.
  [[nodiscard]] static Result<RatchetTree> derived(
      const RatchetTree& base, std::uint32_t width,
      std::vector<std::pair<NodeIndex, std::optional<Node>>> changes);
  // The extension form, without trailing blank nodes.
  RatchetTreeNodes to_nodes() const;

  std::uint32_t leaf_count() const { return (static_cast<std::uint32_t>(nodes_.size()) + 1) / 2; }
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  bool blank(NodeIndex i) const { return !nodes_[i]; }
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex i) const;
  ParentNode* parent_node(NodeIndex i);
  // The encryption key of any non-blank node.
  const Bytes* encryption_key(NodeIndex i) const;

  std::vector<NodeIndex> resolution(NodeIndex i) const;
  std::vector<NodeIndex> resolution_excluding(NodeIndex i, const std::set<LeafIndex>& excluded) const;
  // Direct path with the nodes whose copath child has an empty resolution left out, and the copath
  // children that go with them.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex leaf) const;
  std::vector<std::pair<NodeIndex, NodeIndex>> filtered_direct_path_with_copath(LeafIndex leaf) const;

  Bytes tree_hash(const CipherSuite& suite) const;
  std::vector<Bytes> all_tree_hashes(const CipherSuite& suite) const;
  // Checks that every non-blank parent node is parent-hash valid.
  [[nodiscard]] Result<void> verify_parent_hashes(const CipherSuite& suite) const;
  // The parent hash of `parent` as seen from the child on the side opposite `sibling`.
  Bytes parent_hash(const CipherSuite& suite, NodeIndex parent, NodeIndex sibling) const;
  // The parent hashes along a leaf's filtered direct path after it was set: element i is the value
  // the node before path[i] (the leaf for i = 0) must carry.
  std::vector<Bytes> parent_hash_chain(const CipherSuite& suite, LeafIndex leaf) const;

  // The leftmost blank leaf, extending the tree when there is none. Marks it unmerged above.
  LeafIndex add_leaf(LeafNode leaf);
  void update_leaf(LeafIndex index, LeafNode leaf);
  // Blanks the leaf and its direct path, then drops the right half of the tree while it is blank.
  void remove_leaf(LeafIndex index);
  void set_leaf(LeafIndex index, LeafNode leaf);
  void set_parent(NodeIndex index, ParentNode parent);
  void blank_path(LeafIndex index);

  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;
  bool operator==(const RatchetTree& other) const;

  // The nodes as the tree shares them, null where blank, to full width. A node that changes gets
  // a new pointer, so two trees (or a tree and a copy of it kept earlier) hold the same pointer
  // exactly where that node is unchanged.
  const std::vector<std::shared_ptr<const Node>>& shared_nodes() const { return nodes_; }
  // How many nodes the extension form writes: up to the last present one.
  std::uint32_t written_width() const;

  // The extension form written straight from the shared nodes (as to_nodes() would encode).
  friend void encode(Writer& w, const RatchetTree& t);

 private:
  [[nodiscard]] static Result<RatchetTree> from_shared(std::vector<std::shared_ptr<const Node>> nodes);
  void truncate();
  // Forgets the cached hashes of a changed node and of everything above it.
  void invalidate(NodeIndex i);
  Bytes hash_node(const CipherSuite& suite, NodeIndex i, std::vector<Bytes>* all,
                  const std::set<LeafIndex>* excluded) const;

  // Copies of a tree share unchanged nodes, so copying a large tree costs little.
  std::vector<std::shared_ptr<const Node>> nodes_;
  // Tree hashes by node index, filled as they are computed; null where unknown. Commits touch
  // one path, so keeping the rest makes their cost grow with the depth of the tree.
  mutable std::vector<std::shared_ptr<const Bytes>> hash_cache_;
};

void encode(Writer& w, const RatchetTree& t);
void decode(Reader& r, RatchetTree& t);

}  // namespace mls
