#pragma once
// The "ZOLD" drop envelope: one message sealed with HPKE (X-Wing, HKDF-SHA256,
// ChaCha20-Poly1305) to the holder of an X-Wing key pair, padded to one of five size buckets so
// that the store learns only the bucket. The expiry travels inside the ciphertext.
//
//   envelope = "ZOLD" | 0x01 | len(enc) (2 bytes, 1120) | enc | AEAD(expiry | L | message | zeros)

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "crypto/bytes.hpp"
#include "zolt_drop/error.hpp"

namespace zolt_drop {

inline constexpr std::size_t kPublicKeySize = 1216;
inline constexpr std::size_t kEncSize = 1120;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHeaderSize = 5;             // magic and version: the associated data
inline constexpr std::size_t kPrefixSize = 7 + kEncSize;  // header, length field, encapsulation
inline constexpr std::size_t kPlainHeaderSize = 12;       // expiry and message length
inline constexpr std::array<std::size_t, 5> kBuckets = {1024, 4096, 16384, 65536, 262144};
inline constexpr std::size_t kMaxMessage = kBuckets.back() - kPlainHeaderSize;  // 262132

// The padded plaintext size for a message of `length` bytes, or TooLarge.
[[nodiscard]] std::expected<std::size_t, DropError> bucket_for(std::size_t length);

// An X-Wing key pair: the private key in the X-Wing implementation's encoding, the 1216-byte
// public key.
class KeyPair {
 public:
  // A new pair from 32 fresh random bytes; an HPKE failure becomes DropError::Hpke.
  [[nodiscard]] static std::expected<KeyPair, DropError> generate();
  // A non-empty private key and a 1216-byte public key, copied; otherwise NotADrop.
  [[nodiscard]] static std::expected<KeyPair, DropError> from_parts(crypto::ByteView private_key,
                                                                    crypto::ByteView public_key);

  crypto::Bytes public_bytes() const { return public_; }
  crypto::SecretBytes private_bytes() const { return private_; }

 private:
  KeyPair(crypto::SecretBytes private_key, crypto::Bytes public_key)
      : private_(std::move(private_key)), public_(std::move(public_key)) {}

  crypto::SecretBytes private_;
  crypto::Bytes public_;
};

// Seals `message` to the recipient's public key, to be refused after `expiry` (unix seconds).
// NotADrop for a key of the wrong size, TooLarge above kMaxMessage, Hpke for HPKE failures.
[[nodiscard]] std::expected<crypto::Bytes, DropError> seal(crypto::ByteView recipient_public_key,
                                                           crypto::ByteView message, std::uint64_t expiry);

// Opens an envelope at time `now` (unix seconds). NotADrop for a malformed header, length or
// padding; CannotOpen for any authentication failure; Expired once `now` is past the expiry.
[[nodiscard]] std::expected<crypto::SecretBytes, DropError> open(const KeyPair& recipient,
                                                                 crypto::ByteView envelope,
                                                                 std::uint64_t now);

}  // namespace zolt_drop
