// DHKEM(X25519, HKDF-SHA256), RFC 9180 section 4.1.
#include "crypto/crypto.hpp"
#include "hpke/kem.hpp"
#include "labeled.hpp"

namespace hpke {

namespace {

constexpr std::size_t kKey = crypto::kX25519Key;

// Built on first use, then shared. Each labeled step in this file takes it, which ties the results
// to this KEM.
const Bytes& x25519_suite_id() {
  static const Bytes id = detail::kem_suite_id(kem_id::kX25519);
  return id;
}

// Deterministic: the same ikm gives the same pair. Both generate and encap_derand rely on it, so
// random bytes pass through extract and expand before they become a private key.
Result<KeyPair> derive(ByteView ikm) {
  auto prk = detail::labeled_extract(x25519_suite_id(), {}, "dkp_prk", ikm);
  auto sk = detail::labeled_expand(x25519_suite_id(), prk, "sk", {}, kKey);
  if (!sk) return std::unexpected(sk.error());
  auto pk = crypto::x25519_public(*sk);
  return KeyPair{std::move(*sk), Bytes(pk.begin(), pk.end())};
}

Result<KeyPair> generate() {
  SecretBytes ikm(kKey);
  crypto::random_fill(ikm);
  return derive(ikm);
}

Result<Bytes> public_key(ByteView sk) {
  if (sk.size() != kKey) return std::unexpected(Error::InvalidLength);
  auto pk = crypto::x25519_public(sk);
  return Bytes(pk.begin(), pk.end());
}

// ExtractAndExpand(dh, enc || pkR)
Result<SecretBytes> extract_and_expand(ByteView dh, ByteView enc, ByteView pk_r) {
  // Both sides must append enc first and the recipient's key second; another order would give them
  // different shared secrets.
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), pk_r.begin(), pk_r.end());
  auto prk = detail::labeled_extract(x25519_suite_id(), {}, "eae_prk", dh);
  return detail::labeled_expand(x25519_suite_id(), prk, "shared_secret", kem_context, kKey);
}

Result<Encapsulation> encap_derand(ByteView pk_r, ByteView ikm_e) {
  if (pk_r.size() != kKey || ikm_e.size() != kKey) return std::unexpected(Error::InvalidLength);
  // The caller's 32 bytes are keying material for the ephemeral pair, not its private key.
  auto eph = derive(ikm_e);
  if (!eph) return std::unexpected(eph.error());
  auto dh = crypto::x25519(eph->private_key, pk_r);
  if (!dh) return std::unexpected(Error::InvalidKey);
  auto ss = extract_and_expand(*dh, eph->public_key, pk_r);
  if (!ss) return std::unexpected(ss.error());
  return Encapsulation{std::move(*ss), std::move(eph->public_key)};
}

Result<Encapsulation> encap(ByteView pk_r) {
  SecretBytes ikm_e(kKey);
  crypto::random_fill(ikm_e);
  return encap_derand(pk_r, ikm_e);
}

Result<SecretBytes> decap(ByteView enc, ByteView sk_r) {
  if (enc.size() != kKey || sk_r.size() != kKey) return std::unexpected(Error::InvalidLength);
  auto dh = crypto::x25519(sk_r, enc);
  if (!dh) return std::unexpected(Error::InvalidKey);
  // The sender hashed the recipient's public key into the secret, so the receiver recomputes that
  // key from its private one.
  auto pk_r = crypto::x25519_public(sk_r);
  return extract_and_expand(*dh, enc, pk_r);
}

}  // namespace

const Kem& dhkem_x25519() {
  // Positional initialisation: the values must follow the field order of Kem. Every size here
  // happens to be kKey, so swapped sizes would go unnoticed, and encap and decap are told apart by
  // position.
  static const Kem kem{kem_id::kX25519, kKey,    kKey,   kKey,          kKey,   kKey,
                       &generate,       &derive, &encap, &encap_derand, &decap, &public_key};
  return kem;
}

}  // namespace hpke
