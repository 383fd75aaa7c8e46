#pragma once
// Index arithmetic of the array form of a left-balanced binary tree: leaves at even node indices,
// parents at odd ones. `n` is the number of leaves throughout.

#include <cstdint>
#include <vector>

namespace mls::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

inline NodeIndex leaf_to_node(LeafIndex leaf) {
  return 2 * leaf;
}
inline LeafIndex node_to_leaf(NodeIndex node) {
  return node / 2;
}
inline bool is_leaf(NodeIndex x) {
  return (x & 1) == 0;
}

std::uint32_t log2(std::uint32_t x);
std::uint32_t level(NodeIndex x);
std::uint32_t node_width(std::uint32_t n);
NodeIndex root(std::uint32_t n);
// The caller ensures x is a parent node.
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// The caller ensures x is not the root.
NodeIndex parent(NodeIndex x, std::uint32_t n);
NodeIndex sibling(NodeIndex x, std::uint32_t n);
// Ordered from just above x up to the root.
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n);
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n);
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// Whether `ancestor` lies on the path from `x` to the root (x itself included).
bool is_in_subtree(NodeIndex ancestor, NodeIndex x);

}  // namespace mls::tree_math
