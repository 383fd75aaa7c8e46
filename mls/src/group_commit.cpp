// Sending commits: the proposals they carry, the update path, the GroupInfo and the Welcome.
#include <algorithm>

#include "crypto/crypto.hpp"
#include "labels.hpp"
#include "mls/group.hpp"

namespace mls {

namespace tm = tree_math;

Result<CommitOutput> Group::commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes,
                                   bool with_path) {
  const CipherSuite& s = suite();
  if (!active_) return fail("the group is inactive");
  if (pending_) return fail("a commit is already pending");

  // Queued proposals go by reference, unless this commit could not carry them.
  Commit commit;
  std::vector<Resolved> resolved;
  std::set<LeafIndex> touched(removes.begin(), removes.end());
  for (const auto& cached : proposals_) {
    const Proposal& p = cached.proposal;
    if (p.type() == ProposalType::Update && cached.sender == own_leaf()) continue;
    if (const auto* rm = std::get_if<Remove>(&p.value)) {
      if (rm->removed == own_leaf() || !touched.insert(rm->removed).second) continue;
    }
    if (p.type() == ProposalType::Update && !touched.insert(cached.sender).second) continue;
    commit.proposals.push_back({cached.ref});
    resolved.push_back({cached.sender, &cached.proposal});
  }
  std::vector<Proposal> by_value;
  for (LeafIndex r : removes) by_value.push_back(Proposal{Remove{r}});
  for (const auto& kp : adds) by_value.push_back(Proposal{Add{kp}});
  for (const auto& p : by_value) {
    commit.proposals.push_back({p});
    resolved.push_back({own_leaf(), &p});
  }
  MLS_CHECK(validate_proposals(resolved, own_leaf()));

  RatchetTree tree = current_.tree;
  std::vector<LeafIndex> added = apply_proposals(tree, resolved);
  std::set<LeafIndex> joiners(added.begin(), added.end());
  bool needs_path = with_path || resolved.empty() || std::any_of(resolved.begin(), resolved.end(), [](const Resolved& r) {
                      return r.proposal->type() == ProposalType::Update || r.proposal->type() == ProposalType::Remove;
                    });

  TreePrivate own = current_.own;
  SecretBytes commit_secret(s.hash_size(), 0);
  CreatedPath created;
  if (needs_path) {
    LeafNode leaf = *current_.tree.leaf(own_leaf());
    MLS_TRY_ASSIGN(created, create_update_path(s, tree, own, std::move(leaf), signing_key(), group_id(), joiners,
                                               [&](const RatchetTree& t) { return provisional_context(t); }));
    commit_secret = created.commit_secret;
    commit.path = created.path;
  }

  AuthenticatedContent ac = sign(framed(commit));
  SecretBytes psk;
  MLS_TRY_ASSIGN(psk, commit_psk_secret(resolved));
  NextEpoch next;
  MLS_TRY_ASSIGN(next, next_epoch(std::move(tree), std::move(own), commit_secret, psk, ac));
  ac.auth.confirmation_tag = next.confirmation_tag;
  CommitOutput out;
  out.epoch = epoch();
  MLS_TRY_ASSIGN(out.commit, seal(ac));

  if (!added.empty()) {
    GroupInfo gi;
    gi.group_context = next.state.context;
    if (config_.ratchet_tree_extension)
      gi.extensions.push_back({kExtRatchetTree, mls::serialize(next.state.tree.to_nodes())});
    gi.confirmation_tag = next.confirmation_tag;
    gi.signer = own_leaf();
    // The signed GroupInfo is its signed part followed by the signature: encode the tree once.
    Writer signed_info;
    signed_info.raw(group_info_tbs(gi));
    gi.signature = s.sign_with_label(signing_key(), labels::kGroupInfo, signed_info.bytes());
    signed_info.opaque(gi.signature);

    KeyAndNonce kn;
    MLS_TRY_ASSIGN(kn, welcome_key_nonce(s, next.secrets.welcome_secret));
    Welcome welcome;
    welcome.cipher_suite = s.id();
    welcome.encrypted_group_info = s.seal(kn.key, kn.nonce, {}, signed_info.bytes());
    std::size_t k = 0;
    for (const auto& r : resolved) {
      const auto* add = std::get_if<Add>(&r.proposal->value);
      if (!add) continue;
      LeafIndex leaf = added[k++];
      GroupSecrets gs;
      gs.joiner_secret = next.secrets.joiner_secret;
      if (needs_path) {
        NodeIndex ancestor = tm::common_ancestor(tm::leaf_to_node(leaf), tm::leaf_to_node(own_leaf()));
        if (auto it = created.path_secrets.find(ancestor); it != created.path_secrets.end()) gs.path_secret = it->second;
      }
      Bytes plain = mls::serialize(gs);
      auto sealed = s.encrypt_with_label(add->key_package.init_key, labels::kWelcome, welcome.encrypted_group_info, plain);
      crypto::wipe(plain.data(), plain.size());
      if (!sealed) return std::unexpected(sealed.error());
      welcome.secrets.push_back({key_package_ref(s, add->key_package), std::move(*sealed)});
    }
    out.welcome = MlsMessage{kMls10, std::move(welcome)};
    out.group_info = MlsMessage{kMls10, std::move(gi)};
  }

  pending_ = Pending{std::move(next.state)};
  MLS_CHECK(save());
  return out;
}

}  // namespace mls
