/*
 * Plain value types that nest from credentials and tree nodes up to MlsMessage, the outermost
 * frame, with the declarations that turn them into bytes and back. A handshake or application
 * message starts as FramedContent, gains a signature in AuthenticatedContent, and travels as a
 * PublicMessage or PrivateMessage. Proposal, FramedContent and MlsMessage store no separate type
 * number: it is computed from the position of the held variant alternative, so enums and variants
 * must keep the same order. The structs themselves validate nothing.
 */
#pragma once
// The MLS structures and their wire forms. Every struct has `encode(Writer&, const T&)` and
// `decode(Reader&, T&)`; `serialize` and `deserialize` wrap them for whole byte strings.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/codec.hpp"
#include "mls/hpke.hpp"

namespace mls {

inline constexpr std::uint16_t kMls10 = 1;

enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };

enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };

enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

inline constexpr std::uint16_t kCredentialBasic = 1;
inline constexpr std::uint16_t kCredentialX509 = 2;

inline constexpr std::uint16_t kExtApplicationId = 1;
inline constexpr std::uint16_t kExtRatchetTree = 2;
inline constexpr std::uint16_t kExtRequiredCapabilities = 3;
inline constexpr std::uint16_t kExtExternalPub = 4;
inline constexpr std::uint16_t kExtExternalSenders = 5;

enum class ProposalType : std::uint16_t {
  Add = 1,
  Update = 2,
  Remove = 3,
  PreSharedKey = 4,
  ReInit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};

struct Credential {
  std::uint16_t credential_type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

struct Extension {
  std::uint16_t extension_type = 0;
  Bytes extension_data;
  bool operator==(const Extension&) const = default;
};

// The source decides which conditional field counts: lifetime for KeyPackage, parent_hash for
// Commit, neither for Update. Equality still compares both, so a leftover value in the unused one
// makes two otherwise equal leaves differ.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;  // key_package
  Bytes parent_hash;  // commit
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

struct KeyPackage {
  std::uint16_t version = kMls10;
  std::uint16_t cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indices, not node indices, of members below this node that do not hold its private key.
  // Anything encrypted to the node must also be encrypted to each of them.
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

// There is no blank state here: a blank node is nullopt in RatchetTreeNodes and a null pointer in
// RatchetTree. A default-constructed Node holds an empty leaf.
struct Node {
  std::variant<LeafNode, ParentNode> value;
  bool operator==(const Node&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the copath child, in resolution order,
  // leaving out leaves added by the same commit. A resolution of three nodes with one new leaf
  // gives two ciphertexts.
  std::vector<HpkeCiphertext> encrypted_path_secret;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
};

enum class PskType : std::uint8_t { External = 1, Resumption = 2 };

struct PreSharedKeyId {
  PskType psktype = PskType::External;
  Bytes psk_id;                 // external
  std::uint8_t usage = 0;       // resumption
  Bytes psk_group_id;           // resumption
  std::uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
};

struct Add {
  KeyPackage key_package;
};
struct Update {
  LeafNode leaf_node;
};
struct Remove {
  // A leaf index, not a position in the node array: leaf 3 sits at node 6.
  std::uint32_t removed = 0;
};
struct PreSharedKey {
  PreSharedKeyId psk;
};
struct ReInit {
  Bytes group_id;
  std::uint16_t version = kMls10;
  std::uint16_t cipher_suite = 0;
  std::vector<Extension> extensions;
};
struct ExternalInit {
  Bytes kem_output;
};
struct GroupContextExtensions {
  std::vector<Extension> extensions;
};

struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> value;
  // Relies on the alternatives standing in ProposalType order from 1: Remove has index 2 and gives
  // 3. A new alternative anywhere but at the end shifts the numbers of those after it.
  ProposalType type() const { return static_cast<ProposalType>(value.index() + 1); }
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // by value, or by reference
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
};

struct Sender {
  SenderType sender_type = SenderType::Member;
  // Has no meaning for the two new-member sender types, which have no leaf yet.
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal, commit
  // Application data has index 0 and gives 1, so a default-constructed FramedContent counts as an
  // application message.
  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
};

struct AuthenticatedContent {
  // The signature and the confirmed transcript hash both cover this value, so it must be set
  // before signing. Content signed for one format cannot be sent in the other without signing
  // again.
  WireFormat wire_format = WireFormat::PublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  // Opened before the ciphertext, because it names the sender's leaf and generation, which select
  // the ratchet key.
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

// Its serialized bytes feed the key schedule, so members differing in one field, or just in the
// order of extensions, derive different epoch secrets.
struct GroupContext {
  std::uint16_t version = kMls10;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  // Leaf index of the signer; a joiner needs the ratchet tree to find the public key that checks
  // the signature.
  std::uint32_t signer = 0;
  Bytes signature;
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  // Absent when the commit had no update path.
  std::optional<SecretBytes> path_secret;
  // Order matters, since the secrets are combined in sequence.
  std::vector<PreSharedKeyId> psks;
};

struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
};

// The GroupInfo is encrypted once for all joiners. Each finds its own entry by key package
// reference, opens it with its init key, and derives the GroupInfo key from the joiner secret
// inside.
struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};

struct MlsMessage {
  std::uint16_t version = kMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  // The body order must follow WireFormat: PrivateMessage has index 1 and gives 2.
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
};

// A ratchet tree as carried in the ratchet_tree extension: optional<Node> ratchet_tree<V>.
using RatchetTreeNodes = std::vector<std::optional<Node>>;

// Both declarations carry their semicolons, so uses take none. FramedContentAuthData is not listed
// because its form needs the content type; encode_auth and decode_auth take that as an argument.
#define MLS_CODEC(T)                  \
  void encode(Writer& w, const T& v); \
  void decode(Reader& r, T& v);
MLS_CODEC(Credential)
MLS_CODEC(Capabilities)
MLS_CODEC(Lifetime)
MLS_CODEC(Extension)
MLS_CODEC(LeafNode)
MLS_CODEC(KeyPackage)
MLS_CODEC(ParentNode)
MLS_CODEC(Node)
MLS_CODEC(UpdatePathNode)
MLS_CODEC(UpdatePath)
MLS_CODEC(PreSharedKeyId)
MLS_CODEC(Proposal)
MLS_CODEC(ProposalOrRef)
MLS_CODEC(Commit)
MLS_CODEC(Sender)
MLS_CODEC(FramedContent)
MLS_CODEC(AuthenticatedContent)
MLS_CODEC(PublicMessage)
MLS_CODEC(PrivateMessage)
MLS_CODEC(GroupContext)
MLS_CODEC(GroupInfo)
MLS_CODEC(GroupSecrets)
MLS_CODEC(EncryptedGroupSecrets)
MLS_CODEC(Welcome)
MLS_CODEC(MlsMessage)
MLS_CODEC(RatchetTreeNodes)
MLS_CODEC(HpkeCiphertext)
MLS_CODEC(Add)
MLS_CODEC(Update)
MLS_CODEC(Remove)
MLS_CODEC(PreSharedKey)
MLS_CODEC(ReInit)
MLS_CODEC(ExternalInit)
MLS_CODEC(GroupContextExtensions)
#undef MLS_CODEC

// The content of FramedContent and PrivateMessageContent: application data, proposal or commit
// as `type` (1, 2, 3) says.
void encode_content_body(Writer& w, const std::variant<Bytes, Proposal, Commit>& content);
// The body does not say what it is, so the caller supplies the type; for a PrivateMessage it
// stands outside the ciphertext.
void decode_content_body(Reader& r, std::uint8_t type, std::variant<Bytes, Proposal, Commit>& content);

// The auth data depends on the content type.
void encode_auth(Writer& w, const FramedContentAuthData& a, ContentType type);
void decode_auth(Reader& r, FramedContentAuthData& a, ContentType type);
// The parts of a leaf node its signature covers, with group id and leaf index for update and commit.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);
Bytes key_package_tbs(const KeyPackage& kp);
Bytes group_info_tbs(const GroupInfo& gi);
void encode_group_info_body(Writer& w, const GroupInfo& gi);

template <class T>
Bytes serialize(const T& v) {
  // The encode overload is found through the argument's namespace at instantiation, so types
  // declared in later headers, such as RatchetTree, work too.
  return write_exact([&](Writer& w) { encode(w, v); });
}

// T cannot be deduced from the arguments, so callers must name it.
template <class T>
[[nodiscard]] Result<T> deserialize(ByteView data, const char* what) {
  return decode_all<T>(data, what, [](Reader& r, T& v) { decode(r, v); });
}

}  // namespace mls
