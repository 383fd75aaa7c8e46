#pragma once
// Polynomials of ML-KEM (FIPS 203): arithmetic mod q = 3329 in Montgomery form, the NTT, sampling,
// compression and byte encodings. No branch or table index here depends on coefficient values,
// except the rejection sampling of the public matrix.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pqkem::detail {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;

struct Poly {
  std::array<std::int16_t, kN> c;
};

using In = std::span<const std::uint8_t>;
using Out = std::span<std::uint8_t>;

void ntt(Poly& p);            // result reduced to |c| < q
void invntt_tomont(Poly& p);  // inverse NTT times the Montgomery factor
// r = a * b in the NTT domain, scaled by 2^-16.
void basemul_montgomery(Poly& r, const Poly& a, const Poly& b);
void basemul_acc_montgomery(Poly& r, const Poly& a, const Poly& b);  // r += a * b * 2^-16 (unreduced)
void tomont(Poly& p);
void reduce(Poly& p);                   // centred Barrett reduction
void add(Poly& r, const Poly& a);       // r += a (unreduced)
void sub_from(Poly& r, const Poly& a);  // r = a - r (unreduced)

// SampleNTT: uniform coefficients from SHAKE128(rho || x || y), by rejection (public input).
void sample_ntt(Poly& p, In rho32, std::uint8_t x, std::uint8_t y);
// SamplePolyCBD with eta = 2 from SHAKE256(sigma || nonce, 128).
void sample_cbd2(Poly& p, In sigma32, std::uint8_t nonce);

// ByteEncode_12 / ByteDecode_12 (384 bytes). Decoding keeps 12-bit values, which may exceed q.
void to_bytes(Out out384, const Poly& p);
void from_bytes(Poly& p, In in384);
// True when every 12-bit value of the encoding is below q (the encapsulation key check).
bool is_canonical(In in384);

// Compress_d then ByteEncode_d, and the inverse, for d = 10 (320 bytes) and d = 4 (128 bytes).
void compress10(Out out320, const Poly& p);
void decompress10(Poly& p, In in320);
void compress4(Out out128, const Poly& p);
void decompress4(Poly& p, In in128);
// The 32-byte message: Decompress_1 / Compress_1.
void from_message(Poly& p, In msg32);
void to_message(Out msg32, const Poly& p);

}  // namespace pqkem::detail
