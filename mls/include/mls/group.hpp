#pragma once
// One member's view of an MLS group: its epochs, proposals, commits, Welcome messages and
// application messages. A group bound to a key store writes itself back after every change.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "mls/framing.hpp"
#include "mls/key_package.hpp"
#include "mls/treekem.hpp"

namespace mls {

struct GroupConfig {
  // PrivateMessage content is zero-padded to a multiple of this many bytes (0: none).
  std::uint32_t padding_block = 256;
  // Epochs before the current one whose message secrets are kept for late application messages.
  std::uint32_t past_epochs = 5;
  SenderRatchetConfig ratchet;
  // Outgoing proposals and commits as PrivateMessage; when false, as PublicMessage.
  bool encrypt_handshake = true;
  // Incoming proposals and commits only as PrivateMessage.
  bool require_encrypted_handshake = true;
  // Welcome messages carry the ratchet tree.
  bool ratchet_tree_extension = true;
  // Unix seconds for lifetime checks of key packages (nullopt: not checked).
  std::optional<std::uint64_t> now;
  // External pre-shared keys by id, for interoperability tests; not kept with the group's state.
  BytesMap<SecretBytes> external_psks;
};

// The secrets of the pre-shared keys a Welcome or commit names; resumption keys are not kept.
[[nodiscard]] Result<std::vector<std::pair<PreSharedKeyId, SecretBytes>>> resolve_psks(
    const CipherSuite& suite, const std::vector<PreSharedKeyId>& ids, const BytesMap<SecretBytes>& external);

struct Member {
  LeafIndex index = 0;
  Credential credential;
  Bytes signature_key;
};

struct ApplicationMessage {
  LeafIndex sender = 0;
  SecretBytes data;
  Bytes authenticated_data;
};
struct ProposalReceived {
  LeafIndex sender = 0;
  Proposal proposal;
};
struct CommitMerged {
  LeafIndex sender = 0;
  bool removed_self = false;
};
struct Received {
  std::variant<ApplicationMessage, ProposalReceived, CommitMerged> content;
};

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;
  // The signed GroupInfo of the new epoch, made for the Welcome (so only when members are added).
  std::optional<MlsMessage> group_info;
  std::uint64_t epoch = 0;  // the epoch the commit was made in
};

struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
  SecretBytes psk_secret;
};
// Decrypts the group secrets meant for this key package and the GroupInfo they unlock.
[[nodiscard]] Result<OpenedWelcome> open_welcome(const CipherSuite& suite, const Welcome& welcome,
                                                 const KeyPackage& key_package, ByteView init_private,
                                                 const BytesMap<SecretBytes>& external_psks = {});
bool verify_group_info(const CipherSuite& suite, const GroupInfo& group_info, ByteView signer_public);

// A fresh random group id of 16 bytes.
Bytes new_group_id();

class Group {
 public:
  Group() = default;

  // A one-member group at epoch 0.
  [[nodiscard]] static Result<Group> create(const CipherSuite& suite, Bytes group_id, const LeafParams& leaf,
                                            const SignatureKey& signer, const GroupConfig& config);
  // Joins from a Welcome with the given key package secrets; `tree` is needed only when the
  // Welcome carries no ratchet tree.
  [[nodiscard]] static Result<Group> join(const Welcome& welcome, const KeyPackageSecrets& secrets,
                                          const GroupConfig& config,
                                          const std::optional<RatchetTreeNodes>& tree = std::nullopt);
  // Joins from a Welcome whose key package secrets are in the store; they are removed after use.
  [[nodiscard]] static Result<Group> join(KeyStore& store, const Welcome& welcome, const GroupConfig& config);
  // The group with this id from the store, or nullopt when there is none. A record whose trees
  // are wider than the nodes stored for them is a decode failure ("corrupt group record: ..."),
  // found with no more read or held than the store holds.
  [[nodiscard]] static Result<std::optional<Group>> load(KeyStore& store, ByteView group_id);
  // Erases every record of the group, also of one whose record no longer reads; its work grows
  // with the records stored, never with a width the record claims.
  static Result<void> forget(KeyStore& store, ByteView group_id);
  // The epoch of the stored group, read from the head of its record alone (none of its trees or
  // secrets); nothing when no such group is stored.
  [[nodiscard]] static Result<std::optional<std::uint64_t>> stored_epoch(const KeyStore& store,
                                                                         ByteView group_id);
  // The stamp the store holds for the group: written anew with every change of its records, so a
  // copy whose `stamp()` equals it holds what the store holds. 0 when none is stored.
  [[nodiscard]] static Result<std::uint64_t> stored_stamp(const KeyStore& store, ByteView group_id);
  std::uint64_t stamp() const { return stamp_; }
  // Binds the group to a store and writes it there; later changes are written at once. A copy of
  // a bound group writes to the same store: once one copy wrote, a write through another whose
  // load is no longer the stored state fails ("the group changed since it was loaded") and
  // changes nothing.
  [[nodiscard]] Result<void> bind(KeyStore& store);

  [[nodiscard]] Result<Received> process(const MlsMessage& message);
  // The epoch, sender leaf and generation of an application PrivateMessage of this group, from
  // its sender data alone, in the current epoch or a past one whose secrets are kept; nothing is
  // taken from any ratchet, so it tells what a message is that can no longer be opened.
  struct SentBy {
    std::uint64_t epoch = 0;
    LeafIndex leaf = 0;
    std::uint32_t generation = 0;
  };
  [[nodiscard]] Result<SentBy> sent_by(const MlsMessage& message) const;
  Result<MlsMessage> encrypt(ByteView plaintext, ByteView authenticated_data = {});

  [[nodiscard]] Result<MlsMessage> propose_add(const KeyPackage& key_package);
  Result<MlsMessage> propose_remove(LeafIndex leaf);
  // An Update of the own leaf with fresh encryption key; the key is kept until a commit uses it.
  [[nodiscard]] Result<MlsMessage> propose_update();

  // A commit of the given proposals by value and every queued proposal by reference. The commit
  // is pending until `merge_pending` or `discard_pending`.
  [[nodiscard]] Result<CommitOutput> commit(const std::vector<KeyPackage>& adds,
                                            const std::vector<LeafIndex>& removes, bool with_path = true);
  // The steps of `commit`, public so that their costs can be told apart: `stage_commit` makes the
  // commit (proposals, path, key schedule, confirmation tag) and leaves the group in its epoch,
  // `welcome` builds the Welcome and GroupInfo for the members a staged commit adds, and
  // `keep_pending` makes a staged commit the pending one.
  class StagedCommit;
  [[nodiscard]] Result<StagedCommit> stage_commit(const std::vector<KeyPackage>& adds,
                                                  const std::vector<LeafIndex>& removes,
                                                  bool with_path = true);
  [[nodiscard]] Result<void> welcome(const StagedCommit& staged, CommitOutput& out) const;
  Result<void> keep_pending(StagedCommit staged);
  bool has_pending_commit() const { return pending_.has_value(); }
  [[nodiscard]] Result<void> merge_pending();
  Result<void> discard_pending();

  [[nodiscard]] Result<SecretBytes> export_secret(std::string_view label, ByteView context,
                                                  std::size_t length) const;

  bool active() const { return active_; }
  std::uint64_t epoch() const { return current_.context.epoch; }
  const Bytes& group_id() const { return current_.context.group_id; }
  std::uint16_t cipher_suite() const { return current_.context.cipher_suite; }
  const GroupContext& context() const { return current_.context; }
  const RatchetTree& tree() const { return current_.tree; }
  LeafIndex own_leaf() const { return current_.own.own_leaf; }
  const SecretBytes& epoch_authenticator() const { return current_.secrets.epoch_authenticator; }
  std::vector<Member> members() const;
  const GroupConfig& config() const { return config_; }
  void set_config(const GroupConfig& config) { config_ = config; }

  // The whole group in one self-contained record (the form of version 1 records).
  Bytes serialize() const;
  [[nodiscard]] static Result<Group> deserialize(ByteView record);

 private:
  struct Secrets {
    SecretBytes sender_data_secret;
    SecretBytes exporter_secret;
    SecretBytes membership_key;
    SecretBytes confirmation_key;
    SecretBytes init_secret;
    SecretBytes epoch_authenticator;
  };
  struct EpochState {
    GroupContext context;
    Bytes interim_transcript_hash;
    RatchetTree tree;
    TreePrivate own;
    Secrets secrets;
    SecretTree secret_tree;
  };
  // What stays of an earlier epoch: enough to open and verify its late application messages.
  struct PastEpoch {
    std::uint64_t epoch = 0;
    Bytes context;
    SecretBytes sender_data_secret;
    SecretTree secret_tree;
    std::vector<Bytes> signature_keys;  // by leaf index, empty for blank leaves
  };
  struct CachedProposal {
    Bytes ref;
    LeafIndex sender = 0;
    Proposal proposal;
  };
  struct Resolved {
    LeafIndex sender;
    const Proposal* proposal;
  };

  const CipherSuite& suite() const { return *suite_; }
  // Writes the whole group to the bound store; `save_secrets` only the secret tree of one epoch.
  [[nodiscard]] Result<void> save();
  Result<void> save_secrets(std::uint64_t epoch);
  [[nodiscard]] Result<void> write_secrets(std::uint64_t epoch);
  Bytes write_record(bool with_secret_trees) const;
  // Reads a group record into this group; answers its version.
  [[nodiscard]] Result<std::uint16_t> read_record(ByteView record);
  // The current epoch and the past ones whose secrets are kept.
  std::vector<std::uint64_t> kept_epochs() const;
  Bytes context_bytes() const { return mls::serialize(current_.context); }
  struct Protected {
    MlsMessage message;
    AuthenticatedContent content;
  };
  AuthenticatedContent sign(FramedContent content) const;
  [[nodiscard]] Result<MlsMessage> seal(const AuthenticatedContent& ac);
  Result<Protected> protect(FramedContent content);
  [[nodiscard]] Result<MlsMessage> send_proposal(Proposal proposal);
  FramedContent framed(std::variant<Bytes, Proposal, Commit> body, ByteView authenticated_data = {}) const;
  [[nodiscard]] Result<Received> handle(const AuthenticatedContent& ac);
  Result<Received> handle_commit(const AuthenticatedContent& ac);
  [[nodiscard]] Result<void> validate_proposals(const std::vector<Resolved>& proposals,
                                                LeafIndex committer) const;
  std::vector<LeafIndex> apply_proposals(RatchetTree& tree, const std::vector<Resolved>& proposals) const;
  [[nodiscard]] Result<std::vector<Resolved>> resolve(const Commit& commit, LeafIndex committer) const;
  Bytes provisional_context(const RatchetTree& tree) const;
  struct NextEpoch {
    EpochState state;
    EpochSecrets secrets;
    Bytes confirmation_tag;
  };
  // The epoch a commit leads to; the confirmation tag is computed, not checked.
  [[nodiscard]] Result<NextEpoch> next_epoch(RatchetTree tree, TreePrivate own, ByteView commit_secret,
                                             ByteView psk_secret, const AuthenticatedContent& commit) const;
  [[nodiscard]] Result<SecretBytes> commit_psk_secret(const std::vector<Resolved>& proposals) const;
  Result<AuthenticatedContent> open(const MlsMessage& message, std::optional<ApplicationMessage>& late);
  [[nodiscard]] Result<Bytes> proposal_ref(const AuthenticatedContent& ac) const;
  void install(EpochState next);
  [[nodiscard]] static Result<EpochState> epoch_from_secrets(const CipherSuite& suite, GroupContext context,
                                                             RatchetTree tree, TreePrivate own,
                                                             const EpochSecrets& secrets);

  // The signer's expanded key, derived from the seed on first use and never stored.
  ByteView signing_key() const;

  std::shared_ptr<CipherSuite> suite_;
  GroupConfig config_;
  SignatureKey signer_;
  mutable SecretBytes signing_key_;
  EpochState current_;
  std::deque<PastEpoch> past_;
  std::vector<CachedProposal> proposals_;
  BytesMap<SecretBytes> update_keys_;  // encryption key of an own Update -> its private key
  struct Pending {
    EpochState next;
  };
  std::optional<Pending> pending_;
  bool active_ = true;
  KeyStore* store_ = nullptr;
  std::vector<std::uint64_t> stored_epochs_;  // epochs with a secrets record in the store
  bool whole_record_ = false;                 // the store holds a version 1 record of this group
  // The tree nodes as the store holds them (from version 3 on, a record per node): the current
  // epoch's, one record for each index below its written width; and a pending commit's, as the
  // nodes where it differs from the current tree. A save writes only the nodes whose pointer
  // changed since.
  struct StoredTree {
    std::vector<std::shared_ptr<const Node>> nodes;
    std::uint32_t width = 0;
  };
  StoredTree stored_tree_;
  std::map<NodeIndex, std::shared_ptr<const Node>> stored_pending_;
  // A version 3 record read but its nodes not yet: the pending tree's width and overridden nodes.
  struct PendingLayout {
    std::uint32_t width = 0;
    std::vector<NodeIndex> overrides;
  };
  std::optional<PendingLayout> pending_layout_;
  [[nodiscard]] Result<void> save_tree_nodes();
  Result<void> load_tree_nodes();
  // Fails when the store no longer holds what this copy last wrote or read.
  [[nodiscard]] Result<void> check_stored_stamp() const;
  Result<void> new_stamp();
  std::uint64_t stamp_ = 0;  // the stamp this copy last wrote or read
  std::vector<NodeIndex> pending_overrides() const;
};

class Group::StagedCommit {
 public:
  const MlsMessage& commit() const { return commit_; }
  std::uint64_t epoch() const { return epoch_; }

 private:
  friend class Group;
  MlsMessage commit_;
  std::uint64_t epoch_ = 0;
  NextEpoch next_;
  // The members the commit adds, by their new leaves, and the path secrets they get.
  std::vector<std::pair<LeafIndex, KeyPackage>> joiners_;
  std::map<NodeIndex, SecretBytes> path_secrets_;
};

}  // namespace mls
