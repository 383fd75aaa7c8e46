#pragma once
// X-Wing: the hybrid of ML-KEM-768 and X25519 (draft-connolly-cfrg-xwing-kem, the form of -06 and
// later). The private key is a 32-byte seed; SHAKE256 expands it to the ML-KEM seeds d, z and the
// X25519 key, so keys are re-expanded on every decapsulation.

#include <cstddef>

#include "crypto/bytes.hpp"
#include "pqkem/error.hpp"

namespace pqkem::xwing {

using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;

inline constexpr std::size_t kPrivateKeySize = 32;
inline constexpr std::size_t kPublicKeySize = 1216;   // ML-KEM-768 key || X25519 key
inline constexpr std::size_t kCiphertextSize = 1120;  // ML-KEM-768 ciphertext || X25519 ephemeral key
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kEncapsulationSeedSize = 64;  // ML-KEM m || X25519 ephemeral secret

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

struct Encapsulation {
  SecretBytes shared_secret;
  Bytes ciphertext;
};

// GenerateKeyPairDerand(seed), GenerateKeyPair(), and the HPKE DeriveKeyPair: the pair of the seed
// SHAKE256(ikm, 32).
[[nodiscard]] Result<KeyPair> generate_derand(ByteView seed);
Result<KeyPair> generate();
[[nodiscard]] Result<KeyPair> derive_key_pair(ByteView ikm);
Result<Bytes> public_key(ByteView private_key);

// EncapsulateDerand(pk, eseed) and Encapsulate(pk); an ML-KEM key failing its check is InvalidKey.
[[nodiscard]] Result<Encapsulation> encaps_derand(ByteView public_key, ByteView eseed);
Result<Encapsulation> encaps(ByteView public_key);

// Decapsulate(ct, sk): any ciphertext of the right length yields a secret (implicit rejection).
[[nodiscard]] Result<SecretBytes> decaps(ByteView private_key, ByteView ciphertext);

}  // namespace pqkem::xwing
