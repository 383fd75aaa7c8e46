#pragma once
// Making key packages, and keeping their private parts and signature keys in the key store.

#include "mls/key_store.hpp"
#include "mls/validation.hpp"

namespace mls {

struct SignatureKey {
  SecretBytes private_key;
  Bytes public_key;
};

struct LeafParams {
  Credential credential;
  Capabilities capabilities;
  Lifetime lifetime;
  std::vector<Extension> extensions;
};

struct KeyPackageSecrets {
  KeyPackage key_package;
  SecretBytes init_private;
  SecretBytes encryption_private;
  SecretBytes signature_private;
};

// A signed leaf node of source key_package (also the creator's leaf in a new group).
LeafNode key_package_leaf(const CipherSuite& suite, const LeafParams& params, const SignatureKey& signer,
                          Bytes encryption_key);

[[nodiscard]] Result<KeyPackageSecrets> create_key_package(const CipherSuite& suite, const LeafParams& leaf,
                                                           const SignatureKey& signer,
                                                           std::vector<Extension> extensions = {});

// Kept under the key package's reference until a Welcome made from it is opened.
[[nodiscard]] Result<void> store_key_package(KeyStore& store, const CipherSuite& suite,
                                             const KeyPackageSecrets& secrets);
[[nodiscard]] Result<std::optional<KeyPackageSecrets>> load_key_package(const KeyStore& store, ByteView ref);

[[nodiscard]] Result<void> store_signature_key(KeyStore& store, const SignatureKey& key);
Result<std::optional<SignatureKey>> load_signature_key(const KeyStore& store, ByteView public_key);

}  // namespace mls
