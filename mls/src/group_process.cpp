// Receiving: opening messages, queuing proposals and merging other members' commits.
#include <algorithm>

#include "crypto/crypto.hpp"
#include "mls/group.hpp"
#include "parallel.hpp"

namespace mls {

namespace tm = tree_math;

namespace {

// Turns a received message into application data, a queued proposal or a new epoch. process() has
// open() authenticate the message, then handle() dispatches on its content, and handle_commit()
// resolves, validates and applies a commit on copies of the tree and private keys, calling
// install() only once the confirmation tag matches. stage_commit() uses the same validation,
// proposal and key schedule methods, so sender and receivers reach the same tree and secrets. A
// member's own commit waits in pending_ until merge_pending() installs it or discard_pending()
// drops it.
std::string type_name(ProposalType t) {
  return std::to_string(static_cast<unsigned>(t));
}

}  // namespace

// Sets `late` only for an application message of a past epoch. process() then delivers it without
// handle(), which works against the current epoch.
Result<AuthenticatedContent> Group::open(const MlsMessage& message, std::optional<ApplicationMessage>& late) {
  const CipherSuite& s = suite();
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    const FramedContent& c = pub->content;
    if (c.group_id != group_id()) return fail_invalid("message for another group");
    if (c.sender.sender_type != SenderType::Member) return fail_invalid("external senders are not accepted");
    if (c.content_type() == ContentType::Application)
      return fail_invalid("application messages must be encrypted");
    if (config_.require_encrypted_handshake) return fail_invalid("handshake messages must be encrypted");
    // The membership key, context and sender leaf used below all belong to the current epoch, so a
    // plaintext proposal or commit from another one could not be checked.
    if (c.epoch != epoch()) return fail_invalid("handshake message from another epoch");
    const LeafNode* sender = current_.tree.leaf(c.sender.index);
    if (!sender) return fail_invalid("sender is not a member");
    Bytes ctx = context_bytes();
    AuthenticatedContent ac;
    MLS_TRY_ASSIGN(ac, from_public_message(s, *pub, current_.secrets.membership_key, ctx));
    if (!verify_framed_content(s, sender->signature_key, ac, ctx))
      return fail_crypto("invalid message signature");
    return ac;
  }
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  if (!priv) return fail_invalid("not a group message: wrong wire format");
  if (priv->group_id != group_id()) return fail_invalid("message for another group");

  // Opens with an epoch's secrets and checks the sender's signature; on any failure the epoch's
  // ratchets are put back as they were.
  auto open_in = [&](SecretTree& tree, ByteView sender_data_secret, ByteView context,
                     auto&& signature_key) -> Result<AuthenticatedContent> {
    // Decryption moves the ratchet before the signature can be checked. Without the checkpoint, a
    // message that decrypts but fails its signature would use up the key that the genuine message
    // of that generation needs.
    SecretTree::Checkpoint undo;
    auto ac = decrypt_private(s, tree, sender_data_secret, *priv, config_.ratchet, &undo);
    std::optional<Error> error;
    // The sender's leaf index is itself encrypted, so its key can be looked up only after
    // decryption. `key` stays in scope for the later branches of this chain, which is how the
    // signature check can use it.
    if (!ac) {
      error = std::move(ac.error());
    } else if (const Bytes* key = signature_key(ac->content.sender.index); !key) {
      error = Error{Error::Kind::Validation, "sender is not a member"};
    } else if (!verify_framed_content(s, *key, *ac, context)) {
      error = Error{Error::Kind::Crypto, "invalid message signature"};
    }
    if (!error) return ac;
    tree.restore(std::move(undo));
    return std::unexpected(std::move(*error));
  };
  if (priv->epoch == epoch()) {
    return open_in(current_.secret_tree, current_.secrets.sender_data_secret, context_bytes(),
                   [&](LeafIndex leaf) -> const Bytes* {
                     const LeafNode* sender = current_.tree.leaf(leaf);
                     return sender ? &sender->signature_key : nullptr;
                   });
  }
  // A message from an epoch ahead of the current one also ends up here, finds no entry and gets
  // the same state error.
  auto past =
      std::find_if(past_.begin(), past_.end(), [&](const PastEpoch& p) { return p.epoch == priv->epoch; });
  if (past == past_.end()) return fail_state("message from an epoch whose secrets are not kept");
  // Proposals and commits act on the tree of their own epoch, which has been replaced; only
  // application data still has a use afterwards.
  if (priv->content_type != ContentType::Application)
    return fail_invalid("handshake message from a past epoch");
  AuthenticatedContent ac;
  MLS_TRY_ASSIGN(ac, open_in(past->secret_tree, past->sender_data_secret, past->context,
                             [&](LeafIndex leaf) -> const Bytes* {
                               // install() stores an empty key for a blank leaf, so positions
                               // match leaf indexes. With four leaves of which 0 and 2 are filled,
                               // index 1 is refused for its empty key and index 4 for lying past
                               // the end.
                               bool member =
                                   leaf < past->signature_keys.size() && !past->signature_keys[leaf].empty();
                               return member ? &past->signature_keys[leaf] : nullptr;
                             }));
  LeafIndex leaf = ac.content.sender.index;
  late = ApplicationMessage{leaf, {}, ac.content.authenticated_data};
  const Bytes& data = std::get<Bytes>(ac.content.content);
  // Copied rather than moved, because `ac` is returned whole and process() still reads its epoch
  // to save the right secrets.
  late->data.assign(data.begin(), data.end());
  return ac;
}

// Names the sender and generation by opening only the sender data. No ratchet moves, so the same
// message can still go to process() afterwards; the content's signature is checked there, not
// here. It does not look at active_, so it also works for a member that has been removed.
Result<Group::SentBy> Group::sent_by(const MlsMessage& message) const {
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  if (!priv) return fail_invalid("not a group message: wrong wire format");
  if (priv->group_id != group_id()) return fail_invalid("message for another group");
  if (priv->content_type != ContentType::Application) return fail_invalid("not an application message");
  const SecretBytes* secret = nullptr;
  if (priv->epoch == epoch()) {
    secret = &current_.secrets.sender_data_secret;
  } else {
    auto past =
        std::find_if(past_.begin(), past_.end(), [&](const PastEpoch& p) { return p.epoch == priv->epoch; });
    if (past == past_.end()) return fail_state("message from an epoch whose secrets are not kept");
    secret = &past->sender_data_secret;
  }
  SenderData sender;
  MLS_TRY_ASSIGN(sender, open_sender_data(suite(), *secret, *priv));
  return SentBy{priv->epoch, sender.leaf, sender.generation};
}

Result<Received> Group::process(const MlsMessage& message) {
  if (!active_) return fail_state("the group is inactive");
  std::optional<ApplicationMessage> late;
  AuthenticatedContent ac;
  MLS_TRY_ASSIGN(ac, open(message, late));
  Received out;
  if (late) {
    out.content = std::move(*late);
    // Only the past epoch's ratchet has moved, so that epoch is the one saved, not the current
    // one.
    MLS_CHECK(save_secrets(ac.content.epoch));
  } else {
    MLS_TRY_ASSIGN(out, handle(ac));
    // An application message moved only its epoch's ratchets; anything else changes the group.
    if (std::holds_alternative<ApplicationMessage>(out.content)) {
      MLS_CHECK(save_secrets(epoch()));
    } else {
      MLS_CHECK(save());
    }
  }
  return out;
}

// Expects content that open() accepted for the current epoch, so the sender's leaf is known to be
// filled and is dereferenced below without a null check.
Result<Received> Group::handle(const AuthenticatedContent& ac) {
  const CipherSuite& s = suite();
  LeafIndex sender = ac.content.sender.index;
  if (const auto* data = std::get_if<Bytes>(&ac.content.content)) {
    ApplicationMessage app{sender, SecretBytes(data->begin(), data->end()), ac.content.authenticated_data};
    return Received{std::move(app)};
  }
  if (const auto* proposal = std::get_if<Proposal>(&ac.content.content)) {
    // Each kind is checked on arrival, so a bad proposal never enters the queue that
    // stage_commit() draws from. Queuing leaves the tree alone; the change happens when a commit
    // includes the proposal.
    if (const auto* add = std::get_if<Add>(&proposal->value)) {
      MLS_CHECK(validate_key_package(s, add->key_package, config_.now));
    } else if (const auto* update = std::get_if<Update>(&proposal->value)) {
      MLS_CHECK(validate_leaf_node(s, update->leaf_node,
                                   {LeafNodeSource::Update, group_id(), sender, std::nullopt}));
      // An Update exists to replace the leaf's key, so one that brings the same key again is
      // refused.
      if (update->leaf_node.encryption_key == current_.tree.leaf(sender)->encryption_key)
        return fail_invalid("update keeps the old encryption key");
      MLS_CHECK(validate_leaf_in_tree(current_.tree, update->leaf_node, sender));
    } else if (const auto* remove = std::get_if<Remove>(&proposal->value)) {
      if (!current_.tree.leaf(remove->removed)) return fail_invalid("remove of a blank leaf");
    } else if (const auto* psk = std::get_if<PreSharedKey>(&proposal->value)) {
      // Run only to learn whether the pre-shared key can be resolved; the secret is dropped here
      // and fetched again by commit_psk_secret() when a commit uses it.
      MLS_CHECK(resolve_psks(s, {psk->psk}, config_.external_psks));
    } else {
      return fail_invalid("unsupported proposal type " + type_name(proposal->type()));
    }
    Bytes ref;
    // The reference is computed from the whole authenticated content, not just the proposal. A
    // commit names the proposal by these bytes, and resolve() compares them exactly.
    MLS_TRY_ASSIGN(ref, proposal_ref(ac));
    proposals_.push_back({std::move(ref), sender, *proposal});
    return Received{ProposalReceived{sender, *proposal}};
  }
  return handle_commit(ac);
}

// Pairs each proposal with its sender, in the commit's order: the committer for one carried by
// value, the original sender for one carried by reference. The results point into `commit` and
// proposals_, so they must not be used once either changes, and install() clears proposals_.
Result<std::vector<Group::Resolved>> Group::resolve(const Commit& commit, LeafIndex committer) const {
  std::vector<Resolved> out;
  for (const auto& por : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&por.value)) {
      out.push_back({committer, p});
      continue;
    }
    const Bytes& ref = std::get<Bytes>(por.value);
    auto it = std::find_if(proposals_.begin(), proposals_.end(),
                           [&](const CachedProposal& c) { return c.ref == ref; });
    if (it == proposals_.end()) return fail_invalid("commit references an unknown proposal");
    out.push_back({it->sender, &it->proposal});
  }
  return out;
}

// Checks the proposals as a set, for a commit being sent as well as one received. It must pass
// before apply_proposals(), which checks nothing itself.
Result<void> Group::validate_proposals(const std::vector<Resolved>& proposals, LeafIndex committer) const {
  const CipherSuite& s = suite();
  std::set<LeafIndex> changed;
  BytesSet added_keys;
  std::set<LeafIndex> removed;
  BytesSet psk_ids;
  std::vector<const KeyPackage*> added;
  for (const auto& r : proposals) {
    // Collected ahead of the main loop so that order in the list does not matter: an Add of the
    // client at leaf 3 is accepted even when Remove(3) comes after it.
    if (const auto* rm = std::get_if<Remove>(&r.proposal->value)) removed.insert(rm->removed);
    if (const auto* add = std::get_if<Add>(&r.proposal->value)) added.push_back(&add->key_package);
  }
  // The added key packages' signatures are checked together; the loop below meets them in order
  // and asks again only of the first that failed, for its error.
  const std::size_t first_bad_add = first_failing(added.size(), [&](std::size_t i) {
    return validate_key_package(s, *added[i], config_.now).has_value();
  });
  std::size_t add_index = 0;
  for (const auto& r : proposals) {
    const Proposal& p = *r.proposal;
    if (const auto* update = std::get_if<Update>(&p.value)) {
      // The committer renews its own leaf through the update path, so an Update from it would set
      // the same leaf twice. stage_commit() skips its own queued Updates for this reason.
      if (r.sender == committer) return fail_invalid("commit carries an update of the committer");
      // `changed` is shared by Updates and Removes, so an Update from leaf 3 together with
      // Remove(3) is refused, as are two Removes of leaf 3.
      if (!changed.insert(r.sender).second) return fail_invalid("commit changes one leaf twice");
      (void)update;
    } else if (const auto* remove = std::get_if<Remove>(&p.value)) {
      if (remove->removed == committer) return fail_invalid("commit removes the committer");
      if (!current_.tree.leaf(remove->removed)) return fail_invalid("remove of a blank leaf");
      if (!changed.insert(remove->removed).second) return fail_invalid("commit changes one leaf twice");
    } else if (const auto* add = std::get_if<Add>(&p.value)) {
      // If the second of three Adds is the first bad one, first_bad_add is 1: Add 0 is skipped and
      // Add 1 is checked again and returns its error. Waiting until here reports errors in
      // proposal order, so a bad Remove earlier in the list is reported first.
      if (add_index++ >= first_bad_add) MLS_CHECK(validate_key_package(s, add->key_package, config_.now));
      const Bytes& key = add->key_package.leaf_node.signature_key;
      if (!added_keys.insert(key).second) return fail_invalid("commit adds one client twice");
      // A client is identified by its signature key. A leaf removed by this same commit does not
      // count, which lets a client be removed and added back in one commit.
      for (LeafIndex i = 0; i < current_.tree.leaf_count(); ++i) {
        const LeafNode* member = current_.tree.leaf(i);
        if (member && member->signature_key == key && !removed.contains(i))
          return fail_invalid("commit adds a client already in the group");
      }
    } else if (const auto* psk = std::get_if<PreSharedKey>(&p.value)) {
      Bytes id = mls::serialize(psk->psk);
      if (!psk_ids.insert(id).second) return fail_invalid("commit names one pre-shared key twice");
    } else {
      return fail_invalid("unsupported proposal type " + type_name(p.type()));
    }
  }
  return {};
}

// Keeps the order in which the commit lists the keys. The combined secret depends on that order,
// so sorting or regrouping the ids would give this member different epoch secrets from the others.
Result<SecretBytes> Group::commit_psk_secret(const std::vector<Resolved>& proposals) const {
  std::vector<PreSharedKeyId> ids;
  for (const auto& r : proposals)
    if (const auto* psk = std::get_if<PreSharedKey>(&r.proposal->value)) ids.push_back(psk->psk);
  std::vector<std::pair<PreSharedKeyId, SecretBytes>> psks;
  MLS_TRY_ASSIGN(psks, resolve_psks(suite(), ids, config_.external_psks));
  return psk_secret(suite(), psks);
}

// Applies Updates, then Removes, then Adds, whatever their order in the list, since every member
// must build the same tree. Adds come last so that they can take leaves freed by the Removes. The
// k-th returned index belongs to the k-th Add, which stage_commit() relies on to pair joiners with
// key packages.
std::vector<LeafIndex> Group::apply_proposals(RatchetTree& tree,
                                              const std::vector<Resolved>& proposals) const {
  for (const auto& r : proposals)
    if (const auto* u = std::get_if<Update>(&r.proposal->value)) tree.update_leaf(r.sender, u->leaf_node);
  for (const auto& r : proposals)
    if (const auto* rm = std::get_if<Remove>(&r.proposal->value)) tree.remove_leaf(rm->removed);
  std::vector<LeafIndex> added;
  for (const auto& r : proposals)
    if (const auto* a = std::get_if<Add>(&r.proposal->value))
      added.push_back(tree.add_leaf(a->key_package.leaf_node));
  return added;
}

// The context that path secrets are encrypted under: in epoch 7 it has epoch 8 and the new tree's
// hash, but still the old confirmed transcript hash. That hash covers the commit, which is not
// complete until its path is encrypted. It is passed as a callback because the tree hash is known
// only once the path's public keys are in the tree.
Bytes Group::provisional_context(const RatchetTree& tree) const {
  GroupContext c = current_.context;
  c.epoch += 1;
  c.tree_hash = tree.tree_hash(suite());
  return mls::serialize(c);
}

// Computes the whole next epoch without touching current_, so a caller can still reject the result
// or keep it pending.
Result<Group::NextEpoch> Group::next_epoch(RatchetTree tree, TreePrivate own, ByteView commit_secret,
                                           ByteView psk, const AuthenticatedContent& commit) const {
  const CipherSuite& s = suite();
  NextEpoch out;
  GroupContext ctx = current_.context;
  ctx.epoch += 1;
  ctx.tree_hash = tree.tree_hash(s);
  // Covers the commit's signature but not its confirmation tag, because the tag is computed from
  // this hash further down. The tag enters the transcript through the interim hash, which the next
  // commit builds on.
  ctx.confirmed_transcript_hash = confirmed_transcript_hash(
      s, current_.interim_transcript_hash, commit.wire_format, commit.content, commit.auth.signature);
  MLS_TRY_ASSIGN(out.secrets, derive_epoch_secrets(s, current_.secrets.init_secret, commit_secret, psk,
                                                   mls::serialize(ctx)));
  out.confirmation_tag = s.mac(out.secrets.confirmation_key, ctx.confirmed_transcript_hash);
  // `ctx` is moved into the new state on the next line, while the interim hash still needs this
  // value.
  Bytes confirmed = ctx.confirmed_transcript_hash;
  MLS_TRY_ASSIGN(out.state,
                 epoch_from_secrets(s, std::move(ctx), std::move(tree), std::move(own), out.secrets));
  out.state.interim_transcript_hash = interim_transcript_hash(s, confirmed, out.confirmation_tag);
  return out;
}

// Makes `next` the current epoch. The old one is archived first, reduced to what open() and
// sent_by() need for late messages. With past_epochs at 2, going from 7 to 8 keeps 6 and 7 and
// drops 5. Nothing is saved here; that is left to the callers.
void Group::install(EpochState next) {
  if (config_.past_epochs > 0) {
    PastEpoch p;
    p.epoch = epoch();
    p.context = context_bytes();
    p.sender_data_secret = current_.secrets.sender_data_secret;
    p.secret_tree = std::move(current_.secret_tree);
    for (LeafIndex i = 0; i < current_.tree.leaf_count(); ++i) {
      const LeafNode* l = current_.tree.leaf(i);
      p.signature_keys.push_back(l ? l->signature_key : Bytes{});
    }
    past_.push_back(std::move(p));
    while (past_.size() > config_.past_epochs) past_.pop_front();
  }
  current_ = std::move(next);
  // Prunes against the new tree, so it has to follow the assignment.
  current_.own.prune(current_.tree);
  // Queued proposals and a pending commit were made for the epoch just left. If another member's
  // commit arrives first, this member's own pending commit is dropped here.
  proposals_.clear();
  pending_.reset();
}

// Until install(), apart from the branch for a removed member, this works on local copies, so a
// commit that fails a check leaves the epoch, the tree and the proposal queue as they were.
Result<Received> Group::handle_commit(const AuthenticatedContent& ac) {
  const CipherSuite& s = suite();
  LeafIndex committer = ac.content.sender.index;
  if (committer == own_leaf()) return fail_state("own commit echoed back; merge the pending commit instead");
  const Commit& commit = std::get<Commit>(ac.content.content);
  std::vector<Resolved> proposals;
  MLS_TRY_ASSIGN(proposals, resolve(commit, committer));
  MLS_CHECK(validate_proposals(proposals, committer));
  // The same rule as in stage_commit(): a commit with only Adds or pre-shared keys may omit the
  // path, while an empty one or one with an Update or Remove needs it.
  bool needs_path =
      proposals.empty() || std::any_of(proposals.begin(), proposals.end(), [](const Resolved& r) {
        return r.proposal->type() == ProposalType::Update || r.proposal->type() == ProposalType::Remove;
      });
  if (needs_path && !commit.path) return fail_invalid("commit without the update path it requires");
  // Taken from the Removes, not the tree: an Add of the same commit may fill the freed leaf.
  bool removed_self = std::any_of(proposals.begin(), proposals.end(), [&](const Resolved& r) {
    const auto* rm = std::get_if<Remove>(&r.proposal->value);
    return rm && rm->removed == own_leaf();
  });
  if (removed_self) {
    // Everything after this depends on the new epoch, whose secrets come from a path that holds
    // nothing for a removed member: it could check neither the path against them nor the
    // confirmation tag. Its commit signed by a member and its proposals valid, the member is out;
    // it stays in the epoch it was removed in, whose messages it can still tell apart.
    MLS_CHECK(commit_psk_secret(proposals));
    proposals_.clear();
    pending_.reset();
    update_keys_.clear();
    // From here on process() and stage_commit() refuse to work. current_ is kept, so sent_by() can
    // still read messages of this last epoch.
    active_ = false;
    return Received{CommitMerged{committer, true}};
  }

  RatchetTree tree = current_.tree;
  std::vector<LeafIndex> added = apply_proposals(tree, proposals);
  std::set<LeafIndex> joiners(added.begin(), added.end());
  TreePrivate own = current_.own;
  // An Update this member proposed and the committer included: its private key becomes the leaf's.
  if (auto it = update_keys_.find(tree.leaf(own_leaf())->encryption_key); it != update_keys_.end())
    own.keys[tm::leaf_to_node(own_leaf())] = {it->second, it->first};

  // Used as it is when the commit has no path. stage_commit() starts from the same value, so both
  // sides feed the same input to the key schedule.
  SecretBytes commit_secret(s.hash_size(), 0);
  if (commit.path) {
    const LeafNode& leaf = commit.path->leaf_node;
    MLS_CHECK(validate_leaf_node(s, leaf, {LeafNodeSource::Commit, group_id(), committer, std::nullopt}));
    if (leaf.encryption_key == current_.tree.leaf(committer)->encryption_key)
      return fail_invalid("commit keeps the committer's encryption key");
    // Checked against the tree with the proposals applied, so that leaves just added count and
    // leaves just removed do not.
    MLS_CHECK(validate_leaf_in_tree(tree, leaf, committer));
    // One pass over the tree against the path's few keys.
    BytesSet path_keys;
    for (const auto& node : commit.path->nodes) path_keys.insert(node.encryption_key);
    // Has to run before apply_update_path(), which puts the path's keys into the tree; after that
    // every path would match itself.
    for (NodeIndex i = 0; i < tree.node_count(); ++i) {
      const Bytes* key = tree.encryption_key(i);
      if (key && path_keys.contains(*key)) return fail_invalid("update path repeats a key of the tree");
    }
    AppliedPath applied;
    // New members get their path secret from the Welcome, so the path holds no ciphertext for
    // them. `joiners` must be the set the committer used, or the ciphertexts would not line up
    // with the nodes they are meant for.
    MLS_TRY_ASSIGN(applied, apply_update_path(s, tree, &own, committer, *commit.path, joiners,
                                              [&](const RatchetTree& t) { return provisional_context(t); }));
    commit_secret = std::move(applied.commit_secret);
  }

  SecretBytes psk;
  MLS_TRY_ASSIGN(psk, commit_psk_secret(proposals));
  NextEpoch next;
  MLS_TRY_ASSIGN(next, next_epoch(std::move(tree), std::move(own), commit_secret, psk, ac));
  // Matching tags show that this member derived the same secrets and transcript as the committer.
  // This has to come before install(), which overwrites the old epoch.
  if (!crypto::equal_ct(next.confirmation_tag, ac.auth.confirmation_tag))
    return fail_crypto("commit confirmation tag mismatch");
  install(std::move(next.state));
  // These private keys belong to Updates proposed in the old epoch. If the commit included one,
  // its key was already copied into `own` above.
  update_keys_.clear();
  return Received{CommitMerged{committer, false}};
}

// Moves to the epoch that this member's own commit created. With nothing pending it succeeds
// without saving, unless the group is inactive.
Result<void> Group::merge_pending() {
  if (!pending_) {
    if (!active_) return fail_state("the group is inactive");
    return {};
  }
  // install() takes its argument by value, so the state has left pending_ before install() resets
  // it.
  install(std::move(pending_->next));
  update_keys_.clear();
  return save();
}

// Stays in the current epoch. Staging only reads proposals_, so the queued proposals are still
// there for the next commit.
Result<void> Group::discard_pending() {
  if (!pending_) return {};
  pending_.reset();
  return save();
}

}  // namespace mls
