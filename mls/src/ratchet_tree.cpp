/*
 * Keeps a group's tree in one array, with leaves at even indices, parents at odd ones and a null
 * pointer for a blank node. The array is kept at a width of 2^k - 1, so the index arithmetic in
 * tree_math needs no stored links; from_shared pads to that width, add_leaf doubles it and
 * truncate halves it. Nodes are shared between copies of the tree, so a change puts a new node in
 * the slot rather than writing to the old one. Tree hashes are remembered in hash_cache_, and each
 * change has to forget the changed node and its ancestors.
 */
#include "mls/ratchet_tree.hpp"

#include <algorithm>

namespace mls {

namespace tm = tree_math;

namespace {
// Nodes are shared between copies of a tree and replaced, never changed, once shared.
std::shared_ptr<const Node> make_node(Node n) {
  return std::make_shared<Node>(std::move(n));
}
}  // namespace

RatchetTree::RatchetTree(LeafNode first) {
  nodes_.push_back(make_node(Node{std::move(first)}));
}

// Compares contents slot by slot, so two trees that share no nodes can still be equal. The hash
// cache takes no part.
bool RatchetTree::operator==(const RatchetTree& other) const {
  if (nodes_.size() != other.nodes_.size()) return false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i] != !other.nodes_[i]) return false;
    if (nodes_[i] && !(*nodes_[i] == *other.nodes_[i])) return false;
  }
  return true;
}

// Call this once nodes_ has its new size: the path to the root is worked out from leaf_count(),
// and a stale width would clear the wrong entries.
void RatchetTree::invalidate(NodeIndex i) {
  // A tree that grew keeps its old nodes at their indices with their subtrees unchanged, so their
  // hashes stay; only the changed node and the nodes above it are forgotten.
  if (hash_cache_.size() != nodes_.size()) hash_cache_.resize(nodes_.size());
  hash_cache_[i].reset();
  for (NodeIndex p : tm::direct_path(i, leaf_count())) hash_cache_[p].reset();
}

// Replaces just the leaf and leaves the parents above it as they are, unlike update_leaf, which
// blanks them. The index is not checked, so it must lie inside the tree.
void RatchetTree::set_leaf(LeafIndex index, LeafNode leaf) {
  nodes_[2 * index] = make_node(Node{std::move(leaf)});
  invalidate(2 * index);
}

void RatchetTree::set_parent(NodeIndex index, ParentNode parent) {
  nodes_[index] = make_node(Node{std::move(parent)});
  invalidate(index);
}

Result<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  std::vector<std::shared_ptr<const Node>> shared;
  shared.reserve(nodes.size());
  for (auto& n : nodes) shared.push_back(n ? make_node(std::move(*n)) : nullptr);
  return from_shared(std::move(shared));
}

// Builds a tree from a base while sharing each node that did not change. The width is that of the
// list without trailing blanks: from a base of 7 slots and a width of 5, slots 5 and 6 are dropped
// and from_shared pads back to 7. A null change blanks its slot.
Result<RatchetTree> RatchetTree::derived(const RatchetTree& base, std::uint32_t width,
                                         std::vector<std::pair<NodeIndex, std::optional<Node>>> changes) {
  std::vector<std::shared_ptr<const Node>> shared = base.nodes_;
  // Grown before the changes are applied, so that each index below width has a slot to write to.
  shared.resize(std::max<std::size_t>(shared.size(), width));
  for (auto& [i, n] : changes) {
    if (i >= width) return fail_invalid("ratchet tree node beyond the tree at index " + std::to_string(i));
    shared[i] = n ? make_node(std::move(*n)) : nullptr;
  }
  shared.resize(width);
  return from_shared(std::move(shared));
}

Result<RatchetTree> RatchetTree::from_shared(std::vector<std::shared_ptr<const Node>> nodes) {
  if (nodes.empty()) return fail_invalid("ratchet tree is empty");
  // to_nodes and encode strip trailing blanks, so a list that ends in one is not a form they
  // produce.
  if (!nodes.back()) return fail_invalid("ratchet tree ends with a blank node");
  if (nodes.size() > (std::size_t{1} << 31)) return fail_invalid("ratchet tree too large");
  // Widths run 1, 3, 7, 15 and so on. A list of 5 nodes is padded to 7, which gives 4 leaves, the
  // last one blank.
  std::size_t width = 1;
  while (width < nodes.size()) width = 2 * width + 1;
  nodes.resize(width);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    bool is_leaf = std::holds_alternative<LeafNode>(nodes[i]->value);
    // std::get on the variant elsewhere relies on this: an even slot holds a leaf and an odd slot
    // a parent.
    if (is_leaf != (i % 2 == 0))
      return fail_invalid("ratchet tree node of the wrong kind at index " + std::to_string(i));
    if (is_leaf) continue;
    // Unmerged leaves index into the tree, so they are checked before anything uses them.
    for (std::uint32_t u : std::get<ParentNode>(nodes[i]->value).unmerged_leaves) {
      // The doubling is done in size_t because in 32 bits a leaf index of 0x80000000 would wrap to
      // 0 and pass. This test also comes first so that the subtree test sees just indices inside
      // the tree.
      if (2 * static_cast<std::size_t>(u) >= width ||
          !tm::is_in_subtree(static_cast<NodeIndex>(i), tm::leaf_to_node(u)))
        return fail_invalid("unmerged leaf outside its parent's subtree at index " + std::to_string(i));
    }
  }
  RatchetTree t;
  t.nodes_ = std::move(nodes);
  return t;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  RatchetTreeNodes out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n ? std::optional<Node>(*n) : std::nullopt);
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

// Null for a blank slot or an index past the end. The pointer leads into the shared node, which
// may be freed when this tree replaces it.
const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  if (2 * static_cast<std::size_t>(i) >= nodes_.size() || !nodes_[2 * i]) return nullptr;
  return std::get_if<LeafNode>(&nodes_[2 * i]->value);
}

const ParentNode* RatchetTree::parent_node(NodeIndex i) const {
  if (i >= nodes_.size() || !nodes_[i]) return nullptr;
  return std::get_if<ParentNode>(&nodes_[i]->value);
}

// Gives the caller a private copy to write to, so other trees that share the old node do not see
// the change. Finish writing before the tree is copied or hashed again: a copy would share this
// node, and a hash taken in between would be cached with the old contents.
ParentNode* RatchetTree::parent_node(NodeIndex i) {
  if (i >= nodes_.size() || !nodes_[i] || !std::holds_alternative<ParentNode>(nodes_[i]->value))
    return nullptr;
  invalidate(i);  // the caller may change it: give it a node of its own
  auto own = std::make_shared<Node>(*nodes_[i]);
  ParentNode* p = std::get_if<ParentNode>(&own->value);
  nodes_[i] = std::move(own);
  return p;
}

const Bytes* RatchetTree::encryption_key(NodeIndex i) const {
  if (i >= nodes_.size() || !nodes_[i]) return nullptr;
  if (const auto* l = std::get_if<LeafNode>(&nodes_[i]->value)) return &l->encryption_key;
  return &std::get<ParentNode>(nodes_[i]->value).encryption_key;
}

// Lists the nodes that together cover the members below i. A filled parent stands for its subtree,
// followed by its unmerged leaves; a blank one is replaced by what its children give. With node 3
// blank, node 1 filled with unmerged leaf 1, and leaf 2 alone under blank node 5, node 3 gives 1,
// 2, 4; excluding leaf 2 gives 1, 2. The order matters, since treekem pairs ciphertexts with it by
// position.
std::vector<NodeIndex> RatchetTree::resolution_excluding(NodeIndex i,
                                                         const std::set<LeafIndex>& excluded) const {
  std::vector<NodeIndex> out;
  if (nodes_[i]) {
    if (tm::is_leaf(i)) {
      if (!excluded.contains(tm::node_to_leaf(i))) out.push_back(i);
      return out;
    }
    out.push_back(i);
    for (auto u : std::get<ParentNode>(nodes_[i]->value).unmerged_leaves)
      if (!excluded.contains(u)) out.push_back(tm::leaf_to_node(u));
    return out;
  }
  if (tm::is_leaf(i)) return out;
  out = resolution_excluding(tm::left(i), excluded);
  auto right = resolution_excluding(tm::right(i), excluded);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex i) const {
  return resolution_excluding(i, {});
}

// Climbs from the leaf to the root and pairs each ancestor with the child on the other side. An
// ancestor is left out when that child's resolution is empty, as there is nobody there to encrypt
// to. Whether the ancestor itself is blank plays no part.
std::vector<std::pair<NodeIndex, NodeIndex>> RatchetTree::filtered_direct_path_with_copath(
    LeafIndex leaf) const {
  std::vector<std::pair<NodeIndex, NodeIndex>> out;
  NodeIndex x = tm::leaf_to_node(leaf);
  NodeIndex root = tm::root(leaf_count());
  while (x != root) {
    NodeIndex p = tm::parent(x, leaf_count());
    NodeIndex s = tm::sibling(x, leaf_count());
    if (!resolution(s).empty()) out.emplace_back(p, s);
    x = p;
  }
  return out;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<NodeIndex> out;
  for (auto [p, s] : filtered_direct_path_with_copath(leaf)) out.push_back(p);
  return out;
}

Bytes RatchetTree::hash_node(const CipherSuite& s, NodeIndex i, std::vector<Bytes>* all,
                             const std::set<LeafIndex>* excluded) const {
  // With leaves excluded the result describes a tree other than the stored one, so it is neither
  // read from nor written to the cache. The cache does not record the cipher suite either, so one
  // tree has to be hashed with one suite.
  bool cacheable = excluded == nullptr;
  // This const method writes the cache, so two threads must not hash the same tree at once.
  if (cacheable && hash_cache_.size() != nodes_.size()) hash_cache_.assign(nodes_.size(), {});
  // When all hashes are wanted the shortcut is skipped, because returning here would leave the
  // slots of the nodes below unfilled.
  if (cacheable && !all && hash_cache_[i]) return *hash_cache_[i];
  Writer w;
  if (tm::is_leaf(i)) {
    LeafIndex li = tm::node_to_leaf(i);
    bool present = nodes_[i] && !(excluded && excluded->contains(li));
    w.u8(1);
    w.u32(li);
    w.u8(present ? 1 : 0);
    if (present) encode(w, std::get<LeafNode>(nodes_[i]->value));
  } else {
    Bytes left = hash_node(s, tm::left(i), all, excluded);
    Bytes right = hash_node(s, tm::right(i), all, excluded);
    w.u8(2);
    w.u8(nodes_[i] ? 1 : 0);
    if (nodes_[i]) {
      // A copy, so that dropping the excluded leaves does not touch the shared node.
      ParentNode p = std::get<ParentNode>(nodes_[i]->value);
      if (excluded) std::erase_if(p.unmerged_leaves, [&](LeafIndex u) { return excluded->contains(u); });
      encode(w, p);
    }
    w.opaque(left);
    w.opaque(right);
  }
  Bytes h = s.hash(w.bytes());
  if (all) (*all)[i] = h;
  if (cacheable) hash_cache_[i] = std::make_shared<const Bytes>(h);
  return h;
}

Bytes RatchetTree::tree_hash(const CipherSuite& s) const {
  if (nodes_.empty()) return {};
  return hash_node(s, tm::root(leaf_count()), nullptr, nullptr);
}

std::vector<Bytes> RatchetTree::all_tree_hashes(const CipherSuite& s) const {
  std::vector<Bytes> all(nodes_.size());
  if (!nodes_.empty()) hash_node(s, tm::root(leaf_count()), &all, nullptr);
  return all;
}

// Hashes the parent together with its sibling subtree as it stood before the parent's unmerged
// leaves were added. If node 3 lists leaf 3 as unmerged and the sibling is node 5, leaf 3 (node 6)
// is hashed as blank and removed from the unmerged lists below. The stored parent_hash of the
// parent goes into the result, so it must be set first. A blank parent gives empty bytes.
Bytes RatchetTree::parent_hash(const CipherSuite& s, NodeIndex parent, NodeIndex sibling) const {
  const ParentNode* p = parent_node(parent);
  if (!p) return {};
  std::set<LeafIndex> excluded;
  for (LeafIndex u : p->unmerged_leaves)
    if (tm::is_in_subtree(sibling, tm::leaf_to_node(u))) excluded.insert(u);
  // Passing null when nothing is excluded lets hash_node use its cache.
  Bytes sibling_hash = hash_node(s, sibling, nullptr, excluded.empty() ? nullptr : &excluded);
  Writer w;
  w.opaque(p->encryption_key);
  w.opaque(p->parent_hash);
  w.opaque(sibling_hash);
  return s.hash(w.bytes());
}

std::vector<Bytes> RatchetTree::parent_hash_chain(const CipherSuite& s, LeafIndex leaf) const {
  auto path = filtered_direct_path_with_copath(leaf);
  std::vector<Bytes> out(path.size());
  for (std::size_t i = path.size(); i-- > 0;) out[i] = parent_hash(s, path[i].first, path[i].second);
  return out;
}

namespace {
const Bytes* parent_hash_field(const std::shared_ptr<const Node>& n) {
  if (!n) return nullptr;
  // Just a leaf that came from a commit carries a parent hash to compare.
  if (const auto* l = std::get_if<LeafNode>(&n->value))
    return l->leaf_node_source == LeafNodeSource::Commit ? &l->parent_hash : nullptr;
  return &std::get<ParentNode>(n->value).parent_hash;
}
}  // namespace

// Requires each filled parent to be linked from exactly one node below it. For each child, a node
// of its resolution links when it carries the expected parent hash and the rest of the resolution
// is exactly the parent's unmerged leaves on that side. Say leaf 1 is unmerged at nodes 1 and 3:
// the resolution of node 1 is 1, 2; node 1 carries the hash, and the rest, 2, equals the unmerged
// list.
Result<void> RatchetTree::verify_parent_hashes(const CipherSuite& s) const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    int links = 0;
    for (auto [child, sibling] :
         {std::pair{tm::left(p), tm::right(p)}, std::pair{tm::right(p), tm::left(p)}}) {
      Bytes ph = parent_hash(s, p, sibling);
      auto res = resolution(child);
      std::vector<NodeIndex> unmerged_below;
      for (auto u : pn->unmerged_leaves) {
        NodeIndex un = tm::leaf_to_node(u);
        if (tm::is_in_subtree(child, un)) unmerged_below.push_back(un);
      }
      // Unmerged leaves are kept in the order they were added, so both lists are sorted before
      // they are compared.
      std::sort(unmerged_below.begin(), unmerged_below.end());
      for (NodeIndex d : res) {
        const Bytes* field = parent_hash_field(nodes_[d]);
        if (!field || *field != ph) continue;
        std::vector<NodeIndex> rest;
        for (NodeIndex r : res)
          if (r != d) rest.push_back(r);
        std::sort(rest.begin(), rest.end());
        if (rest == unmerged_below) ++links;
      }
    }
    if (links != 1) return fail_invalid("parent node " + std::to_string(p) + " is not parent-hash valid");
  }
  return {};
}

// Takes the leftmost blank leaf and doubles the tree when there is none. A full tree of 3 slots
// grows to 7: the old nodes stay at 0 to 2, the root moves from 1 to 3 and the new leaf 2 lands in
// slot 4.
LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  LeafIndex index = 0;
  while (index < leaf_count() && nodes_[2 * index]) ++index;
  if (nodes_.empty()) {
    nodes_.resize(1);
  } else if (index == leaf_count()) {
    nodes_.resize(2 * nodes_.size() + 1);
  }
  nodes_[2 * index] = make_node(Node{std::move(leaf)});
  invalidate(2 * index);
  for (NodeIndex p : tm::direct_path(2 * index, leaf_count())) {
    // The new member does not hold the private keys of the filled parents above it, so it is
    // listed there and gets its own place in their resolutions.
    if (ParentNode* pn = parent_node(p)) pn->unmerged_leaves.push_back(index);
  }
  return index;
}

void RatchetTree::blank_path(LeafIndex index) {
  for (NodeIndex p : tm::direct_path(2 * index, leaf_count())) nodes_[p].reset();
  invalidate(2 * index);
}

void RatchetTree::update_leaf(LeafIndex index, LeafNode leaf) {
  nodes_[2 * index] = make_node(Node{std::move(leaf)});
  blank_path(index);
}

// The path is blanked before truncating, since a filled parent in the right half would keep that
// half alive.
void RatchetTree::remove_leaf(LeafIndex index) {
  nodes_[2 * index].reset();
  blank_path(index);
  truncate();
}

// Halves the tree while its right half is blank. With 7 slots half is 3: if slots 4 to 6 are
// blank, slots 0 to 2 stay and the old root at 3 goes too, already blanked by blank_path. It stops
// at one slot, even a blank one.
void RatchetTree::truncate() {
  while (nodes_.size() > 1) {
    std::size_t half = (nodes_.size() - 1) / 2;
    bool right_blank = std::all_of(nodes_.begin() + static_cast<std::ptrdiff_t>(half + 1), nodes_.end(),
                                   [](const auto& n) { return !n; });
    if (!right_blank) break;
    nodes_.resize(half);
    hash_cache_.resize(std::min(hash_cache_.size(), half));
    if (!hash_cache_.empty()) hash_cache_[tm::root(leaf_count())].reset();
  }
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& leaf) const {
  for (LeafIndex i = 0; i < leaf_count(); ++i)
    if (const LeafNode* l = this->leaf(i); l && *l == leaf) return i;
  return std::nullopt;
}

std::uint32_t RatchetTree::written_width() const {
  std::size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  return static_cast<std::uint32_t>(end);
}

void encode(Writer& w, const RatchetTree& t) {
  const std::size_t end = t.written_width();
  w.vector([&](Writer& in) {
    for (std::size_t i = 0; i < end; ++i) {
      in.u8(t.nodes_[i] ? 1 : 0);
      if (t.nodes_[i]) encode(in, *t.nodes_[i]);
    }
  });
}

// Goes through from_nodes so that its checks apply to input read from outside, and assigns t just
// when they pass; on failure t keeps its old value.
void decode(Reader& r, RatchetTree& t) {
  RatchetTreeNodes nodes;
  decode(r, nodes);
  if (!r.ok()) return;
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) {
    r.set_error(tree.error().text);
    return;
  }
  t = std::move(*tree);
}

}  // namespace mls
