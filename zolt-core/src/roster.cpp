/*
 * Keeps one record per group in the key store, under a prefix plus the group id, listing leaf
 * identities by epoch. Remembering loads the record, replaces or adds the current epoch, cuts the
 * oldest and writes the whole list back. Looking up a sender loads the same record and indexes it
 * by leaf, so a leaf's position in the list must stay equal to its leaf index.
 */
#include "roster.hpp"

#include <algorithm>

#include "zolt_core/engine.hpp"

namespace zolt_core::roster {

namespace {

// Per epoch: the epoch, then each leaf's identity (empty for a blank leaf).
struct Epoch {
  std::uint64_t epoch = 0;
  std::vector<std::string> leaves;
};

constexpr std::string_view kPrefix = "zolt/roster/";

crypto::Bytes record_key(crypto::ByteView group_id) {
  crypto::Bytes k(kPrefix.size() + group_id.size());
  std::copy(kPrefix.begin(), kPrefix.end(), k.begin());
  std::copy(group_id.begin(), group_id.end(), k.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()));
  return k;
}

std::vector<Epoch> load(const mls::KeyStore& store, crypto::ByteView group_id) {
  std::vector<Epoch> out;
  auto record = store.get(record_key(group_id));
  if (!record || !*record) return out;
  mls::Reader r(**record);
  mls::read_vector(r, [&](mls::Reader& in) {
    Epoch e;
    e.epoch = in.u64();
    mls::read_vector(in, [&](mls::Reader& leaf) {
      crypto::Bytes b = leaf.opaque();
      e.leaves.emplace_back(b.begin(), b.end());
    });
    out.push_back(std::move(e));
  });
  // Epochs read before the failure are dropped too, so callers see either the full list or none.
  if (!r.ok()) out.clear();  // an unreadable record only loses the late-message names
  return out;
}

}  // namespace

mls::Result<void> remember(mls::KeyStore& store, const mls::Group& group, std::size_t past) {
  std::vector<Epoch> epochs = load(store, group.group_id());
  // Remembering an epoch twice replaces its entry, and the list stays in rising order with the
  // current epoch last.
  std::erase_if(epochs, [&](const Epoch& e) { return e.epoch >= group.epoch(); });
  Epoch now{group.epoch(), {}};
  for (mls::LeafIndex i = 0; i < group.tree().leaf_count(); ++i) {
    const mls::LeafNode* leaf = group.tree().leaf(i);
    // A blank leaf still takes a slot; skipping it would shift each later name to the wrong index.
    now.leaves.push_back(leaf ? identity_text(leaf->credential) : std::string());
  }
  epochs.push_back(std::move(now));
  // With past = 5 and seven epochs, the first is cut and six stay. The size test keeps the
  // subtraction from reaching before the beginning.
  if (epochs.size() > past + 1)
    epochs.erase(epochs.begin(), epochs.end() - static_cast<std::ptrdiff_t>(past + 1));
  mls::Writer w;
  w.vector([&](mls::Writer& out) {
    for (const auto& e : epochs) {
      out.u64(e.epoch);
      out.vector([&](mls::Writer& leaves) {
        for (const auto& l : e.leaves) leaves.opaque(crypto::view(l));
      });
    }
  });
  return store.put(record_key(group.group_id()), w.bytes());
}

std::optional<std::string> sender(const mls::KeyStore& store, crypto::ByteView group_id, std::uint64_t epoch,
                                  mls::LeafIndex leaf) {
  // A blank leaf and an index past the end both give no name.
  for (const auto& e : load(store, group_id))
    if (e.epoch == epoch && leaf < e.leaves.size() && !e.leaves[leaf].empty()) return e.leaves[leaf];
  return std::nullopt;
}

mls::Result<void> forget(mls::KeyStore& store, crypto::ByteView group_id) {
  return store.erase(record_key(group_id));
}

}  // namespace zolt_core::roster
