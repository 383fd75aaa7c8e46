/*
 * Implements the primitives on two libraries: OpenSSL does the SHA hashes, HMAC, HKDF and AES-GCM,
 * while libsodium does the curves, the ChaCha AEADs, BLAKE2b, random bytes and wiping. One-shot
 * hashes take a cached algorithm and run through one shared digest routine; HKDF runs on HMAC
 * states that are keyed once and copied for each block. Functions that need libsodium set up call
 * init() first, which does its work once per process. Wrong sizes end the process when sealing,
 * signing or deriving a public key, but give false or nullopt when opening, verifying or agreeing
 * on a key.
 */
#include "crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

// Pairs with the extern template declaration in the header; without this definition, code that
// uses members of SecretBytes could fail to link.
template class std::vector<std::uint8_t, crypto::ZeroingAllocator<std::uint8_t>>;

namespace crypto {

namespace {

// Wrong key, nonce and output sizes also end up here, so for the functions that call it those
// sizes are preconditions and not errors a caller can handle.
[[noreturn]] void fatal(const char* what) {
  // Only reached when the primitives library itself is broken (allocation or provider failure);
  // continuing would risk using uninitialised key material.
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// These deleters let unique_ptr free an OpenSSL context on every return path, early failures
// included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Fetched once: naming a digest by `EVP_sha256()` and the like makes OpenSSL look its
// implementation up again on every use, which costs as much as hashing a short message.
enum class Md { sha256, sha512, sha3_256, shake128, shake256 };

// The table is built on the first call; the language makes other threads wait for that. Its
// entries are kept for the life of the process, so callers must not free them.
const EVP_MD* md(Md which) {
  static const std::array<const EVP_MD*, 5> all = [] {
    std::array<const EVP_MD*, 5> out{};
    // The order must follow the enumerators of Md, whose values are used as indexes: Md::sha3_256
    // is 2 and picks "SHA3-256". A new enumerator needs a name here and a larger array.
    const char* names[] = {"SHA2-256", "SHA2-512", "SHA3-256", "SHAKE-128", "SHAKE-256"};
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!(out[i] = EVP_MD_fetch(nullptr, names[i], nullptr))) fatal(names[i]);
    return out;
  }();
  return all[static_cast<std::size_t>(which)];
}

// Hashes data in one go. For a fixed-length hash out must have room for the whole digest, because
// its length is compared with out_len only after it is written. With xof set, out_len decides how
// many bytes are produced.
void digest(const EVP_MD* md, ByteView data, std::uint8_t* out, std::size_t out_len, bool xof) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    fatal("digest");
  if (xof) {
    if (EVP_DigestFinalXOF(ctx.get(), out, out_len) != 1) fatal("digest");
  } else {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != out_len) fatal("digest");
  }
}

void need(bool ok, const char* what) {
  if (!ok) fatal(what);
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  // An empty vector may hand over a null pointer, so null and zero size do nothing.
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool equal_ct(ByteView a, ByteView b) noexcept {
  // The lengths are not hidden: unequal ones return at once. For equal lengths the time does not
  // depend on where the contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // 0x2f gives digits[2] and digits[15], which is "2f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

void init() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on with a
  // library half set up.
  std::call_once(once, [] {
    // sodium_init returns 1 when it has already run, for example from elsewhere in the process, so
    // only a negative result is a failure.
    need(sodium_init() >= 0, "sodium_init");
    // OpenSSL registers its exit clean-up when it starts. Starting it here, before callers create
    // long-lived threads that use it, makes those threads end (and free their per-thread state)
    // before that clean-up runs.
    need(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1, "OpenSSL init");
  });
}

void random_fill(std::span<std::uint8_t> out) {
  init();
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

Digest32 sha256(ByteView data) {
  Digest32 out;
  // out starts uninitialised; digest either fills all 32 bytes or ends the process.
  digest(md(Md::sha256), data, out.data(), out.size(), false);
  return out;
}

Digest64 sha512(ByteView data) {
  Digest64 out;
  digest(md(Md::sha512), data, out.data(), out.size(), false);
  return out;
}

Digest32 sha3_256(ByteView data) {
  Digest32 out;
  digest(md(Md::sha3_256), data, out.data(), out.size(), false);
  return out;
}

Bytes shake128(ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  // A length of zero returns an empty result without calling OpenSSL, as the empty vector may have
  // no buffer. For one input, a shorter output is a prefix of a longer one.
  if (out_len) digest(md(Md::shake128), data, out.data(), out_len, true);
  return out;
}

Bytes shake256(ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  if (out_len) digest(md(Md::shake256), data, out.data(), out_len, true);
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The header holds the context as void*, which keeps OpenSSL's types out of it, hence the casts
  // in these members.
  need(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md(Md::sha256), nullptr) == 1,
       "sha256 init");
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Sha256::update(ByteView data) {
  // Pieces are joined without a separator: "a" followed by "bc" hashes like "abc".
  need(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1, "sha256 update");
}
Digest32 Sha256::finish() {
  Digest32 out;
  unsigned int n = 0;
  need(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) == 1, "sha256 final");
  // Starts a new message at once, so the object can be used again after finish; without this a
  // later update would act on a finished context.
  need(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md(Md::sha256), nullptr) == 1, "sha256 init");
  return out;
}

// OpenSSL 3 marks its SHA-256 block interface deprecated in favour of EVP, whose per-call
// dispatch and copies cost more than the two or three blocks an HKDF step hashes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// HMAC-SHA256 (RFC 2104) over OpenSSL's own SHA-256 block function, which runs on the processor's
// SHA instructions where it has them. The key's two padded blocks are hashed once and their
// states copied per use, so an HKDF block costs the hash of its data and one more block.
struct HmacSha256 {
  // The hash states after the block key ^ 0x36 (inner) and the block key ^ 0x5c (outer). They stay
  // as built; each message works on a copy.
  SHA256_CTX inner, outer;

  explicit HmacSha256(ByteView key) {
    // The zero fill is the padding HMAC asks for: an empty key leaves 64 zero bytes and a 20-byte
    // key is followed by 44.
    std::uint8_t pad[SHA256_CBLOCK] = {};
    // Only keys above 64 bytes are hashed: a 131-byte key becomes 32 digest bytes and 32 zeros,
    // while one of exactly 64 is used as it is.
    if (key.size() > sizeof pad)
      SHA256(key.data(), key.size(), pad);
    else if (!key.empty())
      std::memcpy(pad, key.data(), key.size());
    for (auto& b : pad) b ^= 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, sizeof pad);
    // Removes the first mask and applies the second in one pass, since k ^ 0x36 ^ (0x36 ^ 0x5c)
    // equals k ^ 0x5c.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, sizeof pad);
    wipe(pad, sizeof pad);
  }
  ~HmacSha256() {
    // Either state is derived from the key, and the two together are enough to compute tags
    // without it.
    wipe(&inner, sizeof inner);
    wipe(&outer, sizeof outer);
  }
  // No copies, so the destructor wipes the only pair of states.
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Ends the message hashed into `ctx` (a copy of `inner`) and writes the tag into `out`.
  void finish(SHA256_CTX& ctx, std::uint8_t* out) const {
    // out first takes the inner digest and then feeds the outer hash, so it needs room for 32
    // bytes even before the final tag is written.
    SHA256_Final(out, &ctx);
    ctx = outer;
    SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH);
    SHA256_Final(out, &ctx);
    // ctx held keyed state; the caller has to copy inner again for another message.
    wipe(&ctx, sizeof ctx);
  }
};

}  // namespace

Digest32 hmac_sha256(ByteView key, ByteView data) {
  const HmacSha256 mac(key);
  SHA256_CTX ctx = mac.inner;
  SHA256_Update(&ctx, data.data(), data.size());
  Digest32 out;
  mac.finish(ctx, out.data());
  return out;
}

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) {
  // RFC 5869: an absent salt is HashLen zero bytes, which HMAC pads to the same key.
  auto prk = hmac_sha256(salt, ikm);
  // The digest array does not zero itself, so its bytes move into a zeroing buffer and the array
  // is wiped.
  SecretBytes out(prk.begin(), prk.end());
  wipe(prk.data(), prk.size());
  return out;
}

std::optional<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The temporary lives until expand has returned and is then wiped. For several infos under one
  // PRK, keep an HkdfSha256 to avoid keying it again.
  return HkdfSha256(prk).expand(info, length);
}

// The header reserves plain bytes for this type; if it outgrew them the build would stop here
// instead of the constructor writing past the end.
static_assert(sizeof(HmacSha256) <= 256 && alignof(HmacSha256) <= 16);

HkdfSha256::HkdfSha256(ByteView prk) {
  // Builds the keyed states inside the byte array, which is not an HmacSha256 to the compiler. The
  // destructor must therefore be called by hand, and launder is needed to reach the object.
  new (keyed_.data()) HmacSha256(prk);
}

HkdfSha256::~HkdfSha256() {
  std::launder(reinterpret_cast<HmacSha256*>(keyed_.data()))->~HmacSha256();
}

std::optional<SecretBytes> HkdfSha256::expand(ByteView info, std::size_t length) const {
  // The block counter is one byte and starts at 1, so 255 blocks of 32 bytes, or 8160 bytes, are
  // the most it can number. A length of zero gives an empty buffer, not nullopt.
  if (length > 255 * 32) return std::nullopt;
  const HmacSha256& mac = *std::launder(reinterpret_cast<const HmacSha256*>(keyed_.data()));
  SecretBytes out(length);
  std::uint8_t block[SHA256_DIGEST_LENGTH];
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, info and the counter. For length 42 the first
  // block gives 32 bytes and the second its first 10. At 8160 bytes the counter wraps to 0 after
  // block 255, but done has reached length by then and the loop ends.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    SHA256_CTX ctx = mac.inner;
    // The first block has no predecessor, and block is still uninitialised then.
    if (counter > 1) SHA256_Update(&ctx, block, sizeof block);
    SHA256_Update(&ctx, info.data(), info.size());
    SHA256_Update(&ctx, &counter, 1);
    mac.finish(ctx, block);
    std::size_t take = std::min<std::size_t>(sizeof block, length - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
  }
  // The last block may hold bytes past the requested length, and all of it is key material.
  wipe(block, sizeof block);
  return out;
}

#pragma GCC diagnostic pop

Ed25519KeyPair ed25519_from_seed(ByteView seed32) {
  init();
  if (seed32.size() != kEd25519Seed) fatal("ed25519 seed length");
  Ed25519KeyPair kp;
  kp.seed.assign(seed32.begin(), seed32.end());
  // libsodium's secret key is the seed followed by the public key. Both are kept in kp, so this
  // copy is wiped.
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(kp.public_key.data(), sk, seed32.data());
  wipe(sk, sizeof sk);
  return kp;
}

Ed25519KeyPair ed25519_generate() {
  SecretBytes seed(kEd25519Seed);
  random_fill(seed);
  return ed25519_from_seed(seed);
}

std::array<std::uint8_t, kEd25519Signature> ed25519_sign(ByteView seed32, ByteView message) {
  init();
  if (seed32.size() != kEd25519Seed) fatal("ed25519 seed length");
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // The key pair is derived from the seed on every call; pk is filled only because the call
  // demands it.
  crypto_sign_seed_keypair(pk, sk, seed32.data());
  std::array<std::uint8_t, kEd25519Signature> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  wipe(sk, sizeof sk);
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  init();
  // libsodium takes no lengths for these two and would read 32 and 64 bytes regardless, so the
  // sizes must be checked first.
  if (public_key.size() != kEd25519Public || signature.size() != kEd25519Signature) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
         0;
}

std::array<std::uint8_t, kX25519Key> x25519_public(ByteView secret32) {
  init();
  if (secret32.size() != kX25519Key) fatal("x25519 key length");
  std::array<std::uint8_t, kX25519Key> pub;
  crypto_scalarmult_base(pub.data(), secret32.data());
  return pub;
}

std::optional<SecretBytes> x25519(ByteView secret32, ByteView public32) {
  init();
  // Unlike x25519_public, a wrong size is an ordinary failure here, for the secret as well as for
  // the public key.
  if (secret32.size() != kX25519Key || public32.size() != kX25519Key) return std::nullopt;
  SecretBytes shared(kX25519Key);
  if (crypto_scalarmult(shared.data(), secret32.data(), public32.data()) != 0) return std::nullopt;
  return shared;
}

Bytes chacha20poly1305_seal(ByteView key, ByteView nonce12, ByteView aad, ByteView plaintext) {
  init();
  if (key.size() != kAeadKey || nonce12.size() != kChaChaNonce) fatal("chacha20poly1305 parameters");
  // The result is exactly the plaintext plus 16 bytes, so the length stored in n is not needed. A
  // nonce must not be used twice with the same key.
  Bytes out(plaintext.size() + kAeadTag);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce12.data(), key.data());
  return out;
}

std::optional<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce12, ByteView aad,
                                                 ByteView ciphertext) {
  init();
  // Anything shorter than the tag must stop here, or the subtraction below would wrap to a huge
  // size. Exactly 16 bytes can open to an empty plaintext, which is a value and not nullopt.
  if (key.size() != kAeadKey || nonce12.size() != kChaChaNonce || ciphertext.size() < kAeadTag)
    return std::nullopt;
  SecretBytes out(ciphertext.size() - kAeadTag);
  unsigned long long n = 0;
  // A non-zero result means the tag did not match; the buffer is then dropped and zeroed, and the
  // caller gets no plaintext.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce12.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

Bytes xchacha20poly1305_seal(ByteView key, ByteView nonce24, ByteView aad, ByteView plaintext) {
  init();
  // The 24-byte nonce is the difference from chacha20poly1305_seal; it is long enough to be picked
  // at random for each message.
  if (key.size() != kAeadKey || nonce24.size() != kXChaChaNonce) fatal("xchacha20poly1305 parameters");
  Bytes out(plaintext.size() + kAeadTag);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce24.data(), key.data());
  return out;
}

std::optional<SecretBytes> xchacha20poly1305_open(ByteView key, ByteView nonce24, ByteView aad,
                                                  ByteView ciphertext) {
  init();
  if (key.size() != kAeadKey || nonce24.size() != kXChaChaNonce || ciphertext.size() < kAeadTag)
    return std::nullopt;
  SecretBytes out(ciphertext.size() - kAeadTag);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(), nonce24.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  return out;
}

namespace {

// Runs AES-128-GCM in either direction. The steps must keep their order: cipher, nonce length, key
// and nonce, additional data, then the data itself. tag is read when decrypting and written when
// encrypting.
bool gcm(bool encrypt, ByteView key, ByteView nonce, ByteView aad, ByteView in, std::uint8_t* out,
         std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The cipher is chosen without a key first, because the nonce length has to be set before the
  // nonce is loaded.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1)
    return false;
  // A null output tells OpenSSL that these bytes are only authenticated, not encrypted.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  // The expected tag has to be in place before the final call, which compares it and fails on a
  // mismatch. When encrypting, the tag exists only after that call.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTag, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + in.size(), &n) != 1) return false;
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTag, tag) != 1) return false;
  return true;
}

}  // namespace

Bytes aes128gcm_seal(ByteView key, ByteView nonce12, ByteView aad, ByteView plaintext) {
  if (key.size() != 16 || nonce12.size() != kChaChaNonce) fatal("aes128gcm parameters");
  Bytes out(plaintext.size() + kAeadTag);
  // The tag goes right behind the ciphertext; an empty plaintext gives the 16 tag bytes alone.
  if (!gcm(true, key, nonce12, aad, plaintext, out.data(), out.data() + plaintext.size())) fatal("aes128gcm");
  return out;
}

std::optional<SecretBytes> aes128gcm_open(ByteView key, ByteView nonce12, ByteView aad, ByteView ciphertext) {
  if (key.size() != 16 || nonce12.size() != kChaChaNonce || ciphertext.size() < kAeadTag) return std::nullopt;
  std::size_t n = ciphertext.size() - kAeadTag;
  SecretBytes out(n + 16);  // room for the final block OpenSSL may touch
  std::uint8_t tag[kAeadTag];
  std::memcpy(tag, ciphertext.data() + n, kAeadTag);
  // Plaintext is written to out before the tag is checked, so a failure must return without it.
  if (!gcm(false, key, nonce12, aad, ciphertext.first(n), out.data(), tag)) return std::nullopt;
  out.resize(n);
  return out;
}

Bytes blake2b(ByteView data, std::size_t out_len, ByteView key) {
  init();
  if (out_len < crypto_generichash_BYTES_MIN || out_len > crypto_generichash_BYTES_MAX ||
      key.size() > crypto_generichash_KEYBYTES_MAX)
    fatal("blake2b parameters");
  Bytes out(out_len);
  // An empty key selects the unkeyed hash, passed as a null pointer with size 0.
  crypto_generichash(out.data(), out_len, data.data(), data.size(), key.empty() ? nullptr : key.data(),
                     key.size());
  return out;
}

SecretBytes ed25519_expand(ByteView seed32) {
  init();
  if (seed32.size() != kEd25519Seed) fatal("ed25519 seed length");
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  // sk receives the seed and then the public key, so pk is a duplicate and is dropped.
  crypto_sign_seed_keypair(pk, sk.data(), seed32.data());
  return sk;
}

std::array<std::uint8_t, kEd25519Signature> ed25519_sign_expanded(ByteView expanded64, ByteView message) {
  init();
  // Only the length is checked, so pass a result of ed25519_expand, whose second half is the
  // public key that belongs to the seed.
  if (expanded64.size() != kEd25519Expanded) fatal("ed25519 expanded key length");
  std::array<std::uint8_t, kEd25519Signature> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded64.data());
  return sig;
}

void chacha20poly1305_seal_append(Bytes& out, ByteView key, ByteView nonce12, ByteView aad,
                                  ByteView plaintext) {
  init();
  if (key.size() != kAeadKey || nonce12.size() != kChaChaNonce) fatal("chacha20poly1305 parameters");
  // The old size marks where the ciphertext starts. With 2 bytes present and a 114-byte plaintext,
  // out grows to 132 and writing begins at offset 2. The resize may move the buffer, so its
  // address is taken afterwards.
  std::size_t at = out.size();
  out.resize(at + plaintext.size() + kAeadTag);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &n, plaintext.data(), plaintext.size(),
                                            aad.data(), aad.size(), nullptr, nonce12.data(), key.data());
}

}  // namespace crypto
