// X-Wing (0x647A) as an HPKE KEM: keys and encapsulations are the X-Wing byte strings themselves.
#include "hpke/kem.hpp"
#include "pqkem/xwing.hpp"

namespace hpke {

namespace {

// X-Wing's own failures map onto ours: lengths stay lengths, a refused ML-KEM key is a bad key.
Error map(pqkem::Error e) {
  // Whatever is not a length error becomes InvalidKey, including a code added to pqkem::Error
  // later.
  return e == pqkem::Error::InvalidLength ? Error::InvalidLength : Error::InvalidKey;
}

// Taken by value so that the private key can be moved out instead of copied.
Result<KeyPair> to_pair(pqkem::Result<pqkem::xwing::KeyPair> kp) {
  if (!kp) return std::unexpected(map(kp.error()));
  return KeyPair{std::move(kp->private_key), std::move(kp->public_key)};
}

Result<Encapsulation> to_encapsulation(pqkem::Result<pqkem::xwing::Encapsulation> e) {
  if (!e) return std::unexpected(map(e.error()));
  return Encapsulation{std::move(e->shared_secret), std::move(e->ciphertext)};
}

Result<KeyPair> xwing_generate() {
  return to_pair(pqkem::xwing::generate());
}
Result<KeyPair> xwing_derive(ByteView ikm) {
  return to_pair(pqkem::xwing::derive_key_pair(ikm));
}
Result<Encapsulation> xwing_encap(ByteView pk) {
  return to_encapsulation(pqkem::xwing::encaps(pk));
}
Result<Encapsulation> xwing_encap_derand(ByteView pk, ByteView eseed) {
  return to_encapsulation(pqkem::xwing::encaps_derand(pk, eseed));
}
// The argument order flips here: HPKE passes enc first, X-Wing wants the private key first. Both
// are ByteView, so the compiler would not notice a swap.
Result<SecretBytes> xwing_decap(ByteView enc, ByteView sk) {
  auto ss = pqkem::xwing::decaps(sk, enc);
  if (!ss) return std::unexpected(map(ss.error()));
  return std::move(*ss);
}
Result<Bytes> xwing_public_key(ByteView sk) {
  auto pk = pqkem::xwing::public_key(sk);
  if (!pk) return std::unexpected(map(pk.error()));
  return std::move(*pk);
}

}  // namespace

const Kem& xwing() {
  using namespace pqkem::xwing;
  // Built once, on the first call, and shared from then on, so the reference stays valid for the
  // life of the program. The initialisers are positional: the sizes stand side by side and must
  // follow the field order of Kem, as must the function pointers.
  static const Kem kem{kem_id::kXWing,    kPublicKeySize,         kPrivateKeySize, kCiphertextSize,
                       kSharedSecretSize, kEncapsulationSeedSize, &xwing_generate, &xwing_derive,
                       &xwing_encap,      &xwing_encap_derand,    &xwing_decap,    &xwing_public_key};
  return kem;
}

}  // namespace hpke
