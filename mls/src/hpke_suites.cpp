// Binds the cipher suites to the HPKE library: DHKEM(X25519) for suites 1 and 3, X-Wing for 0x004D,
// HKDF-SHA256 throughout, and the suite's AEAD.
#include <string>

#include "hpke/hpke.hpp"
#include "mls/hpke.hpp"

namespace mls {

namespace {

// Supplies the Hpke object for a cipher suite id. hpke_for_suite() maps the id to KEM and AEAD ids
// and returns a Library, which forwards to the HPKE library and turns its errors into crypto
// errors. If the library has no such combination it returns an Unavailable, whose operations all
// fail, so callers get an object either way and can ask available() first.
class Unavailable final : public Hpke {
 public:
  Result<HpkeCiphertext> seal(ByteView, ByteView, ByteView, ByteView) const override { return none(); }
  Result<SecretBytes> open(ByteView, ByteView, ByteView, ByteView, ByteView) const override { return none(); }
  Result<HpkeKeyPair> derive_key_pair(ByteView) const override { return none(); }
  Result<HpkeKeyPair> generate_key_pair() const override { return none(); }
  Result<Bytes> public_key_of(ByteView) const override { return none(); }
  bool available() const override { return false; }

 private:
  static std::unexpected<Error> none() { return fail_crypto("HPKE is not available for this cipher suite"); }
};

// Returns a bare std::unexpected, which converts to a Result of any value type, so methods with
// different results can share it.
std::unexpected<Error> hpke_error(const char* what, hpke::Error e) {
  return fail_crypto(std::string("HPKE ") + what + ": " + std::string(hpke::name(e)));
}

class Library final : public Hpke {
 public:
  explicit Library(hpke::Suite suite) : suite_(suite) {}

  Result<HpkeCiphertext> seal(ByteView public_key, ByteView info, ByteView aad,
                              ByteView plaintext) const override {
    auto sealed = hpke::seal_base(suite_, public_key, info, aad, plaintext);
    if (!sealed) return hpke_error("seal", sealed.error());
    return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
  }
  Result<SecretBytes> open(ByteView private_key, ByteView kem_output, ByteView info, ByteView aad,
                           ByteView ciphertext) const override {
    // The library takes the KEM output before the private key, the reverse of this method. Both
    // are plain byte views, so the compiler would not notice a swap.
    auto opened = hpke::open_base(suite_, kem_output, private_key, info, aad, ciphertext);
    if (!opened) return hpke_error("open", opened.error());
    return std::move(*opened);
  }
  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const override {
    auto kp = hpke::derive_key_pair(suite_, ikm);
    if (!kp) return hpke_error("key derivation", kp.error());
    return HpkeKeyPair{std::move(kp->private_key), std::move(kp->public_key)};
  }
  Result<HpkeKeyPair> generate_key_pair() const override {
    auto kp = hpke::generate_key_pair(suite_);
    if (!kp) return hpke_error("key generation", kp.error());
    return HpkeKeyPair{std::move(kp->private_key), std::move(kp->public_key)};
  }
  Result<Bytes> public_key_of(ByteView private_key) const override {
    // Goes straight to the KEM, since deriving a public key involves neither the KDF nor the AEAD.
    auto pk = suite_.kem.public_key(private_key);
    if (!pk) return hpke_error("public key", pk.error());
    return std::move(*pk);
  }

 private:
  hpke::Suite suite_;
};

}  // namespace

// Suite 1 gives X25519 with AEAD 0x0001, suite 3 gives X25519 with 0x0003, and 0x004D gives X-Wing
// with 0x0003. Other ids map as suite 3 does, so a suite with another KEM or AEAD needs its own
// case here.
std::shared_ptr<const Hpke> hpke_for_suite(std::uint16_t suite) {
  std::uint16_t kem = suite == 0x004D ? hpke::kem_id::kXWing : hpke::kem_id::kX25519;
  std::uint16_t aead = suite == 0x0001 ? 0x0001 : 0x0003;
  if (auto s = hpke::suite_for_ids(kem, 0x0001, aead)) return std::make_shared<Library>(*s);
  return std::make_shared<Unavailable>();
}

}  // namespace mls
