/*
 * Combines ML-KEM-768 and X25519 into one key encapsulation scheme whose private key is a single
 * seed. Operations on the private key first expand that seed into both component key pairs.
 * Encapsulation and decapsulation each obtain one secret per component and hash them together with
 * the X25519 ciphertext and public key. Public keys and ciphertexts are the ML-KEM part followed
 * by the X25519 part.
 */
#include "pqkem/xwing.hpp"

#include <array>
#include <cstring>

#include "crypto/crypto.hpp"
#include "keccak.hpp"
#include "pqkem/mlkem768.hpp"

namespace pqkem::xwing {

namespace {

constexpr std::size_t kXKey = crypto::kX25519Key;
constexpr std::uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\./" "/^\"

// Holds what a seed expands to. It is recomputed per call and not stored, so the seed alone
// defines the key.
struct Expanded {
  mlkem768::KeyPair mlkem;
  SecretBytes x_secret;
  std::array<std::uint8_t, kXKey> x_public;
};

Result<Expanded> expand(ByteView seed) {
  if (seed.size() != kPrivateKeySize) return std::unexpected(Error::InvalidLength);
  SecretBytes expanded(96);
  detail::Sponge xof = detail::shake256();
  xof.absorb(seed);
  xof.squeeze(expanded);
  const ByteView e(expanded);
  // The 96 bytes split into d at 0, z at 32 and the X25519 secret at 64. Changing the split would
  // change the public key belonging to every existing seed.
  auto mlkem = mlkem768::keygen_derand(e.first(32), e.subspan(32, 32));
  if (!mlkem) return std::unexpected(mlkem.error());
  SecretBytes x_secret(expanded.begin() + 64, expanded.end());
  const auto x_public = crypto::x25519_public(x_secret);
  return Expanded{std::move(*mlkem), std::move(x_secret), x_public};
}

// X25519 as the draft uses it: a low-order point gives the all-zero output, not a failure.
SecretBytes x25519_raw(ByteView secret, ByteView point) {
  auto shared = crypto::x25519(secret, point);
  // The zero secret still goes through combine along with the ML-KEM secret, so the call completes
  // with a key.
  return shared ? std::move(*shared) : SecretBytes(kXKey, 0);
}

// Both sides must absorb these parts in the same order to agree. The parts have fixed lengths, so
// no separators are needed.
SecretBytes combine(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
  detail::Sponge h = detail::sha3_256();
  h.absorb(ss_m);
  h.absorb(ss_x);
  h.absorb(ct_x);
  h.absorb(pk_x);
  h.absorb(kLabel);
  SecretBytes ss(kSharedSecretSize);
  h.squeeze(ss);
  return ss;
}

}  // namespace

Result<KeyPair> generate_derand(ByteView seed) {
  auto ex = expand(seed);
  if (!ex) return std::unexpected(ex.error());
  Bytes pk = std::move(ex->mlkem.encapsulation_key);
  pk.insert(pk.end(), ex->x_public.begin(), ex->x_public.end());
  // The private key returned is the seed itself, not the expanded component keys.
  return KeyPair{SecretBytes(seed.begin(), seed.end()), std::move(pk)};
}

Result<KeyPair> generate() {
  SecretBytes seed(kPrivateKeySize);
  crypto::random_fill(seed);
  return generate_derand(seed);
}

// Accepts input of any length: it is hashed to a seed, which expand then hashes again.
Result<KeyPair> derive_key_pair(ByteView ikm) {
  SecretBytes seed(kPrivateKeySize);
  detail::Sponge xof = detail::shake256();
  xof.absorb(ikm);
  xof.squeeze(seed);
  return generate_derand(seed);
}

// Runs the whole key generation again, since the seed does not contain the public key.
Result<Bytes> public_key(ByteView private_key) {
  auto kp = generate_derand(private_key);
  if (!kp) return std::unexpected(kp.error());
  return std::move(kp->public_key);
}

Result<Encapsulation> encaps_derand(ByteView pk, ByteView eseed) {
  if (pk.size() != kPublicKeySize || eseed.size() != kEncapsulationSeedSize)
    return std::unexpected(Error::InvalidLength);
  const ByteView pk_m = pk.first(mlkem768::kEncapsulationKeySize),
                 pk_x = pk.subspan(mlkem768::kEncapsulationKeySize);
  // The first 32 bytes of eseed become the ML-KEM message and the rest the ephemeral X25519
  // secret, so an eseed must not be reused.
  const ByteView ek_x = eseed.subspan(32);
  const auto ct_x = crypto::x25519_public(ek_x);
  const auto ss_x = x25519_raw(ek_x, pk_x);
  auto m = mlkem768::encaps_derand(pk_m, eseed.first(32));
  if (!m) return std::unexpected(m.error());
  Encapsulation out{combine(m->shared_secret, ss_x, ct_x, pk_x), std::move(m->ciphertext)};
  // ct_x goes last; decaps splits the ciphertext at this same boundary.
  out.ciphertext.insert(out.ciphertext.end(), ct_x.begin(), ct_x.end());
  return out;
}

Result<Encapsulation> encaps(ByteView pk) {
  SecretBytes eseed(kEncapsulationSeedSize);
  crypto::random_fill(eseed);
  return encaps_derand(pk, eseed);
}

Result<SecretBytes> decaps(ByteView private_key, ByteView ct) {
  if (ct.size() != kCiphertextSize) return std::unexpected(Error::InvalidLength);
  auto ex = expand(private_key);
  if (!ex) return std::unexpected(ex.error());
  const ByteView ct_m = ct.first(mlkem768::kCiphertextSize), ct_x = ct.subspan(mlkem768::kCiphertextSize);
  // An altered ML-KEM part gives a different secret here, not an error, so the final key simply
  // fails to match the sender's.
  auto ss_m = mlkem768::decaps(ex->mlkem.decapsulation_key, ct_m);
  if (!ss_m) return std::unexpected(ss_m.error());
  const auto ss_x = x25519_raw(ex->x_secret, ct_x);
  return combine(*ss_m, ss_x, ct_x, ex->x_public);
}

}  // namespace pqkem::xwing
