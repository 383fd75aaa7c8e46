/*
 * Index arithmetic for a full binary tree laid out in order, each parent sitting between its two
 * subtrees. A node's level is its count of trailing one bits: leaves are even and have level 0.
 * Children, parents and the root follow from the bits alone, and the paths are built by repeated
 * climbing.
 */
#include "mls/tree_math.hpp"

namespace mls::tree_math {

std::uint32_t log2(std::uint32_t x) {
  if (x == 0) return 0;
  std::uint32_t k = 0;
  while ((x >> k) > 1) ++k;
  return k;
}

std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while (((x >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t n) {
  return n == 0 ? 0 : 2 * (n - 1) + 1;
}

NodeIndex root(std::uint32_t n) {
  return (1u << log2(node_width(n))) - 1;
}

// Not for leaves: at level 0 the shift count would wrap around. Node 3 has level 2, so left gives
// 3 ^ 2 = 1 and right 3 ^ 6 = 5.
NodeIndex left(NodeIndex x) {
  return x ^ (1u << (level(x) - 1));
}
NodeIndex right(NodeIndex x) {
  return x ^ (3u << (level(x) - 1));
}

// Does not stop at the root, so callers compare with it first. For x = 5 the level is 1 and b is
// 1: (5 | 2) ^ 4 = 3.
NodeIndex parent(NodeIndex x, std::uint32_t n) {
  (void)n;
  std::uint32_t k = level(x);
  std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x, std::uint32_t n) {
  NodeIndex p = parent(x, n);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n) {
  std::vector<NodeIndex> d;
  NodeIndex r = root(n);
  while (x != r && level(x) < 31) {
    x = parent(x, n);
    d.push_back(x);
  }
  return d;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n) {
  std::vector<NodeIndex> out;
  NodeIndex r = root(n);
  while (x != r && level(x) < 31) {
    out.push_back(sibling(x, n));
    x = parent(x, n);
  }
  return out;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  std::uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  NodeIndex xn = x, yn = y;
  std::uint32_t k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  // For nodes 0 and 6, three shifts make both 0, which gives 0 + 4 - 1 = 3.
  return (xn << k) + (1u << (k - 1)) - 1;
}

// A node at level k covers 2^k - 1 indices on either side: node 5 covers 4 to 6.
bool is_in_subtree(NodeIndex ancestor, NodeIndex x) {
  std::uint32_t span = (1u << level(ancestor)) - 1;
  return x + span >= ancestor && x <= ancestor + span;
}

}  // namespace mls::tree_math
