// Opening arbitrary bytes as a drop envelope never crashes. The recipient key and the time are
// fixed, so runs are reproducible and the seed corpus (drop_open_corpus/ beside this
// binary, made by zolt_drop_fuzz_seeds) opens: mutations start from authentic envelopes.
#include <cstddef>
#include <cstdint>

#include "seeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const crypto::ByteView input(data, size);
  (void)zolt_drop::open(zolt_drop::fuzz::recipient(), input, zolt_drop::fuzz::kNow);
  // The same bytes behind a well-formed prefix, so the fuzzer need not find the header itself.
  crypto::Bytes framed{'Z', 'O', 'L', 'D', 0x01, 0x04, 0x60};
  framed.insert(framed.end(), input.begin(), input.end());
  (void)zolt_drop::open(zolt_drop::fuzz::recipient(), framed, zolt_drop::fuzz::kNow);
  return 0;
}
