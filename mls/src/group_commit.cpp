// Sending commits: the proposals they carry, the update path, the GroupInfo and the Welcome.
#include <algorithm>
#include <cstring>

#include "crypto/crypto.hpp"
#include "labels.hpp"
#include "mls/group.hpp"

namespace mls {

namespace tm = tree_math;

Result<CommitOutput> Group::commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes,
                                   bool with_path) {
  StagedCommit staged;
  MLS_TRY_ASSIGN(staged, stage_commit(adds, removes, with_path));
  CommitOutput out;
  out.epoch = staged.epoch();
  out.commit = staged.commit();
  MLS_CHECK(welcome(staged, out));
  MLS_CHECK(keep_pending(std::move(staged)));
  return out;
}

Result<Group::StagedCommit> Group::stage_commit(const std::vector<KeyPackage>& adds,
                                                const std::vector<LeafIndex>& removes, bool with_path) {
  const CipherSuite& s = suite();
  if (!active_) return fail_state("the group is inactive");
  if (pending_) return fail_state("a commit is already pending");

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

  StagedCommit staged;
  RatchetTree tree = current_.tree;
  std::vector<LeafIndex> added = apply_proposals(tree, resolved);
  std::set<LeafIndex> joiners(added.begin(), added.end());
  bool needs_path =
      with_path || resolved.empty() || std::any_of(resolved.begin(), resolved.end(), [](const Resolved& r) {
        return r.proposal->type() == ProposalType::Update || r.proposal->type() == ProposalType::Remove;
      });

  TreePrivate own = current_.own;
  SecretBytes commit_secret(s.hash_size(), 0);
  if (needs_path) {
    LeafNode leaf = *current_.tree.leaf(own_leaf());
    CreatedPath created;
    MLS_TRY_ASSIGN(created,
                   create_update_path(s, tree, own, std::move(leaf), signing_key(), group_id(), joiners,
                                      [&](const RatchetTree& t) { return provisional_context(t); }));
    commit_secret = std::move(created.commit_secret);
    commit.path = std::move(created.path);
    staged.path_secrets_ = std::move(created.path_secrets);
  }

  std::size_t k = 0;
  for (const auto& r : resolved)
    if (const auto* add = std::get_if<Add>(&r.proposal->value))
      staged.joiners_.emplace_back(added[k++], add->key_package);

  AuthenticatedContent ac = sign(framed(std::move(commit)));
  SecretBytes psk;
  MLS_TRY_ASSIGN(psk, commit_psk_secret(resolved));
  MLS_TRY_ASSIGN(staged.next_, next_epoch(std::move(tree), std::move(own), commit_secret, psk, ac));
  ac.auth.confirmation_tag = staged.next_.confirmation_tag;
  staged.epoch_ = epoch();
  MLS_TRY_ASSIGN(staged.commit_, seal(ac));
  return staged;
}

namespace {

// Moves bytes [from, from + n) of `buffer` to its front and keeps only them: turns a buffer that
// is no longer needed into one of its parts without a fresh allocation.
Bytes keep_range(Bytes buffer, std::size_t from, std::size_t n) {
  std::memmove(buffer.data(), buffer.data() + from, n);
  buffer.resize(n);
  return buffer;
}

}  // namespace

// The ratchet tree makes the GroupInfo large (about 2.6 KB a member with X-Wing keys), so its
// bytes are written once and every later step works in place: the signed part goes behind the
// signature's label prefix and is signed there, the sealed GroupInfo goes behind the Welcome
// label prefix that the joiners' HPKE context needs, and both buffers then become the GroupInfo's
// tree extension and the Welcome's encrypted GroupInfo.
Result<void> Group::welcome(const StagedCommit& staged, CommitOutput& out) const {
  if (staged.joiners_.empty()) return {};
  const CipherSuite& s = suite();
  const EpochState& next = staged.next_.state;
  GroupInfo gi;
  gi.group_context = next.context;
  gi.confirmation_tag = staged.next_.confirmation_tag;
  gi.signer = own_leaf();
  const bool with_tree = config_.ratchet_tree_extension;
  std::size_t tree_size = 0;
  if (with_tree) {
    Writer count = Writer::counter();
    encode(count, next.tree);
    tree_size = count.size();
  }
  // GroupInfoTBS, as encode_group_info_body writes it with the tree as its one extension.
  auto write_tbs = [&](Writer& w) {
    encode(w, gi.group_context);
    w.vector([&](Writer& extensions) {
      if (!with_tree) return;
      extensions.u16(kExtRatchetTree);
      extensions.varint(tree_size);
      encode(extensions, next.tree);
    });
    w.opaque(gi.confirmation_tag);
    w.u32(gi.signer);
  };
  Writer count = Writer::counter();
  write_tbs(count);
  std::size_t tbs_size = count.size();
  // After the tree come the confirmation tag and the signer.
  Writer tail = Writer::counter();
  tail.opaque(gi.confirmation_tag);
  tail.u32(gi.signer);
  std::size_t after_tree = tail.size();

  Writer signed_info;
  signed_info.reserve(tbs_size + 128);  // with the label prefix and the signature
  CipherSuite::write_label_prefix(signed_info, labels::kGroupInfo, tbs_size);
  std::size_t info_start = signed_info.size();
  write_tbs(signed_info);
  std::size_t tree_end = signed_info.size() - after_tree;
  gi.signature = s.sign(signing_key(), signed_info.bytes());
  signed_info.opaque(gi.signature);
  if (!signed_info.ok()) return fail_decode("GroupInfo too large to encode");
  ByteView signed_group_info = ByteView(signed_info.bytes()).subspan(info_start);

  KeyAndNonce kn;
  MLS_TRY_ASSIGN(kn, welcome_key_nonce(s, staged.next_.secrets.welcome_secret));
  Writer prefix;
  CipherSuite::write_label_prefix(prefix, labels::kWelcome, signed_group_info.size() + s.tag_size());
  Bytes context = prefix.take();
  std::size_t sealed_start = context.size();
  context.reserve(sealed_start + signed_group_info.size() + s.tag_size());
  s.seal_append(context, kn.key, kn.nonce, {}, signed_group_info);

  Welcome welcome;
  welcome.cipher_suite = s.id();
  for (const auto& [leaf, key_package] : staged.joiners_) {
    GroupSecrets gs;
    gs.joiner_secret = staged.next_.secrets.joiner_secret;
    NodeIndex ancestor = tm::common_ancestor(tm::leaf_to_node(leaf), tm::leaf_to_node(own_leaf()));
    if (auto it = staged.path_secrets_.find(ancestor); it != staged.path_secrets_.end())
      gs.path_secret = it->second;
    Bytes plain = mls::serialize(gs);
    auto sealed = s.encrypt_labelled(key_package.init_key, context, plain);
    crypto::wipe(plain.data(), plain.size());
    if (!sealed) return std::unexpected(sealed.error());
    welcome.secrets.push_back({key_package_ref(s, key_package), std::move(*sealed)});
  }
  std::size_t sealed_size = context.size() - sealed_start;
  welcome.encrypted_group_info = keep_range(std::move(context), sealed_start, sealed_size);
  if (with_tree)
    gi.extensions.push_back(
        {kExtRatchetTree, keep_range(signed_info.take(), tree_end - tree_size, tree_size)});
  out.welcome = MlsMessage{kMls10, std::move(welcome)};
  out.group_info = MlsMessage{kMls10, std::move(gi)};
  return {};
}

Result<void> Group::keep_pending(StagedCommit staged) {
  if (pending_) return fail_state("a commit is already pending");
  if (staged.epoch_ != epoch()) return fail_state("the staged commit is for another epoch");
  pending_ = Pending{std::move(staged.next_.state)};
  return save();
}

}  // namespace mls
