/*
 * Supplies the primitives of one MLS cipher suite, picked by its id. The id decides the AEAD and
 * the HPKE; hashes and MACs are SHA-256 and signatures Ed25519 whatever the suite. Labelled
 * operations put the same prefix before their label, which keeps a result made for one purpose
 * from passing for another: derivations go through with_kdf_label, signatures and HPKE through
 * labelled_content. Both sides must build these bytes identically, or verification and decryption
 * fail. Failures come back as an error Result, as false, or from sign() and signature_public_key()
 * as empty bytes.
 */
#include "mls/cipher_suite.hpp"

#include <algorithm>
#include <array>

#include "crypto/crypto.hpp"

namespace mls {

namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

Bytes labelled(std::string_view label) {
  Bytes out(kLabelPrefix.size() + label.size());
  std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), out.begin());
  std::copy(label.begin(), label.end(), out.begin() + static_cast<std::ptrdiff_t>(kLabelPrefix.size()));
  return out;
}

}  // namespace

// An unsupported id returns before crypto::init() runs or an HPKE is looked up, so a suite handed
// out to a caller has been through both steps.
Result<CipherSuite> CipherSuite::create(std::uint16_t id) {
  CipherSuite s;
  s.id_ = id;
  switch (id) {
    case kSuiteX25519Aes128:
      s.aead_ = Aead::Aes128Gcm;
      break;
    case kSuiteX25519ChaCha:
    // These two share an AEAD and are told apart by the id that hpke_for_suite() gets below.
    case kSuiteXWing:
      s.aead_ = Aead::ChaCha20Poly1305;
      break;
    default:
      return fail_invalid("unsupported cipher suite " + std::to_string(id));
  }
  crypto::init();
  s.hpke_ = hpke_for_suite(id);
  return s;
}

Bytes CipherSuite::hash(ByteView data) const {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

Bytes CipherSuite::mac(ByteView key, ByteView data) const {
  auto d = crypto::hmac_sha256(key, data);
  return Bytes(d.begin(), d.end());
}

SecretBytes CipherSuite::extract(ByteView salt, ByteView ikm) const {
  return crypto::hkdf_extract(salt, ikm);
}

// HKDF yields at most 255 hash blocks, which with SHA-256 is 255 * 32 = 8160 bytes. A length of
// 10000 therefore fits the 16-bit field of a KDFLabel and still fails here.
Result<SecretBytes> CipherSuite::expand(ByteView prk, ByteView info, std::size_t length) const {
  auto out = crypto::hkdf_expand(prk, info, length);
  if (!out) return fail_invalid("KDF output too long");
  return std::move(*out);
}

Bytes CipherSuite::seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const {
  return aead_ == Aead::Aes128Gcm ? crypto::aes128gcm_seal(key, nonce, aad, plaintext)
                                  : crypto::chacha20poly1305_seal(key, nonce, aad, plaintext);
}

// Keeps what `out` already holds and puts the ciphertext after it. The ChaCha20-Poly1305 call
// writes into `out` itself, while AES-GCM seals into a temporary that is then copied over.
void CipherSuite::seal_append(Bytes& out, ByteView key, ByteView nonce, ByteView aad,
                              ByteView plaintext) const {
  if (aead_ == Aead::ChaCha20Poly1305)
    return crypto::chacha20poly1305_seal_append(out, key, nonce, aad, plaintext);
  Bytes sealed = seal(key, nonce, aad, plaintext);
  out.insert(out.end(), sealed.begin(), sealed.end());
}

Result<SecretBytes> CipherSuite::open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const {
  // Sizes are checked first, so a key or nonce of the wrong length comes back as an error and
  // never reaches the AEAD.
  if (key.size() != key_size() || nonce.size() != nonce_size()) return fail_crypto("AEAD key or nonce size");
  auto out = aead_ == Aead::Aes128Gcm ? crypto::aes128gcm_open(key, nonce, aad, ciphertext)
                                      : crypto::chacha20poly1305_open(key, nonce, aad, ciphertext);
  if (!out) return fail_crypto("AEAD decryption failed");
  return std::move(*out);
}

// The key's length tells its form: expanded keys and seeds take different signing calls. Any other
// length gives an empty signature, not an error, and verify() turns that down by its size.
Bytes CipherSuite::sign(ByteView private_key, ByteView message) const {
  if (private_key.size() == crypto::kEd25519Expanded) {
    auto sig = crypto::ed25519_sign_expanded(private_key, message);
    return Bytes(sig.begin(), sig.end());
  }
  if (private_key.size() != crypto::kEd25519Seed) return {};
  auto sig = crypto::ed25519_sign(private_key, message);
  return Bytes(sig.begin(), sig.end());
}

// Only a seed is expanded; a key of another length is copied as it is. Calling this on an already
// expanded key is thus harmless, and a malformed key passes through until sign() answers with
// empty bytes.
SecretBytes CipherSuite::expand_signature_key(ByteView private_key) const {
  if (private_key.size() != crypto::kEd25519Seed) return SecretBytes(private_key.begin(), private_key.end());
  return crypto::ed25519_expand(private_key);
}

bool CipherSuite::verify(ByteView public_key, ByteView message, ByteView signature) const {
  if (public_key.size() != crypto::kEd25519Public || signature.size() != crypto::kEd25519Signature)
    return false;
  return crypto::ed25519_verify(public_key, message, signature);
}

// Needs the seed form. An expanded key gives empty bytes, so take the public key before keeping
// only the output of expand_signature_key().
Bytes CipherSuite::signature_public_key(ByteView private_key) const {
  if (private_key.size() != crypto::kEd25519Seed) return {};
  auto kp = crypto::ed25519_from_seed(private_key);
  return Bytes(kp.public_key.begin(), kp.public_key.end());
}

CipherSuite::SignatureKeyPair CipherSuite::generate_signature_key() const {
  auto kp = crypto::ed25519_generate();
  return {std::move(kp.seed), Bytes(kp.public_key.begin(), kp.public_key.end())};
}

// Both parts carry a length prefix, so moving a byte from the end of the label to the start of the
// value changes the hash. The label goes in as given, without the prefix used by the labelled
// operations.
Bytes CipherSuite::ref_hash(std::string_view label, ByteView value) const {
  Writer w;
  w.opaque(crypto::view(label));
  w.opaque(value);
  return hash(w.bytes());
}

namespace {

// Expands under the KDFLabel of `label` and `context` (RFC 9420, 8): `kdf(info, length)`. The
// KDFLabel of every message's keys is short and is put together on the stack (a message derives
// ten of them); longer ones through a Writer.
template <class Kdf>
Result<SecretBytes> with_kdf_label(std::string_view label, ByteView context, std::size_t length, Kdf&& kdf) {
  // The length is written as 16 bits; a larger one would be cut off and derive under the wrong
  // KDFLabel.
  if (length > 0xffff) return fail_invalid("KDF output too long");
  const std::size_t label_size = kLabelPrefix.size() + label.size();
  // Below 64 a length fits a one-byte varint, so the single bytes written here equal what
  // Writer::opaque() would write. The array holds the largest case: 2 + 1 + 63 + 1 + 63 = 130
  // bytes. Label "key" with a 32-byte context uses 2 + 1 + 11 + 1 + 32 = 47 of them. Raising
  // either limit would break both the encoding and the array bound.
  if (label_size < 64 && context.size() < 64) {
    std::array<std::uint8_t, 2 + 1 + 63 + 1 + 63> info;
    std::size_t at = 0;
    info[at++] = static_cast<std::uint8_t>(length >> 8);
    info[at++] = static_cast<std::uint8_t>(length);
    info[at++] = static_cast<std::uint8_t>(label_size);
    at = std::copy(kLabelPrefix.begin(), kLabelPrefix.end(), info.begin() + at) - info.begin();
    at = std::copy(label.begin(), label.end(), info.begin() + at) - info.begin();
    info[at++] = static_cast<std::uint8_t>(context.size());
    at = std::copy(context.begin(), context.end(), info.begin() + at) - info.begin();
    return kdf(ByteView(info.data(), at), length);
  }
  // Same layout as above; the Writer picks the longer varints that a label or context of 64 bytes
  // or more needs.
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  w.opaque(labelled(label));
  w.opaque(context);
  return kdf(w.bytes(), length);
}

// Big-endian, as Writer::u32() would write it: generation 258 becomes 0, 0, 1, 2.
std::array<std::uint8_t, 4> generation_bytes(std::uint32_t generation) {
  return {static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
          static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
}

Result<SecretBytes> expanded(std::optional<SecretBytes> out) {
  if (!out) return fail_invalid("KDF output too long");
  return std::move(*out);
}

}  // namespace

Result<SecretBytes> CipherSuite::expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                                   std::size_t length) const {
  return with_kdf_label(label, context, length,
                        [&](ByteView info, std::size_t n) { return expand(secret, info, n); });
}

Result<SecretBytes> CipherSuite::derive_secret(ByteView secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, hash_size());
}

// The generation serves as the context, so one secret and label give a separate output for each
// generation.
Result<SecretBytes> CipherSuite::derive_tree_secret(ByteView secret, std::string_view label,
                                                    std::uint32_t generation, std::size_t length) const {
  const auto context = generation_bytes(generation);
  return expand_with_label(secret, label, ByteView(context.data(), context.size()), length);
}

// Builds the same KDFLabel as expand_with_label(), but runs it on the kdf_ this object holds, so
// several outputs can be drawn from one secret without passing it again.
Result<SecretBytes> CipherSuite::LabelledKdf::expand(std::string_view label, ByteView context,
                                                     std::size_t length) const {
  return with_kdf_label(label, context, length,
                        [&](ByteView info, std::size_t n) { return expanded(kdf_.expand(info, n)); });
}

Result<SecretBytes> CipherSuite::LabelledKdf::tree_secret(std::string_view label, std::uint32_t generation,
                                                          std::size_t length) const {
  const auto context = generation_bytes(generation);
  return expand(label, ByteView(context.data(), context.size()), length);
}

// Stops after the content's length: the caller must then write exactly `content_size` bytes, or
// the prefix no longer matches what follows it.
void CipherSuite::write_label_prefix(Writer& w, std::string_view label, std::size_t content_size) {
  w.varint(kLabelPrefix.size() + label.size());
  w.raw(crypto::view(kLabelPrefix));
  w.raw(crypto::view(label));
  w.varint(content_size);
}

Bytes CipherSuite::labelled_content(std::string_view label, ByteView content) {
  return write_exact([&](Writer& w) {
    write_label_prefix(w, label, content.size());
    w.raw(content);
  });
}

Bytes CipherSuite::sign_with_label(ByteView private_key, std::string_view label, ByteView content) const {
  return sign(private_key, labelled_content(label, content));
}

bool CipherSuite::verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                    ByteView signature) const {
  return verify(public_key, labelled_content(label, content), signature);
}

// The labelled context is passed as the HPKE info and the associated data stays empty.
// decrypt_with_label() rebuilds the same info, so a different label or context there makes opening
// fail.
Result<HpkeCiphertext> CipherSuite::encrypt_with_label(ByteView public_key, std::string_view label,
                                                       ByteView context, ByteView plaintext) const {
  return hpke_->seal(public_key, labelled_content(label, context), {}, plaintext);
}

// Expects the output of labelled_content(), which lets a caller build it once and encrypt to
// several keys. A bare context would give a ciphertext that decrypt_with_label() cannot open.
Result<HpkeCiphertext> CipherSuite::encrypt_labelled(ByteView public_key, ByteView labelled_context,
                                                     ByteView plaintext) const {
  return hpke_->seal(public_key, labelled_context, {}, plaintext);
}

Result<SecretBytes> CipherSuite::decrypt_with_label(ByteView private_key, std::string_view label,
                                                    ByteView context, ByteView kem_output,
                                                    ByteView ciphertext) const {
  return hpke_->open(private_key, kem_output, labelled_content(label, context), {}, ciphertext);
}

}  // namespace mls
