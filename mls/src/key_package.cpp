/*
 * Builds a signed key package together with its private keys, and saves and reloads such packages
 * and signature keys as versioned records in a key store. Creation signs the leaf first and then
 * the package around it, so the outer signature covers the inner one. A store function writes the
 * version and then the fields in an order the matching load function must repeat. Records are
 * filed under a key computed from their contents: the package's reference, or the public signature
 * key. A missing record comes back as an empty optional, an unreadable one as an error.
 */
#include "mls/key_package.hpp"

#include "labels.hpp"

namespace mls {

namespace {

// Reads the version prefix of a record; later versions append fields, so any version at least
// the first is read as far as this one knows it.
bool read_version(Reader& r) {
  std::uint16_t v = r.u16();
  // The value is judged after a successful read, so a record too short to hold a version keeps the
  // reader's own error. Version 0 is refused; 1 and above pass.
  if (r.ok() && v < 1) r.set_error("unknown record version");
  return r.ok();
}
}  // namespace

LeafNode key_package_leaf(const CipherSuite& s, const LeafParams& params, const SignatureKey& signer,
                          Bytes encryption_key) {
  LeafNode leaf;
  leaf.encryption_key = std::move(encryption_key);
  leaf.signature_key = signer.public_key;
  leaf.credential = params.credential;
  leaf.capabilities = params.capabilities;
  // Must be set before signing: the source decides that the lifetime is part of the encoded leaf.
  leaf.leaf_node_source = LeafNodeSource::KeyPackage;
  leaf.lifetime = params.lifetime;
  leaf.extensions = params.extensions;
  // Signed last, as the signature covers the fields above. Group id and index are passed as empty
  // and 0 because leaf_node_tbs writes neither for a KeyPackage leaf, which belongs to no group
  // yet.
  leaf.signature = sign_leaf_node(s, signer.private_key, leaf, {}, 0);
  return leaf;
}

Result<KeyPackageSecrets> create_key_package(const CipherSuite& s, const LeafParams& params,
                                             const SignatureKey& signer, std::vector<Extension> extensions) {
  HpkeKeyPair init, leaf_key;
  MLS_TRY_ASSIGN(init, s.hpke().generate_key_pair());
  // A second, independent pair: the first one's public key becomes the package's init key, this
  // one's the leaf's encryption key.
  MLS_TRY_ASSIGN(leaf_key, s.hpke().generate_key_pair());
  KeyPackageSecrets out;
  KeyPackage& kp = out.key_package;
  kp.cipher_suite = s.id();
  kp.init_key = init.public_key;
  kp.extensions = std::move(extensions);
  kp.leaf_node = key_package_leaf(s, params, signer, leaf_key.public_key);
  // Comes after the other fields are filled in, the signed leaf among them; a later change to any
  // of them would invalidate this signature.
  kp.signature = s.sign_with_label(signer.private_key, labels::kKeyPackage, key_package_tbs(kp));
  out.init_private = std::move(init.private_key);
  out.encryption_private = std::move(leaf_key.private_key);
  out.signature_private = signer.private_key;
  return out;
}

Result<void> store_key_package(KeyStore& store, const CipherSuite& s, const KeyPackageSecrets& secrets) {
  Writer w;
  w.u16(kRecordVersion);
  encode(w, secrets.key_package);
  w.opaque(secrets.init_private);
  w.opaque(secrets.encryption_private);
  w.opaque(secrets.signature_private);
  Bytes record = w.take();
  auto stored = store.put(key_package_record_key(key_package_ref(s, secrets.key_package)), record);
  // The plain buffer holds three private keys, so it is overwritten whether or not the put
  // succeeded. The result waits in `stored` because the wipe has to follow the put, which still
  // reads these bytes.
  crypto::wipe(record.data(), record.size());
  return stored;
}

Result<std::optional<KeyPackageSecrets>> load_key_package(const KeyStore& store, ByteView ref) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(key_package_record_key(ref)));
  if (!record) return std::optional<KeyPackageSecrets>{};
  Reader r(*record);
  KeyPackageSecrets out;
  if (read_version(r)) {
    decode(r, out.key_package);
    out.init_private = r.opaque_secret();
    out.encryption_private = r.opaque_secret();
    out.signature_private = r.opaque_secret();
  }
  // One check covers the version and the fields, since the reader remembers a failure. A
  // half-filled `out` is dropped here. Leftover bytes are not examined, which lets fields appended
  // by a later version pass.
  if (!r.ok()) return fail_decode("corrupt key package record: " + r.error());
  return std::optional<KeyPackageSecrets>{std::move(out)};
}

Result<void> store_signature_key(KeyStore& store, const SignatureKey& key) {
  Writer w;
  w.u16(kRecordVersion);
  w.opaque(key.private_key);
  w.opaque(key.public_key);
  Bytes record = w.take();
  auto stored = store.put(signature_record_key(key.public_key), record);
  crypto::wipe(record.data(), record.size());
  return stored;
}

Result<std::optional<SignatureKey>> load_signature_key(const KeyStore& store, ByteView public_key) {
  std::optional<SecretBytes> record;
  MLS_TRY_ASSIGN(record, store.get(signature_record_key(public_key)));
  if (!record) return std::optional<SignatureKey>{};
  Reader r(*record);
  SignatureKey out;
  if (read_version(r)) {
    out.private_key = r.opaque_secret();
    // Private key first, then public, as store_signature_key wrote them.
    out.public_key = r.opaque();
  }
  if (!r.ok()) return fail_decode("corrupt signature key record: " + r.error());
  return std::optional<SignatureKey>{std::move(out)};
}

}  // namespace mls
