#pragma once
// What MLS needs of HPKE (base mode only): seal and open with an info string and empty AAD, and
// key pairs generated or derived from a secret.

#include <cstdint>
#include <memory>

#include "mls/codec.hpp"

namespace mls {

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

struct HpkeKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

class Hpke {
 public:
  virtual ~Hpke() = default;
  [[nodiscard]] virtual Result<HpkeCiphertext> seal(ByteView public_key, ByteView info, ByteView aad,
                                                    ByteView plaintext) const = 0;
  [[nodiscard]] virtual Result<SecretBytes> open(ByteView private_key, ByteView kem_output, ByteView info,
                                                 ByteView aad, ByteView ciphertext) const = 0;
  [[nodiscard]] virtual Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const = 0;
  virtual Result<HpkeKeyPair> generate_key_pair() const = 0;
  // The public key that belongs to a private key.
  [[nodiscard]] virtual Result<Bytes> public_key_of(ByteView private_key) const = 0;
  // False when this build has no HPKE for the suite; every operation then fails.
  virtual bool available() const { return true; }
};

// The HPKE of a cipher suite, or null when it is not available in this build.
std::shared_ptr<const Hpke> hpke_for_suite(std::uint16_t suite);

}  // namespace mls
