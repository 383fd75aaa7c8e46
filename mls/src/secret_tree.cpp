/*
 * Derives message keys for each sender from a single encryption secret. The secret starts at the
 * root of a tree and is pushed down towards a leaf when that sender is first used, where it turns
 * into a handshake and an application ratchet. Sending goes through next and receiving through
 * get, and both step a ratchet with take, which replaces its secret as it hands out a key. Because
 * secrets are dropped as they are used, checkpoint and restore exist to undo the use of one
 * sender.
 */
#include "mls/secret_tree.hpp"

#include "mls/tree_math.hpp"

namespace mls {

namespace tm = tree_math;

SecretTree::SecretTree(ByteView encryption_secret, std::uint32_t leaf_count) : leaf_count_(leaf_count) {
  if (leaf_count > 0)
    node_secrets_[tm::root(leaf_count)] = SecretBytes(encryption_secret.begin(), encryption_secret.end());
}

// Finds the sender's ratchet or opens the tree down to its leaf. In a tree of 4 leaves, the first
// use of leaf 0 finds just root 3, splits it into 1 and 5, then 1 into 0 and 2; nodes 2 and 5 stay
// held. Leaf 1 later starts straight from node 2. The pointer leads into ratchets_, so it must not
// be kept across a decode, which clears that map.
Result<SecretTree::Ratchet*> SecretTree::ratchet(const CipherSuite& s, std::uint32_t leaf, RatchetType type) {
  if (leaf >= leaf_count_) return fail_invalid("sender leaf index outside the tree");
  auto key = std::make_pair(leaf, static_cast<std::uint8_t>(type));
  if (auto it = ratchets_.find(key); it != ratchets_.end()) return &it->second;

  // Derive down from the lowest ancestor whose secret is still held.
  tm::NodeIndex target = tm::leaf_to_node(leaf);
  std::vector<tm::NodeIndex> path{target};
  for (auto n : tm::direct_path(target, leaf_count_)) path.push_back(n);
  std::size_t start = 0;
  while (start < path.size() && !node_secrets_.contains(path[start])) ++start;
  if (start == path.size()) return fail_state("secret tree: secrets of this sender already consumed");
  for (std::size_t i = start; i > 0; --i) {
    tm::NodeIndex node = path[i];
    // The secret leaves the map before its children are derived, so it cannot open the same
    // subtree again. A failure after this point leaves the tree partly opened, and a checkpoint
    // taken earlier can put it back.
    SecretBytes secret = std::move(node_secrets_[node]);
    node_secrets_.erase(node);
    MLS_TRY_ASSIGN(node_secrets_[tm::left(node)],
                   s.expand_with_label(secret, "tree", crypto::view("left"), s.hash_size()));
    MLS_TRY_ASSIGN(node_secrets_[tm::right(node)],
                   s.expand_with_label(secret, "tree", crypto::view("right"), s.hash_size()));
  }
  SecretBytes leaf_secret = std::move(node_secrets_[target]);
  node_secrets_.erase(target);
  Ratchet hs, app;
  // Both ratchets are made at once because the leaf secret they come from has just been dropped.
  // The numbers 0 and 1 below must match the values of RatchetType, which form the lookup key.
  MLS_TRY_ASSIGN(hs.next_secret, s.derive_secret(leaf_secret, "handshake"));
  MLS_TRY_ASSIGN(app.next_secret, s.derive_secret(leaf_secret, "application"));
  ratchets_[{leaf, 0}] = std::move(hs);
  ratchets_[{leaf, 1}] = std::move(app);
  return &ratchets_[key];
}

Result<KeyAndNonce> SecretTree::take(const CipherSuite& s, Ratchet& r) {
  // Stopping here keeps the generation counter from wrapping to 0.
  if (r.next_generation == UINT32_MAX) return fail_state("sender ratchet exhausted");
  KeyAndNonce out;
  SecretBytes next;
  {
    // Key, nonce and next secret all come from the same current secret. The ratchet is changed
    // only after all three have succeeded, so a failed derivation leaves it at the same
    // generation.
    const CipherSuite::LabelledKdf kdf(r.next_secret);
    MLS_TRY_ASSIGN(out.key, kdf.tree_secret("key", r.next_generation, s.key_size()));
    MLS_TRY_ASSIGN(out.nonce, kdf.tree_secret("nonce", r.next_generation, s.nonce_size()));
    MLS_TRY_ASSIGN(next, kdf.tree_secret("secret", r.next_generation, s.hash_size()));
  }
  r.next_secret = std::move(next);
  ++r.next_generation;
  return out;
}

// Steps the ratchet without making a key or nonce, for generations too old to be kept. It must
// yield the same next secret as take, or later keys would differ between members.
Result<void> SecretTree::advance(const CipherSuite& s, Ratchet& r) {
  if (r.next_generation == UINT32_MAX) return fail_state("sender ratchet exhausted");
  MLS_TRY_ASSIGN(r.next_secret,
                 s.derive_tree_secret(r.next_secret, "secret", r.next_generation, s.hash_size()));
  ++r.next_generation;
  return {};
}

Result<std::pair<std::uint32_t, KeyAndNonce>> SecretTree::next(const CipherSuite& s, std::uint32_t leaf,
                                                               RatchetType type) {
  Ratchet* r = nullptr;
  MLS_TRY_ASSIGN(r, ratchet(s, leaf, type));
  // Read before take, which moves the counter on.
  std::uint32_t generation = r->next_generation;
  KeyAndNonce kn;
  MLS_TRY_ASSIGN(kn, take(s, *r));
  return std::make_pair(generation, std::move(kn));
}

// Hands out the key of one generation once. An earlier generation can come only from the kept
// keys; a later one moves the ratchet forward. With a tolerance of 5, the ratchet at 10 and a
// message at 20, generations 10 to 14 are passed over, 15 to 19 are kept and 20 is returned.
Result<KeyAndNonce> SecretTree::get(const CipherSuite& s, std::uint32_t leaf, RatchetType type,
                                    std::uint32_t generation, const SenderRatchetConfig& config) {
  Ratchet* r = nullptr;
  MLS_TRY_ASSIGN(r, ratchet(s, leaf, type));
  if (generation < r->next_generation) {
    auto it = r->kept.find(generation);
    if (it == r->kept.end()) return fail_state("message generation already used or too old");
    KeyAndNonce out = std::move(it->second);
    r->kept.erase(it);
    return out;
  }
  // The subtraction cannot wrap, as earlier generations have returned above. The limit bounds the
  // derivations one message can cause.
  if (generation - r->next_generation > config.maximum_forward_distance)
    return fail_invalid("message generation too far ahead");
  while (r->next_generation < generation) {
    // Keys skipped over are kept for late messages, within the tolerance.
    if (generation - r->next_generation <= config.out_of_order_tolerance) {
      const std::uint32_t skipped = r->next_generation;
      KeyAndNonce kept;
      MLS_TRY_ASSIGN(kept, take(s, *r));
      r->kept[skipped] = std::move(kept);
    } else {
      MLS_CHECK(advance(s, *r));
    }
  }
  KeyAndNonce out;
  MLS_TRY_ASSIGN(out, take(s, *r));
  std::uint32_t oldest =
      generation > config.out_of_order_tolerance ? generation - config.out_of_order_tolerance : 0;
  // Drops what has fallen out of tolerance. In the example above oldest is 15, so keys kept from
  // earlier calls below 15 go.
  std::erase_if(r->kept, [&](const auto& entry) { return entry.first < oldest; });
  return out;
}

// Copies whatever using this sender could change: its two ratchets, its path to the root and the
// siblings along it, since opening a node writes both children. An entry that is absent now is
// recorded as empty so that restore erases it. Restore before another sender is used, because the
// upper nodes are shared and would be rewound for that sender too.
SecretTree::Checkpoint SecretTree::checkpoint(std::uint32_t leaf) const {
  Checkpoint c;
  c.taken_ = true;
  if (leaf >= leaf_count_) return c;  // nothing changes for a sender outside the tree
  for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{1}}) {
    auto it = ratchets_.find({leaf, type});
    c.ratchets_.push_back(
        {{leaf, type}, it == ratchets_.end() ? std::nullopt : std::optional<Ratchet>(it->second)});
  }
  tm::NodeIndex x = tm::leaf_to_node(leaf);
  std::vector<tm::NodeIndex> touched{x};
  for (auto n : tm::direct_path(x, leaf_count_)) touched.push_back(n);
  for (auto n : tm::copath(x, leaf_count_)) touched.push_back(n);
  for (auto n : touched) {
    auto it = node_secrets_.find(n);
    c.nodes_.push_back(
        {n, it == node_secrets_.end() ? std::nullopt : std::optional<SecretBytes>(it->second)});
  }
  return c;
}

void SecretTree::restore(Checkpoint c) {
  // A default Checkpoint that was never taken must not be mistaken for a recorded state.
  if (!c.taken_) return;
  for (auto& [key, ratchet] : c.ratchets_) {
    if (ratchet) {
      ratchets_[key] = std::move(*ratchet);
    } else {
      ratchets_.erase(key);
    }
  }
  for (auto& [node, secret] : c.nodes_) {
    if (secret) {
      node_secrets_[node] = std::move(*secret);
    } else {
      node_secrets_.erase(node);
    }
  }
}

// Writes the live secrets themselves, including the keys kept for late messages. The field order
// has to match decode.
void SecretTree::encode(Writer& w) const {
  w.u32(leaf_count_);
  w.vector([&](Writer& in) {
    for (const auto& [node, secret] : node_secrets_) {
      in.u32(node);
      in.opaque(secret);
    }
  });
  w.vector([&](Writer& in) {
    for (const auto& [key, r] : ratchets_) {
      in.u32(key.first);
      in.u8(key.second);
      in.u32(r.next_generation);
      in.opaque(r.next_secret);
      in.vector([&](Writer& kept) {
        for (const auto& [gen, kn] : r.kept) {
          kept.u32(gen);
          kept.opaque(kn.key);
          kept.opaque(kn.nonce);
        }
      });
    }
  });
}

// Old contents are cleared first, so a read that fails part way does not leave the previous state
// behind.
void SecretTree::decode(Reader& r) {
  leaf_count_ = r.u32();
  node_secrets_.clear();
  ratchets_.clear();
  read_vector(r, [&](Reader& in) {
    std::uint32_t node = in.u32();
    node_secrets_[node] = in.opaque_secret();
  });
  read_vector(r, [&](Reader& in) {
    std::uint32_t leaf = in.u32();
    std::uint8_t type = in.u8();
    Ratchet rt;
    rt.next_generation = in.u32();
    rt.next_secret = in.opaque_secret();
    read_vector(in, [&](Reader& kept) {
      std::uint32_t gen = kept.u32();
      KeyAndNonce kn;
      kn.key = kept.opaque_secret();
      kn.nonce = kept.opaque_secret();
      rt.kept[gen] = std::move(kn);
    });
    ratchets_[{leaf, type}] = std::move(rt);
  });
}

}  // namespace mls
