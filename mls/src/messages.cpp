/*
 * Converts protocol messages and their parts to and from bytes, building larger types out of the
 * encode and decode overloads of smaller ones. Plain fields carry no names on the wire, so a
 * decode must read them in the order its encode wrote them. Where the form varies, a type number
 * or marker comes first and decides what follows. Failures are recorded in the Reader, not
 * returned, so a caller must check it before using a decoded value. The functions ending in tbs
 * share body encoders with the wire form, which keeps signed and sent bytes in step.
 */
#include "mls/messages.hpp"

namespace mls {

namespace {

// Decodes a T into the variant of v (Proposal::value or MlsMessage::body).
template <class T, class V>
void decode_into(Reader& r, V& v) {
  T item{};
  decode(r, item);
  // Chosen at compile time by which member V has; the other branch is discarded, so it need not be
  // valid for that type.
  if constexpr (requires { v.value; }) {
    v.value = std::move(item);
  } else {
    v.body = std::move(item);
  }
}

template <class T>
void encode_list(Writer& w, const std::vector<T>& items) {
  // Writes no element count; the framing of the list is left to w.vector.
  w.vector([&](Writer& in) {
    for (const auto& item : items) encode(in, item);
  });
}

template <class T>
void decode_list(Reader& r, std::vector<T>& items) {
  // Drops old elements, so decoding into a used object replaces its list instead of extending it.
  items.clear();
  read_vector(r, [&](Reader& in) {
    // A fresh item for each round keeps fields that one element sets and the next omits from
    // carrying over.
    T item{};
    decode(in, item);
    items.push_back(std::move(item));
  });
}

void encode_u16s(Writer& w, const std::vector<std::uint16_t>& v) {
  w.vector([&](Writer& in) {
    for (auto x : v) in.u16(x);
  });
}
void decode_u16s(Reader& r, std::vector<std::uint16_t>& v) {
  v.clear();
  read_vector(r, [&](Reader& in) { v.push_back(in.u16()); });
}

}  // namespace

void encode(Writer& w, const HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}
void decode(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void encode(Writer& w, const Credential& v) {
  w.u16(v.credential_type);
  // The type decides the body: one opaque identity for basic, a list of opaque certificates for
  // X.509.
  if (v.credential_type == kCredentialBasic) {
    w.opaque(v.identity);
  } else if (v.credential_type == kCredentialX509) {
    w.vector([&](Writer& in) {
      for (const auto& c : v.certificates) in.opaque(c);
    });
  }
}
void decode(Reader& r, Credential& v) {
  v.credential_type = r.u16();
  if (v.credential_type == kCredentialBasic) {
    v.identity = r.opaque();
  } else if (v.credential_type == kCredentialX509) {
    read_vector(r, [&](Reader& in) { v.certificates.push_back(in.opaque()); });
  } else {
    // The body of an unknown type has no known layout, so the fields behind it could not be
    // located.
    r.set_error("unknown credential type");
  }
}

void encode(Writer& w, const Capabilities& v) {
  encode_u16s(w, v.versions);
  encode_u16s(w, v.cipher_suites);
  encode_u16s(w, v.extensions);
  encode_u16s(w, v.proposals);
  encode_u16s(w, v.credentials);
}
void decode(Reader& r, Capabilities& v) {
  decode_u16s(r, v.versions);
  decode_u16s(r, v.cipher_suites);
  decode_u16s(r, v.extensions);
  decode_u16s(r, v.proposals);
  decode_u16s(r, v.credentials);
}

void encode(Writer& w, const Lifetime& v) {
  w.u64(v.not_before);
  w.u64(v.not_after);
}
void decode(Reader& r, Lifetime& v) {
  v.not_before = r.u64();
  v.not_after = r.u64();
}

void encode(Writer& w, const Extension& v) {
  w.u16(v.extension_type);
  w.opaque(v.extension_data);
}
void decode(Reader& r, Extension& v) {
  v.extension_type = r.u16();
  v.extension_data = r.opaque();
}

namespace {

// Writes the leaf up to but not including its signature. The wire form and leaf_node_tbs both use
// it, so a field added here is sent and signed alike, and decode must then read it too.
void encode_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  // Goes before the part that varies, as the reader needs it to know whether a lifetime, nothing
  // or a parent hash follows.
  w.u8(static_cast<std::uint8_t>(v.leaf_node_source));
  switch (v.leaf_node_source) {
    case LeafNodeSource::KeyPackage:
      encode(w, v.lifetime);
      break;
    case LeafNodeSource::Update:
      break;
    case LeafNodeSource::Commit:
      w.opaque(v.parent_hash);
      break;
  }
  encode_list(w, v.extensions);
}

}  // namespace

void encode(Writer& w, const LeafNode& v) {
  encode_leaf_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  decode(r, v.credential);
  decode(r, v.capabilities);
  // Held as a plain number until the switch has accepted it; the cast to the enum comes after.
  std::uint8_t source = r.u8();
  switch (source) {
    case 1:
      decode(r, v.lifetime);
      break;
    case 2:
      break;
    case 3:
      v.parent_hash = r.opaque();
      break;
    default:
      r.set_error("unknown leaf node source");
      // Stops here because the position of the extensions depends on the source.
      return;
  }
  v.leaf_node_source = static_cast<LeafNodeSource>(source);
  decode_list(r, v.extensions);
  v.signature = r.opaque();
}

Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  Writer w;
  encode_leaf_body(w, leaf);
  // Update and Commit leaves are signed for one place in one group, so their signature does not
  // hold elsewhere. A KeyPackage leaf is signed before any group is known and leaves both values
  // out.
  if (leaf.leaf_node_source != LeafNodeSource::KeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

namespace {
// Shared by the wire form and key_package_tbs. The leaf goes in with its own signature, so the
// package signature covers that as well.
void encode_key_package_body(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode_list(w, v.extensions);
}
}  // namespace

void encode(Writer& w, const KeyPackage& v) {
  encode_key_package_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  decode(r, v.leaf_node);
  decode_list(r, v.extensions);
  v.signature = r.opaque();
}
Bytes key_package_tbs(const KeyPackage& kp) {
  Writer w;
  encode_key_package_body(w, kp);
  return w.take();
}

void encode(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  w.vector([&](Writer& in) {
    for (auto x : v.unmerged_leaves) in.u32(x);
  });
}
void decode(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  // Cleared for the same reason as in decode_list: the callback below appends.
  v.unmerged_leaves.clear();
  read_vector(r, [&](Reader& in) { v.unmerged_leaves.push_back(in.u32()); });
}

void encode(Writer& w, const Node& v) {
  // The leading byte, 1 for a leaf and 2 for a parent, tells decode which alternative to build.
  if (const auto* leaf = std::get_if<LeafNode>(&v.value)) {
    w.u8(1);
    encode(w, *leaf);
  } else {
    w.u8(2);
    encode(w, std::get<ParentNode>(v.value));
  }
}
void decode(Reader& r, Node& v) {
  std::uint8_t type = r.u8();
  if (type == 1) {
    LeafNode leaf;
    decode(r, leaf);
    v.value = std::move(leaf);
  } else if (type == 2) {
    ParentNode parent;
    decode(r, parent);
    v.value = std::move(parent);
  } else {
    r.set_error("unknown node type");
  }
}

void encode(Writer& w, const RatchetTreeNodes& v) {
  w.vector([&](Writer& in) {
    for (const auto& n : v) {
      // A blank node still takes one byte, so positions in the tree survive the trip: leaf, blank,
      // leaf becomes 1 and a node, 0, 1 and a node.
      in.u8(n ? 1 : 0);
      if (n) encode(in, *n);
    }
  });
}
void decode(Reader& r, RatchetTreeNodes& v) {
  v.clear();
  read_vector(r, [&](Reader& in) {
    std::uint8_t present = in.u8();
    if (present == 0) {
      v.emplace_back();
    } else if (present == 1) {
      Node n;
      decode(in, n);
      v.emplace_back(std::move(n));
    } else {
      // Values other than 0 and 1 are refused, which leaves a single encoding for present and for
      // blank.
      in.set_error("invalid optional marker");
    }
  });
}

void encode(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  // The ciphertexts keep their order, which is what ties each one to its recipient in MLS.
  encode_list(w, v.encrypted_path_secret);
}
void decode(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  decode_list(r, v.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  encode_list(w, v.nodes);
}
void decode(Reader& r, UpdatePath& v) {
  decode(r, v.leaf_node);
  decode_list(r, v.nodes);
}

// An external key is written as type, id, nonce; a resumption key as type, usage, group id, epoch,
// nonce. psk_secret feeds these bytes into its derivation label, so a change of layout would also
// change the derived keys.
void encode(Writer& w, const PreSharedKeyId& v) {
  w.u8(static_cast<std::uint8_t>(v.psktype));
  if (v.psktype == PskType::External) {
    w.opaque(v.psk_id);
  } else {
    w.u8(v.usage);
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}
void decode(Reader& r, PreSharedKeyId& v) {
  std::uint8_t type = r.u8();
  if (type == 1) {
    v.psktype = PskType::External;
    v.psk_id = r.opaque();
  } else if (type == 2) {
    v.psktype = PskType::Resumption;
    v.usage = r.u8();
    v.psk_group_id = r.opaque();
    v.psk_epoch = r.u64();
  } else {
    r.set_error("unknown PSK type");
    // Returns before the nonce, whose position is unknown when the type is.
    return;
  }
  v.psk_nonce = r.opaque();
}

void encode(Writer& w, const Add& v) {
  encode(w, v.key_package);
}
void decode(Reader& r, Add& v) {
  decode(r, v.key_package);
}
void encode(Writer& w, const Update& v) {
  encode(w, v.leaf_node);
}
void decode(Reader& r, Update& v) {
  decode(r, v.leaf_node);
}
void encode(Writer& w, const Remove& v) {
  w.u32(v.removed);
}
void decode(Reader& r, Remove& v) {
  v.removed = r.u32();
}
void encode(Writer& w, const PreSharedKey& v) {
  encode(w, v.psk);
}
void decode(Reader& r, PreSharedKey& v) {
  decode(r, v.psk);
}
void encode(Writer& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  encode_list(w, v.extensions);
}
void decode(Reader& r, ReInit& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  decode_list(r, v.extensions);
}
void encode(Writer& w, const ExternalInit& v) {
  w.opaque(v.kem_output);
}
void decode(Reader& r, ExternalInit& v) {
  v.kem_output = r.opaque();
}
void encode(Writer& w, const GroupContextExtensions& v) {
  encode_list(w, v.extensions);
}
void decode(Reader& r, GroupContextExtensions& v) {
  decode_list(r, v.extensions);
}

void encode(Writer& w, const Proposal& v) {
  w.u16(static_cast<std::uint16_t>(v.type()));
  // The visit picks the encode overload for the proposal held, and the number before it comes from
  // the same variant, so the two agree.
  std::visit([&](const auto& p) { encode(w, p); }, v.value);
}

void decode(Reader& r, Proposal& v) {
  // These numbers must match the values v.type() yields for the same types, or a proposal would be
  // read back as another kind.
  switch (r.u16()) {
    case 1:
      return decode_into<Add>(r, v);
    case 2:
      return decode_into<Update>(r, v);
    case 3:
      return decode_into<Remove>(r, v);
    case 4:
      return decode_into<PreSharedKey>(r, v);
    case 5:
      return decode_into<ReInit>(r, v);
    case 6:
      return decode_into<ExternalInit>(r, v);
    case 7:
      return decode_into<GroupContextExtensions>(r, v);
    default:
      r.set_error("unknown proposal type");
  }
}

void encode(Writer& w, const ProposalOrRef& v) {
  // A proposal sent in full is marked 1; a reference, carried as opaque bytes, is marked 2.
  if (const auto* p = std::get_if<Proposal>(&v.value)) {
    w.u8(1);
    encode(w, *p);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(v.value));
  }
}
void decode(Reader& r, ProposalOrRef& v) {
  std::uint8_t type = r.u8();
  if (type == 1) {
    Proposal p;
    decode(r, p);
    v.value = std::move(p);
  } else if (type == 2) {
    v.value = r.opaque();
  } else {
    r.set_error("unknown proposal-or-reference type");
  }
}

void encode(Writer& w, const Commit& v) {
  encode_list(w, v.proposals);
  // The marker says whether a path follows: 0 ends the commit here, 1 is followed by the path.
  w.u8(v.path ? 1 : 0);
  if (v.path) encode(w, *v.path);
}
void decode(Reader& r, Commit& v) {
  decode_list(r, v.proposals);
  std::uint8_t present = r.u8();
  if (present == 1) {
    UpdatePath path;
    decode(r, path);
    v.path = std::move(path);
  } else if (present != 0) {
    r.set_error("invalid optional marker");
  }
}

void encode(Writer& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.sender_type));
  // Just these two sender types carry an index; the others end after the type byte.
  if (v.sender_type == SenderType::Member || v.sender_type == SenderType::External) w.u32(v.index);
}
void decode(Reader& r, Sender& v) {
  std::uint8_t type = r.u8();
  if (type < 1 || type > 4) {
    r.set_error("unknown sender type");
    return;
  }
  v.sender_type = static_cast<SenderType>(type);
  // Mirrors the test in encode by number, so it relies on Member and External having the values 1
  // and 2.
  if (type <= 2) v.index = r.u32();
}

void encode(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.opaque(v.authenticated_data);
  // Written apart from the body because encode_content_body does not record which kind it wrote.
  w.u8(static_cast<std::uint8_t>(v.content_type()));
  encode_content_body(w, v.content);
}

// Writes the bare body without a type, so whoever calls it must convey the type by other means for
// decode_content_body to work.
void encode_content_body(Writer& w, const std::variant<Bytes, Proposal, Commit>& content) {
  if (const auto* data = std::get_if<Bytes>(&content)) {
    w.opaque(*data);
  } else if (const auto* p = std::get_if<Proposal>(&content)) {
    encode(w, *p);
  } else {
    encode(w, std::get<Commit>(content));
  }
}

// Takes the type from the caller: 1 is application data, 2 a proposal, 3 a commit. On another
// value `content` stays untouched and the reader is set to failed.
void decode_content_body(Reader& r, std::uint8_t type, std::variant<Bytes, Proposal, Commit>& content) {
  if (type == 1) {
    content = r.opaque();
  } else if (type == 2) {
    Proposal p;
    decode(r, p);
    content = std::move(p);
  } else if (type == 3) {
    Commit c;
    decode(r, c);
    content = std::move(c);
  } else {
    r.set_error("unknown content type");
  }
}

void decode(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  decode(r, v.sender);
  v.authenticated_data = r.opaque();
  // The type byte is read while the argument is evaluated, hence before the body behind it.
  decode_content_body(r, r.u8(), v.content);
}

void encode_auth(Writer& w, const FramedContentAuthData& a, ContentType type) {
  w.opaque(a.signature);
  // The tag exists for commits alone and nothing marks its presence, so encoder and decoder must
  // be given the same content type.
  if (type == ContentType::Commit) w.opaque(a.confirmation_tag);
}
void decode_auth(Reader& r, FramedContentAuthData& a, ContentType type) {
  a.signature = r.opaque();
  if (type == ContentType::Commit) a.confirmation_tag = r.opaque();
}

namespace {
bool valid_wire_format(std::uint16_t wf) {
  // Covers the same range, 1 to 5, that the MlsMessage decoder accepts.
  return wf >= 1 && wf <= 5;
}
}  // namespace

void encode(Writer& w, const AuthenticatedContent& v) {
  w.u16(static_cast<std::uint16_t>(v.wire_format));
  encode(w, v.content);
  encode_auth(w, v.auth, v.content.content_type());
}
void decode(Reader& r, AuthenticatedContent& v) {
  std::uint16_t wf = r.u16();
  // Decoding carries on after this error; the reader's failed state is what tells the caller to
  // discard the result.
  if (!valid_wire_format(wf)) r.set_error("unknown wire format");
  v.wire_format = static_cast<WireFormat>(wf);
  decode(r, v.content);
  // Has to follow the content, whose type decides whether a confirmation tag is read.
  decode_auth(r, v.auth, v.content.content_type());
}

void encode(Writer& w, const PublicMessage& v) {
  encode(w, v.content);
  encode_auth(w, v.auth, v.content.content_type());
  // The membership tag is present for member senders alone. Decode makes the same test on the
  // sender it has just read, so the content must come first.
  if (v.content.sender.sender_type == SenderType::Member) w.opaque(v.membership_tag);
}
void decode(Reader& r, PublicMessage& v) {
  decode(r, v.content);
  decode_auth(r, v.auth, v.content.content_type());
  if (v.content.sender.sender_type == SenderType::Member) v.membership_tag = r.opaque();
}

void encode(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  // Group id, epoch, content type and authenticated data stay readable; the sender and the content
  // travel encrypted in the last two fields.
  w.u8(static_cast<std::uint8_t>(v.content_type));
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}
void decode(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  std::uint8_t type = r.u8();
  // Sets the error and reads on, as with the wire format above, so the cast value below means
  // nothing unless the reader is still ok.
  if (type < 1 || type > 3) r.set_error("unknown content type");
  v.content_type = static_cast<ContentType>(type);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

// In MLS these bytes also enter the key schedule, so members must produce them identically, down
// to the order of the extensions.
void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode_list(w, v.extensions);
}
void decode(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  decode_list(r, v.extensions);
}

// Ends before the signature, giving group_info_tbs the part that is signed and encode the start of
// the wire form.
void encode_group_info_body(Writer& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode_list(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

void encode(Writer& w, const GroupInfo& v) {
  encode_group_info_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, GroupInfo& v) {
  decode(r, v.group_context);
  decode_list(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}
Bytes group_info_tbs(const GroupInfo& gi) {
  return write_exact([&](Writer& w) { encode_group_info_body(w, gi); });
}

void encode(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  // The path secret is optional: without one a 0 byte stands in its place, otherwise a 1 byte and
  // then the secret.
  w.u8(v.path_secret ? 1 : 0);
  if (v.path_secret) w.opaque(*v.path_secret);
  encode_list(w, v.psks);
}
void decode(Reader& r, GroupSecrets& v) {
  // Read with opaque_secret, not opaque, so that the secret lands in the type used for key
  // material.
  v.joiner_secret = r.opaque_secret();
  std::uint8_t present = r.u8();
  if (present == 1) {
    v.path_secret = r.opaque_secret();
  } else if (present != 0) {
    r.set_error("invalid optional marker");
  }
  decode_list(r, v.psks);
}

void encode(Writer& w, const EncryptedGroupSecrets& v) {
  // In MLS this is the reference of the recipient's key package, by which a joiner finds its own
  // entry in a Welcome.
  w.opaque(v.new_member);
  encode(w, v.encrypted_group_secrets);
}
void decode(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  decode(r, v.encrypted_group_secrets);
}

void encode(Writer& w, const Welcome& v) {
  // Sent in the clear because the recipient must know the suite before it can decrypt anything
  // that follows.
  w.u16(v.cipher_suite);
  encode_list(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}
void decode(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  decode_list(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

void encode(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  // The number is derived from the body held, so header and body cannot disagree.
  w.u16(static_cast<std::uint16_t>(v.wire_format()));
  std::visit([&](const auto& body) { encode(w, body); }, v.body);
}

void decode(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  // The check of r.ok() keeps a truncated message from being reported as an unsupported version.
  if (r.ok() && v.version != kMls10) {
    r.set_error("unsupported protocol version");
    return;
  }
  // These numbers must agree with wire_format(): 1 public, 2 private, 3 Welcome, 4 group info, 5
  // key package.
  switch (r.u16()) {
    case 1:
      return decode_into<PublicMessage>(r, v);
    case 2:
      return decode_into<PrivateMessage>(r, v);
    case 3:
      return decode_into<Welcome>(r, v);
    case 4:
      return decode_into<GroupInfo>(r, v);
    case 5:
      return decode_into<KeyPackage>(r, v);
    default:
      r.set_error("unknown wire format");
  }
}

}  // namespace mls
