// Binds the cipher suites to an HPKE implementation.
#include "mls/hpke.hpp"

namespace mls {

namespace {

class Unavailable final : public Hpke {
 public:
  Result<HpkeCiphertext> seal(ByteView, ByteView, ByteView, ByteView) const override { return none(); }
  Result<SecretBytes> open(ByteView, ByteView, ByteView, ByteView, ByteView) const override { return none(); }
  Result<HpkeKeyPair> derive_key_pair(ByteView) const override { return none(); }
  Result<HpkeKeyPair> generate_key_pair() const override { return none(); }
  Result<Bytes> public_key_of(ByteView) const override { return none(); }

 private:
  static std::unexpected<Error> none() { return fail("HPKE is not available for this cipher suite"); }
};

}  // namespace

std::shared_ptr<const Hpke> hpke_for_suite(std::uint16_t) { return std::make_shared<Unavailable>(); }

}  // namespace mls
