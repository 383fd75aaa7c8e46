/*
 * Does the polynomial arithmetic, sampling and encoding for ML-KEM. Coefficients are signed 16-bit
 * values that are allowed to grow through additions and are brought back by Barrett or Montgomery
 * reduction before they could overflow. Products in the NTT domain leave a factor 2^-16, which
 * either tomont or invntt_tomont removes. The encoders first map coefficients to [0, q), so they
 * need input below q in magnitude, which callers obtain with reduce.
 */
#include "poly.hpp"

#include "crypto/bytes.hpp"
#include "keccak.hpp"

namespace pqkem::detail {

namespace {

// Check: -3327 * 3329 = -11075583 = -169 * 65536 + 1.
constexpr std::int16_t kQInv = -3327;  // q^-1 mod 2^16

// Returns a * 2^-16 mod q, below q in magnitude for |a| < q * 2^15. t * q agrees with a in the low
// 16 bits, so the difference shifts out exactly. For a = 1, t = -3327 and the result is 11075584
// >> 16 = 169.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// When one factor already carries 2^16, as the kZetas entries do, the result is the plain product
// mod q.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// Centred representative of a mod q, for |a| < 2^15.
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  // v = 20159 approximates 2^26 / q, and adding 2^25 rounds to the nearest quotient. For a = 3000
  // the quotient is 1 and the result -329; 1664 stays 1664, while 1665 becomes -1664.
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// Powers of the root of unity 17 in bit-reversed order, times 2^16, centred mod q.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int rev = 0;
    // Reverses seven bits: i = 1 gives rev = 64, so entry 1 is 17^64 * 2^16 mod q, which centres
    // to -758.
    for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
    std::int64_t v = 1;
    for (int k = 0; k < rev; ++k) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr auto kZetas = make_zetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kZetas[127] == 1628);

// Maps a centred or positive value below q in magnitude to [0, q) without branching.
inline std::uint16_t to_unsigned(std::int16_t a) {
  // The shift yields all ones for a negative value and zero otherwise, so q is added just to
  // negatives: -5 becomes 3324.
  a = static_cast<std::int16_t>(a + ((a >> 15) & kQ));
  return static_cast<std::uint16_t>(a);
}

}  // namespace

// Seven layers split the polynomial into 128 remainders of two coefficients. Each layer adds less
// than q to the magnitude, so input below q stays below 8q = 26632 and a single reduce at the end
// is enough.
void ntt(Poly& p) {
  auto& r = p.c;
  unsigned k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  reduce(p);
}

// Undoes the layers of ntt in reverse order, reading the zetas from 127 down to 1.
void invntt_tomont(Poly& p) {
  // Besides dividing out the 128 gathered over seven layers, f leaves one factor 2^16 after fqmul,
  // which cancels the 2^-16 of a preceding base multiplication.
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  auto& r = p.c;
  unsigned k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        // Because 17^128 = -1 mod q, the inverse of each zeta is the negative of another table
        // entry; subtracting in this order supplies that minus sign.
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : r) x = fqmul(x, f);
}

namespace {
// (a0 + a1 X)(b0 + b1 X) mod (X^2 - zeta)
inline void basemul(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2], std::int16_t zeta) {
  // The extra fqmul by zeta cancels against the 2^16 stored in zeta, so both terms carry the same
  // 2^-16 and may be added. Each sum stays below 2q in magnitude.
  r[0] = static_cast<std::int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}
}  // namespace

void basemul_montgomery(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN / 4; ++i) {
    // Each group of four coefficients holds two remainders, modulo X^2 - zeta and X^2 + zeta,
    // using the same entries 64 to 127 as the last layer of ntt.
    basemul(&r.c[4 * i], &a.c[4 * i], &b.c[4 * i], kZetas[64 + i]);
    basemul(&r.c[4 * i + 2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<std::int16_t>(-kZetas[64 + i]));
  }
}

void basemul_acc_montgomery(Poly& r, const Poly& a, const Poly& b) {
  Poly t;
  basemul_montgomery(t, a, b);
  add(r, t);
}

void tomont(Poly& p) {
  // 2^32 mod q = 1353; one Montgomery reduction then leaves x * 2^16.
  constexpr std::int16_t f = static_cast<std::int16_t>((1ULL << 32) % kQ);
  for (auto& x : p.c) x = montgomery_reduce(static_cast<std::int32_t>(x) * f);
}

void reduce(Poly& p) {
  for (auto& x : p.c) x = barrett_reduce(x);
}

void add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub_from(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - r.c[i]);
}

void sample_ntt(Poly& p, In rho32, std::uint8_t x, std::uint8_t y) {
  Sponge xof = shake128();
  const std::uint8_t xy[2] = {x, y};
  xof.absorb(rho32.first(32));
  xof.absorb(xy);
  // Three blocks are 504 bytes, or 336 candidates, of which about 273 pass on average, so a refill
  // is seldom needed. Both 504 and 168 are multiples of 3, so no group of three bytes straddles a
  // refill.
  std::uint8_t buf[3 * kShake128Rate];
  xof.squeeze_blocks(buf);
  std::size_t pos = 0, len = sizeof buf;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > len) {
      xof.squeeze_blocks(std::span(buf, kShake128Rate));
      pos = 0;
      len = kShake128Rate;
    }
    // Three bytes hold two 12-bit candidates: 0x34, 0x12, 0xAB give d1 = 0x234 and d2 = 0xAB1.
    const std::uint16_t d1 = static_cast<std::uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) p.c[n++] = static_cast<std::int16_t>(d1);
    // d1 may just have filled the last slot, hence the second test of n.
    if (d2 < kQ && n < kN) p.c[n++] = static_cast<std::int16_t>(d2);
  }
}

void sample_cbd2(Poly& p, In sigma32, std::uint8_t nonce) {
  std::uint8_t buf[128];
  Sponge prf = shake256();
  prf.absorb(sigma32.first(32));
  prf.absorb(std::span(&nonce, 1));
  prf.squeeze(buf);
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) |
                            (static_cast<std::uint32_t>(buf[4 * i + 1]) << 8) |
                            (static_cast<std::uint32_t>(buf[4 * i + 2]) << 16) |
                            (static_cast<std::uint32_t>(buf[4 * i + 3]) << 24);
    // Adds neighbouring bits into two-bit fields holding 0 to 2, so no carry crosses fields. Each
    // coefficient is the difference of two fields: the bits 0111 give 2 - 1 = 1.
    const std::uint32_t d = (t & 0x55555555U) + ((t >> 1) & 0x55555555U);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
  crypto::wipe(buf, sizeof buf);
}

// Packs two 12-bit values into three bytes: 0xABC and 0x123 become BC, 3A, 12.
void to_bytes(Out out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t t0 = to_unsigned(p.c[2 * i]), t1 = to_unsigned(p.c[2 * i + 1]);
    out[3 * i] = static_cast<std::uint8_t>(t0);
    out[3 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(t1 >> 4);
  }
}

void from_bytes(Poly& p, In in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>((in[3 * i] | (in[3 * i + 1] << 8)) & 0xFFF);
    p.c[2 * i + 1] = static_cast<std::int16_t>(((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4)) & 0xFFF);
  }
}

bool is_canonical(In in) {
  Poly p;
  from_bytes(p, in);
  bool ok = true;
  // Scans all coefficients without stopping at the first bad one.
  for (auto x : p.c) ok &= x < kQ;
  return ok;
}

void compress10(Out out, const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint16_t t[4];
    for (int j = 0; j < 4; ++j) {
      std::uint64_t d = to_unsigned(p.c[4 * i + j]);
      // 1290167 approximates 2^32 / q, and the product needs 64 bits. The mask below wraps a
      // rounded 1024 to 0, as happens for 3328. Division is avoided because its duration can
      // depend on secret operands.
      d = ((d << 10) + 1665) * 1290167;  // round(d * 2^10 / q) without a division
      t[j] = static_cast<std::uint16_t>((d >> 32) & 0x3FF);
    }
    out[5 * i] = static_cast<std::uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress10(Poly& p, In in) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* a = &in[5 * i];
    const std::uint16_t t[4] = {static_cast<std::uint16_t>((a[0] | (a[1] << 8)) & 0x3FF),
                                static_cast<std::uint16_t>(((a[1] >> 2) | (a[2] << 6)) & 0x3FF),
                                static_cast<std::uint16_t>(((a[2] >> 4) | (a[3] << 4)) & 0x3FF),
                                static_cast<std::uint16_t>(((a[3] >> 6) | (a[4] << 2)) & 0x3FF)};
    // Adding 512 rounds to nearest; the largest input, 1023, gives 3326, so results stay below q
    // as ntt requires.
    for (int j = 0; j < 4; ++j)
      p.c[4 * i + j] = static_cast<std::int16_t>((static_cast<std::uint32_t>(t[j]) * kQ + 512) >> 10);
  }
}

void compress4(Out out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    std::uint8_t t[2];
    for (int j = 0; j < 2; ++j) {
      std::uint32_t d = to_unsigned(p.c[2 * i + j]);
      // The product can exceed 32 bits, but wrapping loses only bits above 31, while the result is
      // taken from bits 28 to 31. Thus 3328 rounds to 16 and is stored as 0.
      d = ((d << 4) + 1665) * 80635;  // round(d * 2^4 / q)
      t[j] = static_cast<std::uint8_t>((d >> 28) & 0xF);
    }
    out[i] = static_cast<std::uint8_t>(t[0] | (t[1] << 4));
  }
}

void decompress4(Poly& p, In in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(((in[i] & 15) * kQ + 8) >> 4);
    p.c[2 * i + 1] = static_cast<std::int16_t>(((in[i] >> 4) * kQ + 8) >> 4);
  }
}

void from_message(Poly& p, In msg) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      const auto bit = static_cast<std::int16_t>((msg[i] >> j) & 1);
      // Negating the bit makes a mask of all ones or zeros, so a set bit becomes 1665 and a clear
      // one 0 with no branch on the message.
      p.c[8 * i + j] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
    }
}

void to_message(Out msg, const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint32_t t = to_unsigned(p.c[8 * i + j]);
      // Values from 833 to 2496 decode to 1 and the rest to 0, so noise of up to 831 around 1665
      // is tolerated.
      t = ((t << 1) + 1665) * 80635;  // round(t * 2 / q)
      byte = static_cast<std::uint8_t>(byte | (((t >> 28) & 1) << j));
    }
    msg[i] = byte;
  }
}

}  // namespace pqkem::detail
