// Arbitrary bytes as ciphertexts, encapsulations and keys: nothing may crash, wrong lengths must
// come back as errors, and ML-KEM decapsulation of anything but the genuine ciphertext must give
// the implicit rejection key J(z || c).
#include <cstdint>
#include <cstdlib>

#include "crypto/crypto.hpp"
#include "hpke/hpke.hpp"
#include "pqkem/mlkem768.hpp"
#include "pqkem/xwing.hpp"

namespace {

namespace mlkem = pqkem::mlkem768;

struct Fixture {
  mlkem::KeyPair mlkem = *mlkem::keygen_derand(crypto::Bytes(32, 1), crypto::Bytes(32, 2));
  mlkem::Encapsulation genuine = *mlkem::encaps_derand(mlkem.encapsulation_key, crypto::Bytes(32, 3));
  hpke::Suite xwing{hpke::xwing(), hpke::Kdf::HkdfSha256, hpke::Aead::ChaCha20Poly1305};
  hpke::Suite x25519{hpke::dhkem_x25519(), hpke::Kdf::HkdfSha256, hpke::Aead::ChaCha20Poly1305};
  hpke::KeyPair xwing_key = *hpke::derive_key_pair(xwing, crypto::Bytes(32, 4));
  hpke::KeyPair x25519_key = *hpke::derive_key_pair(x25519, crypto::Bytes(32, 5));
};

void check(bool ok) {
  if (!ok) std::abort();
}

void mlkem_decaps(const Fixture& f, crypto::ByteView c) {
  auto k = mlkem::decaps(f.mlkem.decapsulation_key, c);
  check(k.has_value() == (c.size() == mlkem::kCiphertextSize));
  if (!k || crypto::equal_ct(c, f.genuine.ciphertext)) return;
  crypto::Bytes zc(f.mlkem.decapsulation_key.end() - 32, f.mlkem.decapsulation_key.end());
  zc.insert(zc.end(), c.begin(), c.end());
  check(crypto::equal_ct(*k, crypto::shake256(zc, 32)));
}

void hpke_open(const hpke::Suite& suite, const hpke::KeyPair& key, crypto::ByteView data) {
  const auto enc_size = suite.kem.enc_size;
  const auto enc = data.first(std::min(enc_size, data.size()));
  const auto rest = data.subspan(enc.size());
  auto opened = hpke::open_base(suite, enc, key.private_key, {}, {}, rest);
  if (enc.size() != enc_size) check(!opened && opened.error() == hpke::Error::InvalidLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  if (size == 0) return 0;
  const crypto::ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (data[0] & 4) {
        // Mostly the right length, so the rejection path itself gets exercised.
        crypto::Bytes c(rest.begin(), rest.end());
        c.resize(mlkem::kCiphertextSize);
        mlkem_decaps(fixture, c);
      } else {
        mlkem_decaps(fixture, rest);
      }
      break;
    case 1: {
      // The first 32 bytes as an X-Wing private key, the rest as the ciphertext.
      const auto sk = rest.first(std::min<std::size_t>(32, rest.size()));
      auto ss = pqkem::xwing::decaps(sk, rest.subspan(sk.size()));
      check(ss.has_value() == (sk.size() == 32 && rest.size() - 32 == pqkem::xwing::kCiphertextSize));
      break;
    }
    case 2:
      hpke_open(fixture.xwing, fixture.xwing_key, rest);
      break;
    case 3:
      hpke_open(fixture.x25519, fixture.x25519_key, rest);
      break;
  }
  return 0;
}
