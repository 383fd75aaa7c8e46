// ML-KEM-768: K-PKE (FIPS 203 section 5) and the KEM around it (section 6), k = 3, eta1 = eta2 = 2,
// du = 10, dv = 4.
#include "pqkem/mlkem768.hpp"

#include <array>
#include <cstring>

#include "crypto/crypto.hpp"
#include "keccak.hpp"
#include "poly.hpp"

namespace pqkem::mlkem768 {

namespace {

using detail::Poly;
using detail::Sponge;

constexpr int kK = 3;
// 256 coefficients of 12 bits each: 256 * 12 / 8 = 384.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPkeSecretSize = kK * kPolyBytes;  // 1152
// Ten bits per coefficient give 256 * 10 / 8 = 320 bytes for each polynomial of u.
constexpr std::size_t kU = kK * 320;                     // 960 bytes of compressed u

using PolyVec = std::array<Poly, kK>;

// Zeroes secret intermediate values when they go out of scope.
template <class T>
struct Wiped {
  T value{};
  ~Wiped() { crypto::wipe(&value, sizeof value); }
};

void hash_h(std::uint8_t out[32], ByteView a) {
  Sponge s = detail::sha3_256();
  s.absorb(a);
  s.squeeze({out, 32});
}

// Absorbing a and then b hashes their concatenation without building a joined buffer. Key
// generation passes d and the byte k; encapsulation passes m and H(ek).
void hash_g(std::uint8_t out[64], ByteView a, ByteView b) {
  Sponge s = detail::sha3_512();
  s.absorb(a);
  s.absorb(b);
  s.squeeze({out, 64});
}

// Gives the key that decaps returns for a ciphertext that fails re-encryption. It depends on the
// secret z and on c, so the same bad ciphertext yields the same key each time.
void hash_j(std::uint8_t out[32], ByteView z, ByteView c) {
  Sponge s = detail::shake256();
  s.absorb(z);
  s.absorb(c);
  s.squeeze({out, 32});
}

// Â, or its transpose, from the public seed rho.
void expand_matrix(std::array<PolyVec, kK>& a, ByteView rho, bool transposed) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      // The index bytes are column then row. Swapping them yields the transpose with no copying:
      // entry [0][1] of the transpose uses bytes 0, 1, just as entry [1][0] of the plain matrix
      // does.
      const auto x = static_cast<std::uint8_t>(transposed ? i : j),
                 y = static_cast<std::uint8_t>(transposed ? j : i);
      detail::sample_ntt(a[i][j], rho, x, y);
    }
}

// r = sum_j a[j] * b[j] in the NTT domain (Montgomery-scaled).
void inner_product(Poly& r, const PolyVec& a, const PolyVec& b) {
  // The first product overwrites r, so callers may pass it uninitialised. Each product coefficient
  // is below 2q in magnitude, so the sum of three stays below 6q = 19974 and fits 16 bits until
  // the reduce.
  detail::basemul_montgomery(r, a[0], b[0]);
  for (int j = 1; j < kK; ++j) detail::basemul_acc_montgomery(r, a[j], b[j]);
  detail::reduce(r);
}

// K-PKE.KeyGen(d): writes ek (1184 bytes) and the PKE secret key (1152 bytes).
void pke_keygen(std::uint8_t* ek, std::uint8_t* dk_pke, ByteView d) {
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;
  const std::uint8_t k = kK;
  hash_g(rho_sigma.value.data(), d, {&k, 1});
  // rho is public and ends up in ek; sigma is secret and seeds the noise.
  const ByteView rho(rho_sigma.value.data(), 32), sigma(rho_sigma.value.data() + 32, 32);

  std::array<PolyVec, kK> a;
  expand_matrix(a, rho, false);
  Wiped<PolyVec> s, e;
  // The nonce runs through 0 to 2 for s and 3 to 5 for e. Reusing a value would produce the same
  // noise polynomial twice.
  std::uint8_t nonce = 0;
  for (auto& p : s.value) detail::sample_cbd2(p, sigma, nonce++);
  for (auto& p : e.value) detail::sample_cbd2(p, sigma, nonce++);
  for (auto& p : s.value) detail::ntt(p);
  for (auto& p : e.value) detail::ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly t;
    inner_product(t, a[i], s.value);
    // The inner product carries a factor 2^-16, which has to be cancelled before adding e, which
    // carries none.
    detail::tomont(t);
    detail::add(t, e.value[i]);
    // to_bytes adds q at most once, so it needs coefficients below q in magnitude. s needs no such
    // step here because ntt already reduced it.
    detail::reduce(t);
    detail::to_bytes({ek + i * kPolyBytes, kPolyBytes}, t);
    detail::to_bytes({dk_pke + i * kPolyBytes, kPolyBytes}, s.value[i]);
  }
  std::memcpy(ek + kK * kPolyBytes, rho.data(), 32);
}

// K-PKE.Encrypt(ek, m, r) into c (1088 bytes).
void pke_encrypt(std::uint8_t* c, ByteView ek, ByteView m, ByteView coins) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) detail::from_bytes(t[i], ek.subspan(i * kPolyBytes, kPolyBytes));
  std::array<PolyVec, kK> at;
  // Encryption multiplies by the transposed matrix, rebuilt from the 32-byte rho that follows t in
  // ek.
  expand_matrix(at, ek.subspan(kK * kPolyBytes, 32), true);

  Wiped<PolyVec> r, e1;
  Wiped<Poly> e2, mu, v;
  std::uint8_t nonce = 0;
  for (auto& p : r.value) detail::sample_cbd2(p, coins, nonce++);
  for (auto& p : e1.value) detail::sample_cbd2(p, coins, nonce++);
  detail::sample_cbd2(e2.value, coins, nonce++);
  // Only r enters the NTT domain. e1, e2 and mu are added after the inverse transform, so they
  // stay as plain coefficients.
  for (auto& p : r.value) detail::ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u;
    inner_product(u, at[i], r.value);
    // The inverse transform also multiplies by 2^16, cancelling the 2^-16 of the inner product, so
    // tomont is not needed here.
    detail::invntt_tomont(u);
    detail::add(u, e1.value[i]);
    detail::reduce(u);
    detail::compress10({c + i * 320, 320}, u);
  }
  inner_product(v.value, t, r.value);
  detail::invntt_tomont(v.value);
  detail::from_message(mu.value, m);
  detail::add(v.value, e2.value);
  detail::add(v.value, mu.value);
  detail::reduce(v.value);
  detail::compress4({c + kU, 128}, v.value);
}

// K-PKE.Decrypt(dk_pke, c) into the 32-byte message.
void pke_decrypt(std::uint8_t* m, ByteView dk_pke, ByteView c) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    detail::decompress10(u[i], c.subspan(i * 320, 320));
    // u must be in the NTT domain to be multiplied by s, which is stored transformed; v is only
    // used after the inverse transform and stays as it is.
    detail::ntt(u[i]);
  }
  Poly v;
  detail::decompress4(v, c.subspan(kU, 128));
  Wiped<PolyVec> s;
  Wiped<Poly> w;
  for (int i = 0; i < kK; ++i) detail::from_bytes(s.value[i], dk_pke.subspan(i * kPolyBytes, kPolyBytes));
  inner_product(w.value, s.value, u);
  detail::invntt_tomont(w.value);
  detail::sub_from(w.value, v);  // v - s^T u
  detail::reduce(w.value);
  // w is now the encoded message plus small noise, and rounding each coefficient to 0 or q/2
  // removes the noise.
  detail::to_message({m, 32}, w.value);
}

// All ones when the views differ, all zeros when equal; no early exit.
std::uint8_t differ_mask(ByteView a, ByteView b) {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  // diff is at most 255, so 0 - diff has its top bit set unless diff is 0. With diff = 4,
  // 0xFFFFFFFC >> 31 is 1 and the mask becomes all ones; with diff = 0 it stays 0.
  std::uint32_t mask = 0U - ((0U - diff) >> 31);
  __asm__ volatile("" : "+r"(mask));  // keep the compiler from turning the select into a branch
  return static_cast<std::uint8_t>(mask);
}

}  // namespace

// The same d and z reproduce the same pair. The parts of dk start at offsets 0, 1152, 2336 and
// 2368.
Result<KeyPair> keygen_derand(ByteView d, ByteView z) {
  if (d.size() != kSeedSize || z.size() != kSeedSize) return std::unexpected(Error::InvalidLength);
  KeyPair kp{SecretBytes(kDecapsulationKeySize), Bytes(kEncapsulationKeySize)};
  std::uint8_t* dk = kp.decapsulation_key.data();
  pke_keygen(kp.encapsulation_key.data(), dk, d);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPkeSecretSize, kp.encapsulation_key.data(), kEncapsulationKeySize);
  // Storing H(ek) lets decaps use it directly in G and lets check_decapsulation_key detect a
  // damaged ek.
  hash_h(dk + kPkeSecretSize + kEncapsulationKeySize, kp.encapsulation_key);
  std::memcpy(dk + kPkeSecretSize + kEncapsulationKeySize + 32, z.data(), 32);
  return kp;
}

Result<KeyPair> keygen() {
  Wiped<std::array<std::uint8_t, 64>> seeds;
  crypto::random_fill(seeds.value);
  return keygen_derand(ByteView(seeds.value).first(32), ByteView(seeds.value).subspan(32));
}

// Twelve bits can hold values up to 4095, so encodings of 3329 and above are refused. The trailing
// 32-byte rho may take any value.
bool check_encapsulation_key(ByteView ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  for (int i = 0; i < kK; ++i)
    if (!detail::is_canonical(ek.subspan(i * kPolyBytes, kPolyBytes))) return false;
  return true;
}

// Recomputes the hash of the embedded ek and compares it with the stored one; the secret
// polynomials and z are not covered.
bool check_decapsulation_key(ByteView dk) {
  if (dk.size() != kDecapsulationKeySize) return false;
  std::uint8_t h[32];
  hash_h(h, dk.subspan(kPkeSecretSize, kEncapsulationKeySize));
  return crypto::equal_ct(ByteView(h), dk.subspan(kPkeSecretSize + kEncapsulationKeySize, 32));
}

Result<Encapsulation> encaps_derand(ByteView ek, ByteView m) {
  // Tested ahead of the key check, which also returns false for a wrong size, so that a bad length
  // is reported as InvalidLength and not InvalidKey.
  if (m.size() != kSeedSize || ek.size() != kEncapsulationKeySize)
    return std::unexpected(Error::InvalidLength);
  if (!check_encapsulation_key(ek)) return std::unexpected(Error::InvalidKey);
  std::uint8_t h[32];
  hash_h(h, ek);
  Wiped<std::array<std::uint8_t, 64>> kr;  // (K, r) = G(m || H(ek))
  // Hashing H(ek) along with m ties both the shared secret and the coins to this particular key.
  hash_g(kr.value.data(), m, ByteView(h));
  Encapsulation out{SecretBytes(kr.value.begin(), kr.value.begin() + 32), Bytes(kCiphertextSize)};
  pke_encrypt(out.ciphertext.data(), ek, m, ByteView(kr.value).subspan(32));
  return out;
}

Result<Encapsulation> encaps(ByteView ek) {
  Wiped<std::array<std::uint8_t, 32>> m;
  crypto::random_fill(m.value);
  return encaps_derand(ek, m.value);
}

// A ciphertext of the right length that was altered causes no error: the caller gets a key derived
// from z and c, and learns of the mismatch only when the keys disagree.
Result<SecretBytes> decaps(ByteView dk, ByteView c) {
  if (dk.size() != kDecapsulationKeySize || c.size() != kCiphertextSize)
    return std::unexpected(Error::InvalidLength);
  if (!check_decapsulation_key(dk)) return std::unexpected(Error::InvalidKey);
  const ByteView dk_pke = dk.first(kPkeSecretSize);
  const ByteView ek = dk.subspan(kPkeSecretSize, kEncapsulationKeySize);
  const ByteView h = dk.subspan(kPkeSecretSize + kEncapsulationKeySize, 32);
  const ByteView z = dk.subspan(kPkeSecretSize + kEncapsulationKeySize + 32, 32);

  Wiped<std::array<std::uint8_t, 32>> m;
  pke_decrypt(m.value.data(), dk_pke, c);
  Wiped<std::array<std::uint8_t, 64>> kr;
  hash_g(kr.value.data(), m.value, h);
  Wiped<std::array<std::uint8_t, 32>> rejected;
  // Computed whether or not it is needed, so the amount of work does not reveal the outcome.
  hash_j(rejected.value.data(), z, c);
  Wiped<std::array<std::uint8_t, kCiphertextSize>> again;  // tells about m' when c is not genuine
  pke_encrypt(again.value.data(), ek, m.value, ByteView(kr.value).subspan(32));

  const std::uint8_t mask = differ_mask(c, again.value);
  SecretBytes key(kSharedSecretSize);
  // With mask 0 the second term vanishes and the real key byte remains; with mask 0xFF the byte
  // becomes kr ^ kr ^ rejected = rejected. No branch depends on the result.
  for (std::size_t i = 0; i < kSharedSecretSize; ++i)
    key[i] = static_cast<std::uint8_t>(kr.value[i] ^ (mask & (kr.value[i] ^ rejected.value[i])));
  return key;
}

}  // namespace pqkem::mlkem768
