// Opening arbitrary bytes as a drop envelope never crashes. Inputs that start with a valid
// header reach the HPKE layers; the recipient key is fixed so runs are reproducible.
#include <cstddef>
#include <cstdint>

#include "zolt_drop/drop.hpp"

namespace {

const zolt_drop::KeyPair& recipient() {
  static const zolt_drop::KeyPair pair = zolt_drop::KeyPair::generate().value();
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crypto::ByteView input(data, size);
  (void)zolt_drop::open(recipient(), input, 0);
  // The same bytes behind a well-formed prefix, so the fuzzer need not find the header itself.
  crypto::Bytes framed{'Z', 'O', 'L', 'D', 0x01, 0x04, 0x60};
  framed.insert(framed.end(), input.begin(), input.end());
  (void)zolt_drop::open(recipient(), framed, 0);
  return 0;
}
