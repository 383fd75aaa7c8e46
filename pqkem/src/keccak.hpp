#pragma once
// Keccak-f[1600] and the FIPS 202 sponges ML-KEM needs. Our own, because the matrix expansion makes
// many short calls and a library's per-call setup would dominate them.

#include <cstddef>
#include <cstdint>
#include <span>

namespace pqkem::detail {

void keccak_f1600(std::uint64_t state[25]);

// One sponge: absorb any number of pieces, then squeeze any number of bytes.
class Sponge {
 public:
  Sponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  ~Sponge();
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;

  void absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  // Whole rate-sized blocks straight from the state; `out` holds a multiple of the rate.
  void squeeze_blocks(std::span<std::uint8_t> out);

 private:
  void finish();
  std::uint64_t s_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline constexpr std::size_t kShake128Rate = 168, kShake256Rate = 136, kSha3_256Rate = 136,
                             kSha3_512Rate = 72;

inline Sponge shake128() {
  return {kShake128Rate, 0x1F};
}
inline Sponge shake256() {
  return {kShake256Rate, 0x1F};
}
inline Sponge sha3_256() {
  return {kSha3_256Rate, 0x06};
}
inline Sponge sha3_512() {
  return {kSha3_512Rate, 0x06};
}

}  // namespace pqkem::detail
