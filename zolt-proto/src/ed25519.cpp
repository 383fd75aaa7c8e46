/*
 * Decides whether 32 bytes encode a point on the Ed25519 curve and verifies signatures with
 * OpenSSL. decode_point recovers the x coordinate from the encoded y by big-number arithmetic, and
 * ed25519_verify_plain runs it on the public key before OpenSSL sees that key. Every failure,
 * including a failed allocation, is reported as false.
 */
#include "zolt_proto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace zolt_proto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  return Bn(BN_new());
}

// Point decoding over public values only, so plain big-number arithmetic is fine here.
bool decode_point(crypto::ByteView key) {
  if (key.size() != 32) return false;
  std::array<unsigned char, 32> y_bytes;
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The encoding is little-endian, so the top bit of the last byte is the sign of x and the other
  // 255 bits are y. The bit must be cleared before y is read as a number.
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), d = bn(), t = bn(), x = bn(), e = bn(), vx2 = bn();
  if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !x || !e || !vx2) return false;
  BN_CTX* c = ctx.get();

  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(y_bytes.data(), 32, y.get());
  // Refuses a y that is not fully reduced, so a point has no second spelling: p + 1 would
  // otherwise stand for the same y as 1.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  // Division modulo p is multiplication by the inverse. The last step, p minus the quotient,
  // supplies the minus sign of d.
  BN_mod_inverse(d.get(), t.get(), p.get(), c);
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), c);
  BN_sub(d.get(), p.get(), d.get());

  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(y2.get(), y.get(), p.get(), c);
  BN_copy(u.get(), y2.get());
  BN_one(t.get());
  BN_mod_sub(u.get(), u.get(), t.get(), p.get(), c);
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c);
  BN_mod_add(v.get(), v.get(), t.get(), p.get(), c);

  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn();
  if (!v3 || !v7) return false;
  BN_mod_sqr(t.get(), v.get(), p.get(), c);
  BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), c);
  BN_mod_sqr(t.get(), v3.get(), p.get(), c);
  BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), c);
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), c);
  // Since p is 5 modulo 8, this single power gives a candidate root without a separate inversion
  // of v.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(x.get(), t.get(), e.get(), p.get(), c);
  BN_mod_mul(x.get(), x.get(), v3.get(), p.get(), c);
  BN_mod_mul(x.get(), x.get(), u.get(), p.get(), c);

  BN_mod_sqr(vx2.get(), x.get(), p.get(), c);
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), c);
  Bn minus_u = bn();
  if (!minus_u) return false;
  BN_mod_sub(minus_u.get(), p.get(), u.get(), p.get(), c);
  // The candidate satisfies v x^2 = u, or v x^2 = -u, in which case a factor of sqrt(-1) mends it.
  // With neither, u / v has no root and no point has this y.
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), minus_u.get()) != 0) return false;
    // x *= sqrt(-1); the root exists, only its value matters for the zero check below.
    BN_copy(e.get(), p.get());
    // 2 is not a square modulo p, so 2^((p-1)/4) squares to -1.
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    BN_set_word(t.get(), 2);
    BN_mod_exp(t.get(), t.get(), e.get(), p.get(), c);
    BN_mod_mul(x.get(), x.get(), t.get(), p.get(), c);
  }
  // Zero has no odd counterpart, so x = 0 with the sign bit set is refused. This concerns y = 1
  // and y = p - 1, where u is 0.
  return !(BN_is_zero(x.get()) && x_odd);
}

}  // namespace

bool ed25519_point_valid(crypto::ByteView key) {
  return decode_point(key);
}

bool ed25519_verify_plain(crypto::ByteView public_key, crypto::ByteView message, crypto::ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64 || !decode_point(public_key)) return false;
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // An empty view may carry a null pointer, so OpenSSL gets the address of a real byte together
  // with length 0.
  static const unsigned char kEmpty = 0;
  const unsigned char* tbs = message.empty() ? &kEmpty : message.data();
  // OpenSSL checks S < L and compares the recomputed R bytes (cofactorless), and does not refuse
  // small-order keys: the plain form.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), tbs, message.size()) == 1;
  // Reached on success and failure alike; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace zolt_proto
