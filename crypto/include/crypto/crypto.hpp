#pragma once
// Cryptographic primitives over libsodium and OpenSSL. Every function is thread-safe; `init` is
// called implicitly and may be called again.

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"

namespace crypto {

void init();

// Random bytes from the system source.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// Hashes.
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
Digest32 sha256(ByteView data);
Digest64 sha512(ByteView data);
Digest32 sha3_256(ByteView data);
Bytes shake128(ByteView data, std::size_t out_len);
Bytes shake256(ByteView data, std::size_t out_len);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Digest32 finish();

 private:
  void* ctx_;
};

// HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
Digest32 hmac_sha256(ByteView key, ByteView data);
SecretBytes hkdf_extract(ByteView salt, ByteView ikm);
// Fails (nullopt) when `length` exceeds 255 * 32.
std::optional<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
// HKDF-SHA256's Expand of one PRK under several infos: the PRK's HMAC key is made once (two of
// the four blocks a short output hashes). Wiped when it ends.
class HkdfSha256 {
 public:
  explicit HkdfSha256(ByteView prk);
  ~HkdfSha256();
  HkdfSha256(const HkdfSha256&) = delete;
  HkdfSha256& operator=(const HkdfSha256&) = delete;
  // Fails (nullopt) when `length` exceeds 255 * 32.
  std::optional<SecretBytes> expand(ByteView info, std::size_t length) const;

 private:
  alignas(16) std::array<std::uint8_t, 256> keyed_;  // the HMAC's two keyed hash states
};

// Ed25519 (RFC 8032). The private key is the 32-byte seed; the 64-byte expanded form stays inside.
constexpr std::size_t kEd25519Seed = 32, kEd25519Public = 32, kEd25519Signature = 64;
struct Ed25519KeyPair {
  SecretBytes seed;  // 32 bytes
  std::array<std::uint8_t, kEd25519Public> public_key;
};
Ed25519KeyPair ed25519_from_seed(ByteView seed32);
Ed25519KeyPair ed25519_generate();
std::array<std::uint8_t, kEd25519Signature> ed25519_sign(ByteView seed32, ByteView message);
// libsodium's verification: refuses non-canonical S, small-order and non-canonical public keys.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// X25519 (RFC 7748). Returns nullopt when the shared secret is all zero (low-order point).
constexpr std::size_t kX25519Key = 32;
std::array<std::uint8_t, kX25519Key> x25519_public(ByteView secret32);
std::optional<SecretBytes> x25519(ByteView secret32, ByteView public32);

// AEADs. Seal returns ciphertext || tag; open returns nullopt on any failure.
constexpr std::size_t kAeadKey = 32, kAeadTag = 16, kChaChaNonce = 12, kXChaChaNonce = 24;
Bytes chacha20poly1305_seal(ByteView key, ByteView nonce12, ByteView aad, ByteView plaintext);
std::optional<SecretBytes> chacha20poly1305_open(ByteView key, ByteView nonce12, ByteView aad,
                                                 ByteView ciphertext);
Bytes xchacha20poly1305_seal(ByteView key, ByteView nonce24, ByteView aad, ByteView plaintext);
std::optional<SecretBytes> xchacha20poly1305_open(ByteView key, ByteView nonce24, ByteView aad,
                                                  ByteView ciphertext);
// AES-128-GCM (16-byte key, 12-byte nonce); only the MLS test suites use it.
Bytes aes128gcm_seal(ByteView key, ByteView nonce12, ByteView aad, ByteView plaintext);
std::optional<SecretBytes> aes128gcm_open(ByteView key, ByteView nonce12, ByteView aad, ByteView ciphertext);

// BLAKE2b with an optional key (0..64 bytes) and output of 1..64 bytes.
Bytes blake2b(ByteView data, std::size_t out_len, ByteView key = {});

// Ed25519 with the 64-byte expanded signing key (seed || public key), so that a key that signs
// many messages is expanded once rather than on every signature.
constexpr std::size_t kEd25519Expanded = 64;
SecretBytes ed25519_expand(ByteView seed32);
std::array<std::uint8_t, kEd25519Signature> ed25519_sign_expanded(ByteView expanded64, ByteView message);

// ChaCha20-Poly1305 appending ciphertext || tag to `out`, so that a large ciphertext can land
// behind bytes already written there without another buffer. `plaintext` must not lie in `out`.
void chacha20poly1305_seal_append(Bytes& out, ByteView key, ByteView nonce12, ByteView aad,
                                  ByteView plaintext);

}  // namespace crypto
