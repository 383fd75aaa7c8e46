#pragma once
// A key encapsulation mechanism as HPKE sees it: an id, the sizes of its values and its functions.
// KEMs are plain values; copy them freely.

#include <cstddef>
#include <cstdint>

#include "crypto/bytes.hpp"
#include "hpke/error.hpp"

namespace hpke {

using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

struct Encapsulation {
  SecretBytes shared_secret;
  Bytes enc;
};

struct Kem {
  std::uint16_t id;
  std::size_t public_key_size;   // Npk
  std::size_t private_key_size;  // Nsk
  std::size_t enc_size;          // Nenc
  std::size_t secret_size;       // Nsecret
  std::size_t randomness_size;   // bytes of randomness one encapsulation draws

  // A fresh key pair from the system random source.
  Result<KeyPair> (*generate)();
  // The key pair determined by input keying material of any length.
  Result<KeyPair> (*derive_key_pair)(ByteView ikm);
  // Encapsulation with fresh randomness, and with given randomness (tests, reproducible vectors).
  Result<Encapsulation> (*encap)(ByteView public_key);
  Result<Encapsulation> (*encap_derand)(ByteView public_key, ByteView randomness);
  Result<SecretBytes> (*decap)(ByteView enc, ByteView private_key);
  Result<Bytes> (*public_key)(ByteView private_key);
};

// DHKEM(X25519, HKDF-SHA256), id 0x0020. Encapsulation randomness is the 32-byte ikmE.
const Kem& dhkem_x25519();
// X-Wing, id 0x647A: 32-byte private seed, 1216-byte public key, 1120-byte enc. DeriveKeyPair is the
// pair of the seed SHAKE256(ikm, 32); encapsulation randomness is the 64-byte eseed.
const Kem& xwing();

namespace kem_id {
inline constexpr std::uint16_t kX25519 = 0x0020;
inline constexpr std::uint16_t kXWing = 0x647A;
}  // namespace kem_id

}  // namespace hpke
