/*
 * Builds a member's view of an MLS group, keeps it in a key store, and produces the messages the
 * member sends. Creating or joining ends in an epoch state made from the key schedule's secrets;
 * later operations read or advance that current epoch. With a store bound, a change is persisted
 * before its message is returned: encrypting rewrites one epoch's ratchets, while a proposal goes
 * through a full save. Every save first compares the stored stamp with the one this copy last saw,
 * and so refuses to write over another copy's work. Loading reads the group record first, because
 * it names the epochs and tree nodes to fetch next.
 */
#include "mls/group.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "crypto/crypto.hpp"
#include "labels.hpp"
#include "parallel.hpp"

namespace mls {

namespace tm = tree_math;

// ---------------------------------------------------------------------------------------------
// Creating and joining

Bytes new_group_id() {
  return crypto::random_bytes(16);
}

// Keeps six of the secrets for the life of the epoch; the encryption secret goes only into the
// secret tree that message keys are drawn from. The interim transcript hash is left unset, since
// it depends on the confirmation tag, so both callers fill it in straight afterwards.
Result<Group::EpochState> Group::epoch_from_secrets(const CipherSuite& s, GroupContext context,
                                                    RatchetTree tree, TreePrivate own,
                                                    const EpochSecrets& secrets) {
  EpochState e;
  // The leaf count has to be read before the tree is moved from two lines below.
  e.secret_tree = SecretTree(secrets.encryption_secret, tree.leaf_count());
  e.context = std::move(context);
  e.tree = std::move(tree);
  e.own = std::move(own);
  // Filled by position, so this order must follow the order of the fields in the struct.
  e.secrets = {secrets.sender_data_secret, secrets.exporter_secret, secrets.membership_key,
               secrets.confirmation_key,   secrets.init_secret,     secrets.epoch_authenticator};
  (void)s;
  return e;
}

// Builds epoch 0 of a one-member group: the creator sits at leaf 0, both transcript hashes start
// from empty input, and a random joiner secret takes the place of one received in a Welcome. The
// group lives only in memory until `bind` gives it a store. A group id must have 1 to 255 bytes;
// the upper limit is what the one-byte length in the store keys can express.
Result<Group> Group::create(const CipherSuite& s, Bytes group_id, const LeafParams& params,
                            const SignatureKey& signer, const GroupConfig& config) {
  if (group_id.empty() || group_id.size() > 255) return fail_invalid("group id length");
  HpkeKeyPair leaf_key;
  MLS_TRY_ASSIGN(leaf_key, s.hpke().generate_key_pair());
  LeafNode leaf = key_package_leaf(s, params, signer, leaf_key.public_key);

  Group g;
  g.suite_ = std::make_shared<CipherSuite>(s);
  g.config_ = config;
  g.signer_ = signer;
  RatchetTree tree(std::move(leaf));
  TreePrivate own;
  // Leaf 0 is also node 0, and private keys are filed by node index.
  own.keys[0] = std::move(leaf_key);
  // The tree hash is taken here, while the tree is still in place; it is moved into the epoch
  // further down.
  GroupContext context{kMls10, s.id(), std::move(group_id), 0, tree.tree_hash(s), {}, {}};
  EpochSecrets secrets;
  SecretBytes joiner = crypto::to_secret(crypto::random_bytes(s.hash_size()));
  MLS_TRY_ASSIGN(secrets, derive_epoch_secrets_from_joiner(s, joiner, {}, mls::serialize(context)));
  MLS_TRY_ASSIGN(g.current_,
                 epoch_from_secrets(s, std::move(context), std::move(tree), std::move(own), secrets));
  // The confirmed transcript hash of a new group is empty, so the tag is a MAC over nothing. It
  // still has to be computed, because the interim hash that the first commit builds on takes it as
  // input.
  Bytes tag = s.mac(secrets.confirmation_key, {});
  g.current_.interim_transcript_hash = interim_transcript_hash(s, {}, tag);
  return g;
}

// Decrypts in two stages. The key package's init key opens this member's group secrets, and the
// joiner secret in them, mixed with the pre-shared keys, yields the key for the GroupInfo. The
// GroupInfo's signature is not checked here: the signer's key is in the ratchet tree, which the
// caller has yet to obtain, so the caller must run `verify_group_info` before relying on the
// contents.
Result<OpenedWelcome> open_welcome(const CipherSuite& s, const Welcome& welcome, const KeyPackage& kp,
                                   ByteView init_private, const BytesMap<SecretBytes>& external_psks) {
  Bytes ref = key_package_ref(s, kp);
  const EncryptedGroupSecrets* mine = nullptr;
  // Does not stop at a match, so with duplicate entries for the same key package the last one is
  // used.
  for (const auto& egs : welcome.secrets)
    if (egs.new_member == ref) mine = &egs;
  if (!mine) return fail_state("Welcome is not addressed to this key package");

  SecretBytes plain;
  // The encrypted GroupInfo serves as the decryption context, which ties these secrets to this
  // Welcome: group secrets paired with another GroupInfo fail to open.
  MLS_TRY_ASSIGN(plain, s.decrypt_with_label(init_private, labels::kWelcome, welcome.encrypted_group_info,
                                             mine->encrypted_group_secrets.kem_output,
                                             mine->encrypted_group_secrets.ciphertext));
  OpenedWelcome out;
  MLS_TRY_ASSIGN(out.secrets, mls::deserialize<GroupSecrets>(plain, "GroupSecrets"));
  std::vector<std::pair<PreSharedKeyId, SecretBytes>> psks;
  MLS_TRY_ASSIGN(psks, resolve_psks(s, out.secrets.psks, external_psks));
  MLS_TRY_ASSIGN(out.psk_secret, psk_secret(s, psks));

  // The pre-shared keys enter before the welcome secret is derived, so a wrong key value shows up
  // as a failure to open the GroupInfo below.
  SecretBytes member = s.extract(out.secrets.joiner_secret, out.psk_secret);
  SecretBytes welcome_secret;
  MLS_TRY_ASSIGN(welcome_secret, s.derive_secret(member, "welcome"));
  KeyAndNonce kn;
  MLS_TRY_ASSIGN(kn, welcome_key_nonce(s, welcome_secret));
  SecretBytes gi_bytes;
  MLS_TRY_ASSIGN(gi_bytes, s.open(kn.key, kn.nonce, {}, welcome.encrypted_group_info));
  MLS_TRY_ASSIGN(out.group_info, mls::deserialize<GroupInfo>(gi_bytes, "GroupInfo"));
  return out;
}

bool verify_group_info(const CipherSuite& s, const GroupInfo& gi, ByteView signer_public) {
  return s.verify_with_label(signer_public, labels::kGroupInfo, group_info_tbs(gi), gi.signature);
}

// Pairs each id with its key and keeps the order of `ids`, duplicates included, since the combined
// secret depends on the order in which the keys are chained. One unknown, resumption or badly
// sized entry fails the whole call, because leaving it out would silently lead to different epoch
// secrets than the other members have.
Result<std::vector<std::pair<PreSharedKeyId, SecretBytes>>> resolve_psks(
    const CipherSuite& s, const std::vector<PreSharedKeyId>& ids, const BytesMap<SecretBytes>& external) {
  std::vector<std::pair<PreSharedKeyId, SecretBytes>> out;
  for (const auto& id : ids) {
    if (id.psk_nonce.size() != s.hash_size()) return fail_invalid("pre-shared key nonce of the wrong length");
    if (id.psktype != PskType::External) return fail_invalid("resumption pre-shared keys are not supported");
    auto it = external.find(id.psk_id);
    if (it == external.end()) return fail_state("unknown pre-shared key");
    out.emplace_back(id, it->second);
  }
  return out;
}

// Works through the Welcome in dependency order: open it, obtain the tree, check signature and
// tree, locate the own leaf, then derive the epoch and compare the confirmation tag. The group is
// assembled only after all of these pass, and it is not yet bound to a store.
Result<Group> Group::join(const Welcome& welcome, const KeyPackageSecrets& kps, const GroupConfig& config,
                          const std::optional<RatchetTreeNodes>& supplied_tree) {
  CipherSuite s;
  MLS_TRY_ASSIGN(s, CipherSuite::create(welcome.cipher_suite));
  const KeyPackage& kp = kps.key_package;
  if (kp.cipher_suite != welcome.cipher_suite)
    return fail_invalid("Welcome cipher suite does not match the key package");
  OpenedWelcome opened;
  MLS_TRY_ASSIGN(opened, open_welcome(s, welcome, kp, kps.init_private, config.external_psks));
  GroupSecrets& gs = opened.secrets;
  GroupInfo& gi = opened.group_info;
  if (gi.group_context.version != kMls10) return fail_invalid("GroupInfo protocol version is not mls10");
  if (gi.group_context.cipher_suite != kp.cipher_suite)
    return fail_invalid("GroupInfo cipher suite does not match");

  // A ratchet_tree extension in the GroupInfo takes precedence over the tree the caller supplied;
  // the supplied one is the fallback when the Welcome carries none.
  std::optional<RatchetTreeNodes> nodes = supplied_tree;
  for (const auto& ext : gi.extensions) {
    if (ext.extension_type != kExtRatchetTree) continue;
    RatchetTreeNodes from_ext;
    MLS_TRY_ASSIGN(from_ext,
                   mls::deserialize<RatchetTreeNodes>(ext.extension_data, "ratchet_tree extension"));
    nodes = std::move(from_ext);
  }
  if (!nodes) return fail_invalid("Welcome carries no ratchet tree");
  RatchetTree tree;
  MLS_TRY_ASSIGN(tree, RatchetTree::from_nodes(std::move(*nodes)));

  // Points into `tree`, so it may be used only until the tree is moved into the epoch near the
  // end.
  const LeafNode* signer = tree.leaf(gi.signer);
  if (!signer) return fail_invalid("GroupInfo signer is not a member");
  // The GroupInfo's signature covers the whole tree (megabytes in a large group): it is checked
  // beside the tree, and the outcomes are then taken in their order.
  bool signed_by_signer = false;
  Result<void> tree_valid;
  // Both tasks only read the shared tree and GroupInfo, and each writes a result variable of its
  // own, so they need no lock. Errors are reported in a fixed order whichever task ends first:
  // signature, then context extensions, then tree.
  run_beside(
      tree.leaf_count() >= kParallelFrom,
      [&] { signed_by_signer = verify_group_info(s, gi, signer->signature_key); },
      [&] { tree_valid = validate_tree(s, tree, gi.group_context); });
  if (!signed_by_signer) return fail_crypto("invalid GroupInfo signature");
  for (const auto& ext : gi.group_context.extensions) {
    (void)ext;
    return fail_invalid("group context extensions are not supported");
  }
  MLS_CHECK(tree_valid);

  // The leaf is searched for by its content, as the Welcome does not say where the new member was
  // placed.
  auto my_leaf = tree.find_leaf(kp.leaf_node);
  if (!my_leaf) return fail_invalid("the key package's leaf is not in the tree");
  TreePrivate own;
  own.own_leaf = *my_leaf;
  // The private half comes from the key package and the public half from its leaf, filed under the
  // leaf's node index: leaf 3 is node 6.
  own.keys[tm::leaf_to_node(*my_leaf)] = {kps.encryption_private, kp.leaf_node.encryption_key};
  // Present when the commit that added this member also renewed the committer's path. The secret
  // belongs to the lowest node above both leaves, and `implant` starts from there. With this
  // member at leaf 2 and the signer at leaf 3, nodes 4 and 6 meet at node 5; with leaves 0 and 3,
  // nodes 0 and 6 meet at node 3.
  if (gs.path_secret) {
    NodeIndex ancestor = tm::common_ancestor(tm::leaf_to_node(*my_leaf), tm::leaf_to_node(gi.signer));
    MLS_CHECK(own.implant(s, tree, ancestor, *gs.path_secret));
  }

  EpochSecrets secrets;
  MLS_TRY_ASSIGN(secrets, derive_epoch_secrets_from_joiner(s, gs.joiner_secret, opened.psk_secret,
                                                           mls::serialize(gi.group_context)));
  // Matching tags show that this member derived the same epoch secrets as the committer, over the
  // same transcript. The comparison takes constant time so that its duration does not reveal how
  // much of a tag matched.
  if (!crypto::equal_ct(s.mac(secrets.confirmation_key, gi.group_context.confirmed_transcript_hash),
                        gi.confirmation_tag))
    return fail_crypto("GroupInfo confirmation tag mismatch");

  Group g;
  g.suite_ = std::make_shared<CipherSuite>(s);
  g.config_ = config;
  g.signer_ = {kps.signature_private, kp.leaf_node.signature_key};
  // Copied out because the context is moved away in the next statement, while the interim hash
  // after it still needs this value.
  Bytes confirmed = gi.group_context.confirmed_transcript_hash;
  MLS_TRY_ASSIGN(g.current_, epoch_from_secrets(s, std::move(gi.group_context), std::move(tree),
                                                std::move(own), secrets));
  g.current_.interim_transcript_hash = interim_transcript_hash(s, confirmed, gi.confirmation_tag);
  return g;
}

// Uses the first entry of the Welcome whose key package is in the store; entries for other new
// members find no record and are skipped. Once a key package is found, a failure to join ends the
// call rather than moving on to the next entry.
Result<Group> Group::join(KeyStore& store, const Welcome& welcome, const GroupConfig& config) {
  CipherSuite s;
  MLS_TRY_ASSIGN(s, CipherSuite::create(welcome.cipher_suite));
  for (const auto& egs : welcome.secrets) {
    std::optional<KeyPackageSecrets> kps;
    MLS_TRY_ASSIGN(kps, load_key_package(store, egs.new_member));
    if (!kps) continue;
    Group g;
    MLS_TRY_ASSIGN(g, join(welcome, *kps, config));
    std::optional<Group> existing;
    // Checked before `bind`, which adopts whatever stamp the store holds and would therefore
    // overwrite the records of a group already there.
    MLS_TRY_ASSIGN(existing, load(store, g.group_id()));
    if (existing) return fail_state("already a member of this group");
    // The group is stored before the key package is erased: if storing fails, the private keys
    // needed to open this Welcome are still in the store.
    MLS_CHECK(g.bind(store));
    MLS_CHECK(store.erase(key_package_record_key(egs.new_member)));
    return g;
  }
  return fail_state("no key package of this member for the Welcome");
}

// ---------------------------------------------------------------------------------------------
// Persistence
//
// Version 1 records hold the whole group. From version 2 on, the secret tree of each kept epoch
// (what every application message changes) lives in a record of its own, so sending or reading a
// message rewrites only that epoch's ratchets and not the tree; the group record carries empty
// secret trees in their places, so its layout is still version 1's. From version 3 on, the trees
// too are records of their own, one per node, so a commit rewrites the nodes it changed (a path
// and the leaves it touched) and not a tree that grows with the group: in the group record, the
// current tree is its written width and a pending commit's tree its width and the nodes where it
// differs from the current one.

namespace {

constexpr std::uint16_t kWholeGroupVersion = 1;
// Still understood when read, but `write_record` emits only versions 1 and 3, so a version 2
// record turns into version 3 at the next full save.
constexpr std::uint16_t kSplitGroupVersion = 2;
constexpr std::uint16_t kNodeTreeVersion = 3;
constexpr std::uint16_t kEpochRecordVersion = 1;
constexpr std::uint16_t kNodeRecordVersion = 1;

// These values are a byte of the stored node keys; renumbering them would make existing records
// unreachable.
enum TreeSlot : std::uint8_t { kCurrentTree = 0, kPendingTree = 1 };

// "mls/node/", the group id's length (one byte) and bytes, the tree, the node index as 4 bytes:
// one group's nodes sit together, in index order.
Bytes node_record_key(ByteView group_id, TreeSlot slot, NodeIndex index) {
  constexpr std::string_view prefix = "mls/node/";
  Bytes key;
  key.reserve(prefix.size() + 1 + group_id.size() + 1 + 4);
  key.insert(key.end(), prefix.begin(), prefix.end());
  key.push_back(static_cast<std::uint8_t>(group_id.size()));
  key.insert(key.end(), group_id.begin(), group_id.end());
  key.push_back(slot);
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<std::uint8_t>(index >> shift));
  return key;
}

// "mls/stamp/", the group id's length and bytes: the group's stamp, a random value written anew
// with every change of its records, so a copy of the group tells whether the store still holds
// what it last wrote or read.
Bytes stamp_record_key(ByteView group_id) {
  constexpr std::string_view prefix = "mls/stamp/";
  Bytes key;
  key.reserve(prefix.size() + 1 + group_id.size());
  key.insert(key.end(), prefix.begin(), prefix.end());
  key.push_back(static_cast<std::uint8_t>(group_id.size()));
  key.insert(key.end(), group_id.begin(), group_id.end());
  return key;
}

// Returns 0 when the group has no stamp yet. `new_stamp` never writes 0, so the two cases cannot
// be confused.
Result<std::uint64_t> read_stamp(const KeyStore& store, ByteView group_id) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(stamp_record_key(group_id)));
  if (!record) return std::uint64_t{0};
  Reader r(*record);
  const std::uint64_t stamp = r.u64();
  if (!r.ok()) return fail_decode("corrupt group stamp: " + r.error());
  return stamp;
}

// A blank node gets a record too, holding a zero presence byte. That lets a reader tell a blank
// node, which is normal, from a missing record, which means the store is damaged.
Bytes node_record(const Node* node) {
  return write_exact([&](Writer& w) {
    w.u16(kNodeRecordVersion);
    w.u8(node ? 1 : 0);
    if (node) encode(w, *node);
  });
}

// The node at `index`, nullopt when it is blank.
Result<std::optional<Node>> read_node_record(const KeyStore& store, ByteView group_id, TreeSlot slot,
                                             NodeIndex index) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(node_record_key(group_id, slot, index)));
  if (!record) return fail_decode("corrupt group record: no tree node " + std::to_string(index));
  Reader r(*record);
  std::uint16_t version = r.u16();
  std::optional<Node> node;
  if (r.u8() == 1) {
    node.emplace();
    decode(r, *node);
  }
  // Later versions may append fields.
  if (r.ok() && version < 1) r.set_error("unknown node record version");
  if (!r.ok()) return fail_decode("corrupt tree node " + std::to_string(index) + ": " + r.error());
  return node;
}

// "mls/epoch/", the group id, the epoch as 8 bytes: one key per group and epoch.
Bytes epoch_record_key(ByteView group_id, std::uint64_t epoch) {
  constexpr std::string_view prefix = "mls/epoch/";
  Bytes key(prefix.size() + group_id.size() + 8);
  std::copy(prefix.begin(), prefix.end(), key.begin());
  std::copy(group_id.begin(), group_id.end(), key.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  for (std::size_t i = 0; i < 8; ++i) key[key.size() - 1 - i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  return key;
}

// The epoch is repeated inside the record, so that `read_epoch_record` can reject a record found
// under the wrong key.
Bytes epoch_record(std::uint64_t epoch, const SecretTree& tree) {
  return write_exact([&](Writer& w) {
    w.u16(kEpochRecordVersion);
    w.u64(epoch);
    tree.encode(w);
  });
}

Result<SecretTree> read_epoch_record(const KeyStore& store, ByteView group_id, std::uint64_t epoch) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(epoch_record_key(group_id, epoch)));
  if (!record) return fail_decode("corrupt group record: no secrets for epoch " + std::to_string(epoch));
  Reader r(*record);
  std::uint16_t version = r.u16();
  std::uint64_t stored = r.u64();
  SecretTree tree;
  tree.decode(r);
  // Later versions may append fields.
  if (r.ok() && (version < 1 || stored != epoch)) r.set_error("secrets of another epoch");
  if (!r.ok()) return fail_decode("corrupt secrets of epoch " + std::to_string(epoch) + ": " + r.error());
  return tree;
}

}  // namespace

// Past epochs in their stored order, then the current one. This list decides which epoch records a
// save writes and which it leaves to be erased.
std::vector<std::uint64_t> Group::kept_epochs() const {
  std::vector<std::uint64_t> out;
  for (const auto& p : past_) out.push_back(p.epoch);
  out.push_back(epoch());
  return out;
}

// The self-contained form, with trees and secret trees inline, which `deserialize` can read
// without a store. It contains the signature private key and the epoch secrets in the clear, so
// the caller has to protect the bytes and wipe them.
Bytes Group::serialize() const {
  return write_record(true);
}

// Writes version 1 when `with_secret_trees` is set and version 3 otherwise. `read_record` reads
// the fields back in exactly this order, and `stored_epoch` relies on the order up to the first
// context, so fields can be added only at the end and under a new version. The external pre-shared
// keys and `now` of the config are not written.
Bytes Group::write_record(bool with_secret_trees) const {
  const SecretTree none;
  auto write = [&](Writer& w) {
    w.u16(with_secret_trees ? kWholeGroupVersion : kNodeTreeVersion);
    w.u16(suite().id());
    w.u32(config_.padding_block);
    w.u32(config_.past_epochs);
    w.u32(config_.ratchet.out_of_order_tolerance);
    w.u32(config_.ratchet.maximum_forward_distance);
    // One bit per setting: encrypted handshakes together with the tree extension give 1 + 4 = 5.
    w.u8(static_cast<std::uint8_t>((config_.encrypt_handshake ? 1 : 0) |
                                   (config_.require_encrypted_handshake ? 2 : 0) |
                                   (config_.ratchet_tree_extension ? 4 : 0)));
    w.opaque(signer_.private_key);
    w.opaque(signer_.public_key);
    // Version 1 writes the tree inline, version 3 its width (the nodes are records of their own).
    auto write_epoch = [&](Writer& out, const EpochState& e, const SecretTree& secret_tree) {
      encode(out, e.context);
      out.opaque(e.interim_transcript_hash);
      if (with_secret_trees)
        encode(out, e.tree);
      else
        out.u32(e.tree.written_width());
      e.own.encode(out);
      for (const SecretBytes* sec :
           {&e.secrets.sender_data_secret, &e.secrets.exporter_secret, &e.secrets.membership_key,
            &e.secrets.confirmation_key, &e.secrets.init_secret, &e.secrets.epoch_authenticator})
        out.opaque(*sec);
      secret_tree.encode(out);
    };
    write_epoch(w, current_, with_secret_trees ? current_.secret_tree : none);
    w.vector([&](Writer& out) {
      for (const auto& p : past_) {
        out.u64(p.epoch);
        out.opaque(p.context);
        out.opaque(p.sender_data_secret);
        (with_secret_trees ? p.secret_tree : none).encode(out);
        out.vector([&](Writer& keys) {
          for (const auto& k : p.signature_keys) keys.opaque(k);
        });
      }
    });
    w.vector([&](Writer& out) {
      for (const auto& p : proposals_) {
        out.opaque(p.ref);
        out.u32(p.sender);
        encode(out, p.proposal);
      }
    });
    w.vector([&](Writer& out) {
      for (const auto& [pub, priv] : update_keys_) {
        out.opaque(pub);
        out.opaque(priv);
      }
    });
    // A pending epoch has no messages yet: its secret tree stays with it.
    w.u8(pending_ ? 1 : 0);
    if (pending_) write_epoch(w, pending_->next, pending_->next.secret_tree);
    w.u8(active_ ? 1 : 0);
    // Comes last, after the active flag, because it exists only in version 3; the layout before it
    // stays the same in both versions.
    if (pending_ && !with_secret_trees)
      w.vector([&](Writer& out) {
        for (NodeIndex i : pending_overrides()) out.u32(i);
      });
  };
  return write_exact(write);
}

// Accepts only the self-contained version 1. Later versions hold empty secret trees, so a group
// built from such a record alone could not decrypt or send.
Result<Group> Group::deserialize(ByteView record) {
  Group g;
  std::uint16_t version = 0;
  MLS_TRY_ASSIGN(version, g.read_record(record));
  if (version >= kSplitGroupVersion)
    return fail_state("group record keeps its secrets in the key store: load it from there");
  return g;
}

// Fills this group from a record of any known version and returns the version, which tells the
// caller what must still be fetched: secret trees from version 2 on, tree nodes from version 3 on.
// On failure the group is left half filled and must be dropped.
Result<std::uint16_t> Group::read_record(ByteView record) {
  Reader r(record);
  Group& g = *this;
  std::uint16_t version = r.u16();
  if (r.ok() && version < 1) return fail_decode("unknown group record version");
  std::uint16_t suite_id = r.u16();
  if (!r.ok()) return fail_decode("corrupt group record: " + r.error());
  CipherSuite s;
  MLS_TRY_ASSIGN(s, CipherSuite::create(suite_id));
  g.suite_ = std::make_shared<CipherSuite>(s);
  g.config_.padding_block = r.u32();
  g.config_.past_epochs = r.u32();
  g.config_.ratchet.out_of_order_tolerance = r.u32();
  g.config_.ratchet.maximum_forward_distance = r.u32();
  std::uint8_t flags = r.u8();
  g.config_.encrypt_handshake = flags & 1;
  g.config_.require_encrypted_handshake = flags & 2;
  g.config_.ratchet_tree_extension = flags & 4;
  g.signer_.private_key = r.opaque_secret();
  g.signer_.public_key = r.opaque();
  // In version 3 the tree is its width; its nodes are read by `load_tree_nodes`.
  auto read_epoch = [&](Reader& in, EpochState& e) -> std::uint32_t {
    decode(in, e.context);
    e.interim_transcript_hash = in.opaque();
    std::uint32_t width = 0;
    if (version >= kNodeTreeVersion)
      width = in.u32();
    else
      decode(in, e.tree);
    e.own.decode(in);
    for (SecretBytes* sec :
         {&e.secrets.sender_data_secret, &e.secrets.exporter_secret, &e.secrets.membership_key,
          &e.secrets.confirmation_key, &e.secrets.init_secret, &e.secrets.epoch_authenticator})
      *sec = in.opaque_secret();
    e.secret_tree.decode(in);
    return width;
  };
  g.stored_tree_ = {};
  // Stays 0 for versions 1 and 2, whose trees are inline. The next save then finds no node stored
  // and writes a record for each one.
  g.stored_tree_.width = read_epoch(r, g.current_);
  read_vector(r, [&](Reader& in) {
    PastEpoch p;
    p.epoch = in.u64();
    p.context = in.opaque();
    p.sender_data_secret = in.opaque_secret();
    p.secret_tree.decode(in);
    read_vector(in, [&](Reader& keys) { p.signature_keys.push_back(keys.opaque()); });
    g.past_.push_back(std::move(p));
  });
  read_vector(r, [&](Reader& in) {
    CachedProposal p;
    p.ref = in.opaque();
    p.sender = in.u32();
    decode(in, p.proposal);
    g.proposals_.push_back(std::move(p));
  });
  read_vector(r, [&](Reader& in) {
    Bytes pub = in.opaque();
    g.update_keys_[pub] = in.opaque_secret();
  });
  std::optional<PendingLayout> pending_layout;
  if (r.u8() == 1) {
    Pending p;
    // The width is read along with the pending epoch, but the list of differing nodes only follows
    // after the active flag, so the layout is completed further down. Below version 3 it is
    // discarded, the pending tree having been read inline.
    pending_layout = PendingLayout{read_epoch(r, p.next), {}};
    g.pending_ = std::move(p);
  }
  g.active_ = r.u8() == 1;
  if (version >= kNodeTreeVersion) {
    if (pending_layout) read_vector(r, [&](Reader& in) { pending_layout->overrides.push_back(in.u32()); });
    g.pending_layout_ = std::move(pending_layout);
    // The own leaf is checked once the nodes are in.
  } else if (r.ok() && g.active_ && !g.current_.tree.leaf(g.current_.own.own_leaf)) {
    r.set_error("own leaf is blank");
  }
  // Later record versions may append fields; this version reads what it knows.
  if (!r.ok()) return fail_decode("corrupt group record: " + r.error());
  return version;
}

// Gives the store and this copy the same new stamp, which makes every other loaded copy of the
// group fail its next `check_stored_stamp`.
Result<void> Group::new_stamp() {
  // Distinct for every change of every copy: counted up from a random start drawn once, so a
  // message costs no draw from the system.
  static std::atomic<std::uint64_t> next = [] {
    std::uint64_t start = 0;
    // Folds the 8 random bytes into one number, the first byte ending up highest.
    for (auto b : crypto::random_bytes(8)) start = (start << 8) | b;
    return start;
  }();
  std::uint64_t stamp = next.fetch_add(1, std::memory_order_relaxed);
  // Zero stands for "no stamp", so it is skipped when the counter wraps: after the largest 64-bit
  // value the first draw gives 0 and this second one gives 1.
  if (stamp == 0) stamp = next.fetch_add(1, std::memory_order_relaxed);
  stamp_ = stamp;
  return store_->put(stamp_record_key(group_id()), write_exact([&](Writer& w) { w.u64(stamp); }));
}

Result<void> Group::check_stored_stamp() const {
  // Another copy of the group wrote since this one was loaded: writing now would put an older
  // state over a newer one.
  std::uint64_t stored_stamp = 0;
  MLS_TRY_ASSIGN(stored_stamp, read_stamp(*store_, group_id()));
  if (stored_stamp != stamp_) return fail_state("the group changed since it was loaded");
  return {};
}

// Writes everything that changed; without a store it does nothing and succeeds. Changes to
// membership, proposals, update keys or a pending commit need this, while a message that only
// advances a ratchet can use `save_secrets`.
Result<void> Group::save() {
  if (!store_) return {};
  MLS_CHECK(check_stored_stamp());
  // The epochs' secrets first, so that the group record never names secrets not yet stored.
  std::vector<std::uint64_t> kept = kept_epochs();
  for (std::uint64_t e : kept) MLS_CHECK(write_secrets(e));
  // The nodes, likewise, before the record that gives the trees' widths.
  MLS_CHECK(save_tree_nodes());
  MLS_CHECK(new_stamp());
  Bytes record = write_record(false);
  auto stored = store_->put(group_record_key(group_id()), record);
  // Wiped before the result is looked at, so that the serialized secrets are cleared from memory
  // on a failed write as well.
  crypto::wipe(record.data(), record.size());
  MLS_CHECK(stored);
  // Epochs that dropped out are erased only now, when the stored group record no longer refers to
  // them.
  for (std::uint64_t e : stored_epochs_)
    if (std::find(kept.begin(), kept.end(), e) == kept.end())
      MLS_CHECK(store_->erase(epoch_record_key(group_id(), e)));
  stored_epochs_ = std::move(kept);
  whole_record_ = false;
  return {};
}

// The cheap path after a message: one epoch record and the stamp, with the group record left
// alone.
Result<void> Group::save_secrets(std::uint64_t e) {
  if (!store_) return {};
  // `load` ignores epoch records while the group record is version 1, so writing only the ratchets
  // would lose them at the next load and bring used message keys back.
  if (whole_record_) return save();  // the stored record still holds every secret tree
  MLS_CHECK(check_stored_stamp());
  MLS_CHECK(write_secrets(e));
  return new_stamp();
}

// An epoch that is no longer kept has nothing to write, and this counts as success.
Result<void> Group::write_secrets(std::uint64_t e) {
  const SecretTree* tree = nullptr;
  if (e == epoch()) tree = &current_.secret_tree;
  for (const auto& p : past_)
    if (p.epoch == e) tree = &p.secret_tree;
  if (!tree) return {};
  Bytes record = epoch_record(e, *tree);
  auto stored = store_->put(epoch_record_key(group_id(), e), record);
  crypto::wipe(record.data(), record.size());
  return stored;
}

// Attaches the group to a store and writes it there in full. The store's present stamp is adopted
// first; otherwise the check at the start of `save` would refuse a store that already has a stamp
// for this group id.
Result<void> Group::bind(KeyStore& store) {
  store_ = &store;
  // Another store holds none of the nodes written so far.
  stored_tree_ = {};
  stored_pending_.clear();
  MLS_TRY_ASSIGN(stamp_, read_stamp(store, group_id()));
  return save();
}

// Returns an empty optional when the store has no such group, and an error when a record exists
// but it or one of its parts cannot be read.
Result<std::optional<Group>> Group::load(KeyStore& store, ByteView group_id) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(group_record_key(group_id)));
  if (!record) return std::optional<Group>{};
  Group g;
  std::uint16_t version = 0;
  MLS_TRY_ASSIGN(version, g.read_record(*record));
  // Has to be set before `load_tree_nodes`, which reads through it.
  g.store_ = &store;
  if (version >= kSplitGroupVersion) {
    MLS_TRY_ASSIGN(g.current_.secret_tree, read_epoch_record(store, group_id, g.epoch()));
    for (auto& p : g.past_) MLS_TRY_ASSIGN(p.secret_tree, read_epoch_record(store, group_id, p.epoch));
    g.stored_epochs_ = g.kept_epochs();
  }
  if (version >= kNodeTreeVersion) MLS_CHECK(g.load_tree_nodes());
  MLS_TRY_ASSIGN(g.stamp_, read_stamp(store, group_id));
  // A version 1 record is rewritten in the split form by the next change.
  g.whole_record_ = version < kSplitGroupVersion;
  return std::optional<Group>{std::move(g)};
}

// Erases the group's records without needing a loadable group; a group that is not in the store
// counts as success.
Result<void> Group::forget(KeyStore& store, ByteView group_id) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(group_record_key(group_id)));
  if (!record) return {};
  // A group record that no longer reads cannot name its epochs; it is erased all the same.
  Group g;
  if (auto version = g.read_record(*record); version && *version >= kSplitGroupVersion) {
    for (std::uint64_t e : g.kept_epochs()) MLS_CHECK(store.erase(epoch_record_key(group_id, e)));
    // A pending tree's records exist only for scattered indices, so they can be found only through
    // the list in the group record, unlike the current tree's unbroken run below.
    if (g.pending_layout_)
      for (NodeIndex i : g.pending_layout_->overrides)
        MLS_CHECK(store.erase(node_record_key(group_id, kPendingTree, i)));
  }
  // The current tree's nodes are the records from index 0 on (a save writes one for each index
  // below the width and none beyond): taken while there are any, so the work is what the store
  // holds, whatever width the record gives.
  for (NodeIndex i = 0; i < std::numeric_limits<NodeIndex>::max(); ++i) {
    const Bytes key = node_record_key(group_id, kCurrentTree, i);
    std::optional<SecretBytes> node;
    MLS_TRY_ASSIGN(node, store.get(key));
    if (!node) break;
    MLS_CHECK(store.erase(key));
  }
  MLS_CHECK(store.erase(stamp_record_key(group_id)));
  return store.erase(group_record_key(group_id));
}

Result<std::uint64_t> Group::stored_stamp(const KeyStore& store, ByteView group_id) {
  return read_stamp(store, group_id);
}

// Reads just the epoch, without decoding trees or fetching other records. The fields skipped are
// the suite, four numeric settings, the flag byte and the two signature keys, and must stay in
// step with the start of `write_record`.
Result<std::optional<std::uint64_t>> Group::stored_epoch(const KeyStore& store, ByteView group_id) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(group_record_key(group_id)));
  if (!record) return std::optional<std::uint64_t>{};
  // Every version begins alike: its version and suite, the settings, the signer, the context.
  Reader r(*record);
  const std::uint16_t version = r.u16();
  r.u16();
  for (int i = 0; i < 4; ++i) r.u32();
  r.u8();
  r.opaque_secret();
  r.opaque();
  GroupContext context;
  decode(r, context);
  if (r.ok() && version < 1) r.set_error("unknown group record version");
  if (!r.ok()) return fail_decode("corrupt group record: " + r.error());
  return std::optional<std::uint64_t>{context.epoch};
}

// Compares node pointers and not contents, which works because trees share the nodes they have in
// common; a blank node is a null pointer. If the current tree is 5 nodes wide and the pending one
// adds a leaf at node 6, then 6 is listed, while a still blank node 5 is not. A node that the
// commit blanked is listed, since null differs from the old pointer.
std::vector<NodeIndex> Group::pending_overrides() const {
  std::vector<NodeIndex> out;
  if (!pending_) return out;
  const auto& now = current_.tree.shared_nodes();
  const auto& next = pending_->next.tree.shared_nodes();
  const std::uint32_t width = pending_->next.tree.written_width();
  for (NodeIndex i = 0; i < width; ++i) {
    const Node* base = i < now.size() ? now[i].get() : nullptr;
    if (next[i].get() != base) out.push_back(i);
  }
  return out;
}

// Writes only the nodes whose pointer differs from the one last stored. Keeping shared pointers in
// `stored_tree_` and `stored_pending_` holds the old nodes in memory, so a new node cannot turn up
// at an old one's address and be mistaken for it.
Result<void> Group::save_tree_nodes() {
  // The current tree: a record for each index below its written width, none beyond.
  const auto& nodes = current_.tree.shared_nodes();
  const std::uint32_t width = current_.tree.written_width();
  const StoredTree& had = stored_tree_;
  // Runs to the larger of the two widths. Shrinking from 7 to 5 compares nodes 0 to 4 and erases 5
  // and 6; growing from 3 to 5 writes 3 and 4 even if they are blank, since a load expects a
  // record for each index below the width.
  for (NodeIndex i = 0; i < std::max(width, had.width); ++i) {
    const Node* now = i < width ? nodes[i].get() : nullptr;
    const bool stored = i < had.width;
    if (i >= width) {
      MLS_CHECK(store_->erase(node_record_key(group_id(), kCurrentTree, i)));
    } else if (!stored || had.nodes[i].get() != now) {
      MLS_CHECK(store_->put(node_record_key(group_id(), kCurrentTree, i), node_record(now)));
    }
  }
  // `had` refers to this same object, so it may be overwritten only after the loop above has
  // finished.
  stored_tree_.nodes.assign(nodes.begin(), nodes.begin() + width);
  stored_tree_.width = width;
  // A pending commit's tree: the nodes where it differs from the current one.
  std::map<NodeIndex, std::shared_ptr<const Node>> overrides;
  if (pending_) {
    const auto& next = pending_->next.tree.shared_nodes();
    for (NodeIndex i : pending_overrides()) overrides.emplace(i, next[i]);
  }
  for (const auto& [i, node] : overrides) {
    auto had_node = stored_pending_.find(i);
    if (had_node == stored_pending_.end() || had_node->second != node)
      MLS_CHECK(store_->put(node_record_key(group_id(), kPendingTree, i), node_record(node.get())));
  }
  // When the pending commit is gone, `overrides` is empty and this removes every node that was
  // stored for it.
  for (const auto& [i, node] : stored_pending_)
    if (!overrides.contains(i)) MLS_CHECK(store_->erase(node_record_key(group_id(), kPendingTree, i)));
  stored_pending_ = std::move(overrides);
  return {};
}

// Second half of reading a version 3 record: needs `store_`, the widths and the pending layout
// from `read_record`. It also fills `stored_tree_` and `stored_pending_` with the nodes just read,
// so the next save finds unchanged nodes already stored and writes only real differences.
Result<void> Group::load_tree_nodes() {
  // Grown as the records are read, never made to the width first: a width the records do not
  // back ends at the first missing node, having held no more than the store holds.
  RatchetTreeNodes nodes;
  for (NodeIndex i = 0; i < stored_tree_.width; ++i) {
    std::optional<Node> node;
    MLS_TRY_ASSIGN(node, read_node_record(*store_, group_id(), kCurrentTree, i));
    nodes.push_back(std::move(node));
  }
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) return fail_decode("corrupt group record: " + tree.error().text);
  current_.tree = std::move(*tree);
  if (active_ && !current_.tree.leaf(current_.own.own_leaf))
    return fail_decode("corrupt group record: own leaf is blank");
  const auto& shared = current_.tree.shared_nodes();
  stored_tree_.nodes.assign(shared.begin(), shared.begin() + stored_tree_.width);
  if (pending_layout_) {
    // A pending tree reaches past the current one only with nodes of its own, so its width is
    // bounded by the nodes the record names.
    std::size_t reach = current_.tree.shared_nodes().size();
    // An index i needs a width of at least i + 1. With 7 current nodes and a pending node 8, the
    // reach is 9: a recorded width of 9 is accepted and 10 is refused.
    for (NodeIndex i : pending_layout_->overrides) reach = std::max<std::size_t>(reach, std::size_t{i} + 1);
    if (pending_layout_->width > reach)
      return fail_decode("corrupt group record: pending tree wider than its nodes");
    // The pending tree shares the current one's other nodes, as it did when it was made.
    std::vector<std::pair<NodeIndex, std::optional<Node>>> changes;
    for (NodeIndex i : pending_layout_->overrides) {
      std::optional<Node> node;
      MLS_TRY_ASSIGN(node, read_node_record(*store_, group_id(), kPendingTree, i));
      changes.emplace_back(i, std::move(node));
    }
    // Must come after the current tree is in place, since the unchanged nodes are taken from it.
    // Building the pending tree separately would give it different pointers, and
    // `pending_overrides` would then list every filled node.
    auto next = RatchetTree::derived(current_.tree, pending_layout_->width, std::move(changes));
    if (!next) return fail_decode("corrupt group record: " + next.error().text);
    pending_->next.tree = std::move(*next);
    for (NodeIndex i : pending_layout_->overrides)
      stored_pending_.emplace(i, pending_->next.tree.shared_nodes()[i]);
  }
  pending_layout_.reset();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Members and exporter

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (LeafIndex i = 0; i < current_.tree.leaf_count(); ++i)
    if (const LeafNode* l = current_.tree.leaf(i)) out.push_back({i, l->credential, l->signature_key});
  return out;
}

// Draws on the current epoch's exporter secret, so the same label and context give another value
// once the epoch changes.
Result<SecretBytes> Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  if (!active_) return fail_state("the group is inactive");
  return mls_exporter(suite(), current_.secrets.exporter_secret, label, context, length);
}

// ---------------------------------------------------------------------------------------------
// Sending

ByteView Group::signing_key() const {
  if (signing_key_.empty()) signing_key_ = suite().expand_signature_key(signer_.private_key);
  return signing_key_;
}

// Ties the body to this group, epoch and sender leaf. Nothing is signed yet; `sign` covers these
// fields together with the group context.
FramedContent Group::framed(std::variant<Bytes, Proposal, Commit> body, ByteView authenticated_data) const {
  FramedContent c;
  c.group_id = group_id();
  c.epoch = epoch();
  c.sender = {SenderType::Member, own_leaf()};
  c.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  c.content = std::move(body);
  return c;
}

// The wire format is settled here and not in `seal`, because the signature covers it. Application
// data always goes out encrypted; proposals and commits do so only when `encrypt_handshake` is
// set.
AuthenticatedContent Group::sign(FramedContent content) const {
  bool is_private = content.content_type() == ContentType::Application || config_.encrypt_handshake;
  WireFormat wf = is_private ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  AuthenticatedContent ac{wf, std::move(content), {}};
  ac.auth.signature = sign_framed_content(suite(), signing_key(), wf, ac.content, context_bytes());
  return ac;
}

// Sealing a private message uses up a key of the current secret tree, so the epoch's secrets must
// be saved before the message is handed out. A public message is only authenticated with the
// membership key and leaves the secret tree as it was.
Result<MlsMessage> Group::seal(const AuthenticatedContent& ac) {
  MlsMessage msg;
  if (ac.wire_format == WireFormat::PrivateMessage) {
    PrivateMessage pm;
    MLS_TRY_ASSIGN(pm, encrypt_private(suite(), current_.secret_tree, current_.secrets.sender_data_secret, ac,
                                       config_.padding_block));
    msg.body = std::move(pm);
  } else {
    msg.body = to_public_message(suite(), ac, current_.secrets.membership_key, context_bytes());
  }
  return msg;
}

// Returns the signed content beside the sealed message because a proposal's reference is computed
// from the content, which cannot be read back from the encrypted form.
Result<Group::Protected> Group::protect(FramedContent content) {
  Protected out;
  out.content = sign(std::move(content));
  MLS_TRY_ASSIGN(out.message, seal(out.content));
  return out;
}

Result<MlsMessage> Group::encrypt(ByteView plaintext, ByteView authenticated_data) {
  if (!active_) return fail_state("the group is inactive");
  Protected p;
  MLS_TRY_ASSIGN(p, protect(framed(Bytes(plaintext.begin(), plaintext.end()), authenticated_data)));
  // Saved before the message is returned: if the store fails, the caller gets an error and no
  // message. Otherwise a group reloaded from the older state would encrypt another message under
  // the same key.
  MLS_CHECK(save_secrets(epoch()));
  return std::move(p.message);
}

// Hashes the whole authenticated content, signature and wire format included, so members who
// received the same proposal arrive at the same reference and a commit can name it.
Result<Bytes> Group::proposal_ref(const AuthenticatedContent& ac) const {
  return suite().ref_hash("MLS 1.0 Proposal Reference", mls::serialize(ac));
}

// Seals the proposal for the group and also caches it under its reference with this member as
// sender. It is refused while a commit is pending, since that commit is already fixed and would
// not include it.
Result<MlsMessage> Group::send_proposal(Proposal proposal) {
  if (!active_) return fail_state("the group is inactive");
  if (pending_) return fail_state("a commit is pending");
  Protected p;
  // Passes a copy, as the proposal itself is moved into the cache below.
  MLS_TRY_ASSIGN(p, protect(framed(proposal)));
  Bytes ref;
  MLS_TRY_ASSIGN(ref, proposal_ref(p.content));
  proposals_.push_back({std::move(ref), own_leaf(), std::move(proposal)});
  // A full save is needed: the proposal cache is part of the group record, and it also stores the
  // ratchet that an encrypted proposal advanced.
  MLS_CHECK(save());
  return std::move(p.message);
}

// Checks the key package before anything is signed, using the configured `now` as the time.
Result<MlsMessage> Group::propose_add(const KeyPackage& key_package) {
  MLS_CHECK(validate_key_package(suite(), key_package, config_.now));
  return send_proposal(Proposal{Add{key_package}});
}

// Refuses the own leaf and blank leaves; a leaf index past the members is meant to fail the same
// lookup.
Result<MlsMessage> Group::propose_remove(LeafIndex leaf) {
  if (leaf == own_leaf() || !current_.tree.leaf(leaf))
    return fail_invalid("no member to remove at this leaf");
  return send_proposal(Proposal{Remove{leaf}});
}

// Proposes a fresh encryption key for the own leaf, keeping its credential and signature key. The
// leaf in the tree stays unchanged for now, so the old private key remains in use.
Result<MlsMessage> Group::propose_update() {
  const LeafNode* current = current_.tree.leaf(own_leaf());
  if (!current) return fail_state("the group is inactive");
  HpkeKeyPair kp;
  MLS_TRY_ASSIGN(kp, suite().hpke().generate_key_pair());
  LeafNode leaf = *current;
  leaf.encryption_key = kp.public_key;
  leaf.leaf_node_source = LeafNodeSource::Update;
  // Parent hash and lifetime belong to leaves from commits and key packages, not to an Update, so
  // both are cleared. The signature comes last because it covers these fields, along with the
  // group id and leaf index.
  leaf.parent_hash.clear();
  leaf.lifetime = {};
  leaf.signature = sign_leaf_node(suite(), signing_key(), leaf, group_id(), own_leaf());
  // Filed under its public key before sending, so that the save inside `send_proposal` stores it
  // too. Without it, this member could not use the new leaf after a restart once another member
  // commits the update.
  update_keys_[kp.public_key] = std::move(kp.private_key);
  return send_proposal(Proposal{Update{std::move(leaf)}});
}

}  // namespace mls
