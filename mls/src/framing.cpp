/*
 * Turns authenticated content into PublicMessages and PrivateMessages and back, and makes the
 * bytes that signatures and membership tags cover. Sending signs first, then either adds a
 * membership tag or encrypts; receiving undoes that outer layer and hands back content whose
 * signature is still to be checked with verify_framed_content(). A PrivateMessage has two layers:
 * the content under a key from the secret tree, and the sender data that tells which key, under
 * one derived from the ciphertext. That fixes the order, content first when sealing and sender
 * data first when opening.
 */
#include "mls/framing.hpp"

#include "crypto/crypto.hpp"

namespace mls {

namespace {
constexpr std::string_view kFramedContentLabel = "FramedContentTBS";

bool carries_group_context(SenderType t) {
  return t == SenderType::Member || t == SenderType::NewMemberCommit;
}

// Signer and verifier both come through here, so a change to the order or fields invalidates
// signatures made before it. The context goes in raw, without a length, and is left out for the
// other sender types, whatever the caller passed.
void write_tbs(Writer& w, WireFormat wire_format, const FramedContent& content, ByteView group_context) {
  w.u16(kMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  encode(w, content);
  if (carries_group_context(content.sender.sender_type)) w.raw(group_context);
}
}  // namespace

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, ByteView group_context) {
  Writer w;
  write_tbs(w, wire_format, content, group_context);
  return w.take();
}

Bytes sign_framed_content(const CipherSuite& s, ByteView signature_private, WireFormat wire_format,
                          const FramedContent& content, ByteView group_context) {
  return s.sign_with_label(signature_private, kFramedContentLabel,
                           framed_content_tbs(wire_format, content, group_context));
}

bool verify_framed_content(const CipherSuite& s, ByteView signature_public, const AuthenticatedContent& ac,
                           ByteView group_context) {
  return s.verify_with_label(signature_public, kFramedContentLabel,
                             framed_content_tbs(ac.wire_format, ac.content, group_context),
                             ac.auth.signature);
}

// Covers the signed bytes and the auth data after them, so `ac.auth` must be complete, signature
// included, before the tag is made.
Bytes membership_tag(const CipherSuite& s, ByteView membership_key, const AuthenticatedContent& ac,
                     ByteView group_context) {
  Writer w;
  write_tbs(w, ac.wire_format, ac.content, group_context);
  encode_auth(w, ac.auth, ac.content.content_type());
  return s.mac(membership_key, w.bytes());
}

PublicMessage to_public_message(const CipherSuite& s, const AuthenticatedContent& ac, ByteView membership_key,
                                ByteView group_context) {
  PublicMessage pm{ac.content, ac.auth, {}};
  if (ac.content.sender.sender_type == SenderType::Member)
    pm.membership_tag = membership_tag(s, membership_key, ac, group_context);
  return pm;
}

Result<AuthenticatedContent> from_public_message(const CipherSuite& s, const PublicMessage& pm,
                                                 ByteView membership_key, ByteView group_context) {
  AuthenticatedContent ac{WireFormat::PublicMessage, pm.content, pm.auth};
  // Only member senders have a tag; for the others the content is returned without any check made
  // here. The comparison takes constant time so that its duration does not tell how much of a tag
  // was right.
  if (pm.content.sender.sender_type == SenderType::Member) {
    Bytes tag = membership_tag(s, membership_key, ac, group_context);
    if (!crypto::equal_ct(tag, pm.membership_tag)) return fail_crypto("invalid membership tag");
  }
  return ac;
}

Result<KeyAndNonce> sender_data_key_nonce(const CipherSuite& s, ByteView sender_data_secret,
                                          ByteView ciphertext) {
  // A ciphertext shorter than the hash is used whole. As the key depends on the sample, the sender
  // data can be sealed only once the content's ciphertext exists.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), s.hash_size()));
  const CipherSuite::LabelledKdf kdf(sender_data_secret);
  KeyAndNonce out;
  MLS_TRY_ASSIGN(out.key, kdf.expand("key", sample, s.key_size()));
  MLS_TRY_ASSIGN(out.nonce, kdf.expand("nonce", sample, s.nonce_size()));
  return out;
}

namespace {

Bytes content_aad(const PrivateMessage& pm) {
  Writer w;
  w.opaque(pm.group_id);
  w.u64(pm.epoch);
  w.u8(static_cast<std::uint8_t>(pm.content_type));
  w.opaque(pm.authenticated_data);
  return w.take();
}

// Leaves out authenticated_data, which content_aad() covers instead.
Bytes sender_data_aad(const PrivateMessage& pm) {
  Writer w;
  w.opaque(pm.group_id);
  w.u64(pm.epoch);
  w.u8(static_cast<std::uint8_t>(pm.content_type));
  return w.take();
}

// XOR undoes itself, so the sender and the receiver both call this: 0x1f with guard byte 0xa0
// gives 0xbf, and again gives 0x1f. Expects a guard of at least 4 bytes.
void apply_reuse_guard(SecretBytes& nonce, ByteView guard) {
  for (std::size_t i = 0; i < 4 && i < nonce.size(); ++i) nonce[i] ^= guard[i];
}

RatchetType ratchet_for(ContentType t) {
  return t == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
}

}  // namespace

Result<PrivateMessage> encrypt_private(const CipherSuite& s, SecretTree& tree, ByteView sender_data_secret,
                                       const AuthenticatedContent& ac, std::size_t padding_block) {
  const FramedContent& c = ac.content;
  // Checked before the tree is touched, so a refused message uses up no generation.
  if (c.sender.sender_type != SenderType::Member) return fail_invalid("only members send PrivateMessages");
  PrivateMessage pm;
  pm.group_id = c.group_id;
  pm.epoch = c.epoch;
  pm.content_type = c.content_type();
  pm.authenticated_data = c.authenticated_data;

  Writer body;
  encode_content_body(body, c.content);
  encode_auth(body, ac.auth, c.content_type());
  SecretBytes plaintext(body.bytes().begin(), body.bytes().end());
  if (padding_block > 0) {
    // Zeros fill up the last block: with blocks of 32, 70 bytes leave 6 over and grow by 26 to 96,
    // while 64 stay as they are. A block of 0 turns padding off.
    std::size_t rem = plaintext.size() % padding_block;
    if (rem != 0) plaintext.resize(plaintext.size() + (padding_block - rem), 0);
  }

  std::pair<std::uint32_t, KeyAndNonce> key;
  // Moves the sender's ratchet on, and nothing below puts it back if a later step fails.
  MLS_TRY_ASSIGN(key, tree.next(s, c.sender.index, ratchet_for(c.content_type())));
  // Sent along in the sender data, the random guard keeps nonces apart should a restored older
  // state hand out the same generation twice.
  Bytes guard = crypto::random_bytes(4);
  apply_reuse_guard(key.second.nonce, guard);
  // content_aad() reads the group id, epoch, type and authenticated data from `pm`, so these have
  // to be set by now.
  pm.ciphertext = s.seal(key.second.key, key.second.nonce, content_aad(pm), plaintext);

  Writer sender_data;
  sender_data.u32(c.sender.index);
  sender_data.u32(key.first);
  sender_data.raw(guard);
  KeyAndNonce sd;
  MLS_TRY_ASSIGN(sd, sender_data_key_nonce(s, sender_data_secret, pm.ciphertext));
  pm.encrypted_sender_data = s.seal(sd.key, sd.nonce, sender_data_aad(pm), sender_data.bytes());
  return pm;
}

Result<SenderData> open_sender_data(const CipherSuite& s, ByteView sender_data_secret,
                                    const PrivateMessage& pm) {
  KeyAndNonce sd;
  MLS_TRY_ASSIGN(sd, sender_data_key_nonce(s, sender_data_secret, pm.ciphertext));
  auto sender_bytes = s.open(sd.key, sd.nonce, sender_data_aad(pm), pm.encrypted_sender_data);
  if (!sender_bytes) return fail_crypto("sender data decryption failed");
  // Exactly 12 bytes in the order encrypt_private() wrote them: leaf, generation, guard. Fewer or
  // more are a decoding error.
  Reader sr(*sender_bytes);
  SenderData out;
  out.leaf = sr.u32();
  out.generation = sr.u32();
  out.reuse_guard = sr.raw(4);
  sr.expect_end("sender data");
  if (!sr.ok()) return fail_decode("malformed sender data: " + sr.error());
  return out;
}

Result<AuthenticatedContent> decrypt_private(const CipherSuite& s, SecretTree& tree,
                                             ByteView sender_data_secret, const PrivateMessage& pm,
                                             const SenderRatchetConfig& config,
                                             SecretTree::Checkpoint* undo) {
  SenderData sender;
  MLS_TRY_ASSIGN(sender, open_sender_data(s, sender_data_secret, pm));
  const std::uint32_t leaf = sender.leaf;

  KeyAndNonce kn;
  // Has to come before get(), which uses up the key. This function does not restore anything
  // itself: on an error below, or a bad signature found later, the caller passes `undo` to
  // tree.restore(). If the sender data fails to open, `undo` is left untouched.
  if (undo) *undo = tree.checkpoint(leaf);
  MLS_TRY_ASSIGN(kn, tree.get(s, leaf, ratchet_for(pm.content_type), sender.generation, config));
  apply_reuse_guard(kn.nonce, sender.reuse_guard);
  auto plaintext = s.open(kn.key, kn.nonce, content_aad(pm), pm.ciphertext);
  if (!plaintext) return fail_crypto("message decryption failed");

  AuthenticatedContent ac;
  // Part of the signed bytes, so verify_framed_content() succeeds only if the sender signed for
  // this format too.
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = pm.group_id;
  ac.content.epoch = pm.epoch;
  ac.content.sender = {SenderType::Member, leaf};
  ac.content.authenticated_data = pm.authenticated_data;
  Reader r(*plaintext);
  decode_content_body(r, static_cast<std::uint8_t>(pm.content_type), ac.content.content);
  decode_auth(r, ac.auth, pm.content_type);
  if (!r.ok()) return fail_decode("malformed message content: " + r.error());
  // What follows the decoded content must be zeros: with 70 bytes of content in 96, positions 70
  // to 95 are checked. The position means something only after the ok() check above.
  for (std::size_t i = r.position(); i < plaintext->size(); ++i) {
    if ((*plaintext)[i] != 0) return fail_invalid("message padding is not zero");
  }
  return ac;
}

}  // namespace mls
