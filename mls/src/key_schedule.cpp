/*
 * Derives the secrets of an epoch through a chain of extract and expand steps, along with the
 * pre-shared key input, exporter output, Welcome key and nonce, and transcript hashes. A caller
 * with the init and commit secrets starts at the top of the chain; one that was handed the joiner
 * secret enters halfway. Both routes end in the same helper, so equal inputs give equal secrets.
 * The two transcript hashes alternate: the earlier interim hash goes into the confirmed one, which
 * goes into the next interim one.
 */
#include "mls/key_schedule.hpp"

namespace mls {

namespace {

// Completes `out`, which arrives with the joiner secret set, and stops at the first derivation
// that fails.
Result<EpochSecrets> from_member_secret(const CipherSuite& s, EpochSecrets out, ByteView member,
                                        ByteView group_context) {
  // Taken from the member secret without the group context: a joiner needs this secret to decrypt
  // the group info that tells it the context.
  MLS_TRY_ASSIGN(out.welcome_secret, s.derive_secret(member, "welcome"));
  MLS_TRY_ASSIGN(out.epoch_secret, s.expand_with_label(member, "epoch", group_context, s.hash_size()));
  // Refers into `out`, so epoch_secret must stay unchanged while the derivations below read it.
  const SecretBytes& e = out.epoch_secret;
  MLS_TRY_ASSIGN(out.sender_data_secret, s.derive_secret(e, "sender data"));
  MLS_TRY_ASSIGN(out.encryption_secret, s.derive_secret(e, "encryption"));
  MLS_TRY_ASSIGN(out.exporter_secret, s.derive_secret(e, "exporter"));
  MLS_TRY_ASSIGN(out.external_secret, s.derive_secret(e, "external"));
  MLS_TRY_ASSIGN(out.confirmation_key, s.derive_secret(e, "confirm"));
  MLS_TRY_ASSIGN(out.membership_key, s.derive_secret(e, "membership"));
  MLS_TRY_ASSIGN(out.resumption_psk, s.derive_secret(e, "resumption"));
  MLS_TRY_ASSIGN(out.epoch_authenticator, s.derive_secret(e, "authentication"));
  // Carried forward: in MLS this is the init secret that the next epoch's derivation starts from.
  MLS_TRY_ASSIGN(out.init_secret, s.derive_secret(e, "init"));
  return out;
}

// Stands in for an absent secret with as many zero bytes as the hash is long, for example 32 with
// SHA-256; other input is copied as it is.
SecretBytes zeros_if_empty(const CipherSuite& s, ByteView v) {
  return v.empty() ? SecretBytes(s.hash_size(), 0) : SecretBytes(v.begin(), v.end());
}

}  // namespace

Result<EpochSecrets> derive_epoch_secrets_from_joiner(const CipherSuite& s, ByteView joiner_secret,
                                                      ByteView psk_secret, ByteView group_context) {
  EpochSecrets out;
  out.joiner_secret.assign(joiner_secret.begin(), joiner_secret.end());
  // The joiner secret is the salt and the pre-shared key secret the input; swapping them would
  // give different keys from the other members'.
  SecretBytes member = s.extract(joiner_secret, zeros_if_empty(s, psk_secret));
  return from_member_secret(s, std::move(out), member, group_context);
}

Result<EpochSecrets> derive_epoch_secrets(const CipherSuite& s, ByteView init_secret, ByteView commit_secret,
                                          ByteView psk_secret, ByteView group_context) {
  SecretBytes pre = s.extract(init_secret, zeros_if_empty(s, commit_secret));
  // The context is mixed in here and again for the epoch secret, so members who disagree on it end
  // up with different keys.
  auto joiner = s.expand_with_label(pre, "joiner", group_context, s.hash_size());
  if (!joiner) return std::unexpected(joiner.error());
  return derive_epoch_secrets_from_joiner(s, *joiner, psk_secret, group_context);
}

Result<SecretBytes> psk_secret(const CipherSuite& s,
                               const std::vector<std::pair<PreSharedKeyId, SecretBytes>>& psks) {
  // With no keys the loop does not run and these zeros are the result, the same value
  // zeros_if_empty gives for an empty secret.
  SecretBytes secret(s.hash_size(), 0);
  for (std::size_t i = 0; i < psks.size(); ++i) {
    SecretBytes extracted = s.extract(SecretBytes(s.hash_size(), 0), psks[i].second);
    Writer label;
    encode(label, psks[i].first);
    // Position and total are bound in, so order and number matter: two keys get labels ending in
    // 0, 2 and 1, 2.
    label.u16(static_cast<std::uint16_t>(i));
    label.u16(static_cast<std::uint16_t>(psks.size()));
    SecretBytes input;
    MLS_TRY_ASSIGN(input, s.expand_with_label(extracted, "derived psk", label.bytes(), s.hash_size()));
    // The running secret is the input and the new key's value the salt, chaining each key onto
    // those before it.
    secret = s.extract(input, secret);
  }
  return secret;
}

Result<SecretBytes> mls_exporter(const CipherSuite& s, ByteView exporter_secret, std::string_view label,
                                 ByteView context, std::size_t length) {
  // The length is encoded in 16 bits when expanding, so 65535 still passes and 65536 is refused.
  if (length > 0xffff) return fail_invalid("exporter length above 65535");
  auto derived = s.derive_secret(exporter_secret, label);
  if (!derived) return derived;
  return s.expand_with_label(*derived, "exported", s.hash(context), length);
}

Result<KeyAndNonce> welcome_key_nonce(const CipherSuite& s, ByteView welcome_secret) {
  KeyAndNonce out;
  MLS_TRY_ASSIGN(out.key, s.expand_with_label(welcome_secret, "key", {}, s.key_size()));
  MLS_TRY_ASSIGN(out.nonce, s.expand_with_label(welcome_secret, "nonce", {}, s.nonce_size()));
  return out;
}

Bytes confirmed_transcript_hash(const CipherSuite& s, ByteView interim_before, WireFormat wire_format,
                                const FramedContent& content, ByteView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(wire_format));
  encode(w, content);
  // The confirmation tag is left out because it is computed from this very hash;
  // interim_transcript_hash adds it afterwards.
  w.opaque(signature);
  return s.hash(w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& s, ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return s.hash(w.bytes());
}

}  // namespace mls
