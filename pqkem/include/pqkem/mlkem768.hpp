#pragma once
// ML-KEM-768 (FIPS 203). Constant-time in secret data: no branch or table index depends on a
// secret, and decapsulation's implicit rejection selects its result without branching.

#include <cstddef>

#include "crypto/bytes.hpp"
#include "pqkem/error.hpp"

namespace pqkem::mlkem768 {

using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;  // the expanded FIPS 203 form
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 32;  // each of d, z and m

struct KeyPair {
  SecretBytes decapsulation_key;
  Bytes encapsulation_key;
};

struct Encapsulation {
  SecretBytes shared_secret;
  Bytes ciphertext;
};

// ML-KEM.KeyGen_internal(d, z), and key generation from fresh randomness.
[[nodiscard]] Result<KeyPair> keygen_derand(ByteView d, ByteView z);
Result<KeyPair> keygen();

// ML-KEM.Encaps_internal(ek, m) after the encapsulation key check, and with fresh m.
[[nodiscard]] Result<Encapsulation> encaps_derand(ByteView encapsulation_key, ByteView m);
Result<Encapsulation> encaps(ByteView encapsulation_key);

// ML-KEM.Decaps: a ciphertext of the right length always yields a secret (the implicit rejection
// value when it is not genuine). The key must pass its hash check.
[[nodiscard]] Result<SecretBytes> decaps(ByteView decapsulation_key, ByteView ciphertext);

// The input checks of FIPS 203 section 7.2 and 7.3 (lengths, modulus, embedded hash).
bool check_encapsulation_key(ByteView encapsulation_key);
bool check_decapsulation_key(ByteView decapsulation_key);

}  // namespace pqkem::mlkem768
