#pragma once
// The device signing key and the signature every request to the messaging server carries.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"
#include "crypto/crypto.hpp"
#include "zolt_proto/error.hpp"

namespace zolt_proto {

// An Ed25519 key pair kept as its 32-byte seed (zeroed when freed) and the derived public key.
class SigningKey {
 public:
  const crypto::SecretBytes& seed() const { return pair_.seed; }
  const std::array<std::uint8_t, 32>& public_key() const { return pair_.public_key; }
  std::array<std::uint8_t, 64> sign(crypto::ByteView message) const;

 private:
  explicit SigningKey(crypto::Ed25519KeyPair pair) : pair_(std::move(pair)) {}
  friend SigningKey generate_signing_key();
  friend std::expected<SigningKey, ProtoError> signing_key_from_bytes(crypto::ByteView seed);

  crypto::Ed25519KeyPair pair_;
};

// A new key from 32 bytes of the system random source.
SigningKey generate_signing_key();

// The key whose seed the bytes are; BadEncoding "expected 32-byte key" for any other length.
[[nodiscard]] std::expected<SigningKey, ProtoError> signing_key_from_bytes(crypto::ByteView seed);

// The 32-byte public key in standard padded base64 (44 characters).
std::string public_key_b64(const SigningKey& key);

// What travels beside a signed request.
struct SignedRequest {
  std::string device;
  std::uint64_t time = 0;
  std::string nonce;  // 32 lower-case hex digits
  std::string sig;    // base64 of the 64-byte signature
};

inline constexpr std::string_view kHeaderDevice = "x-zolt-device";
inline constexpr std::string_view kHeaderTime = "x-zolt-time";
inline constexpr std::string_view kHeaderNonce = "x-zolt-nonce";
inline constexpr std::string_view kHeaderSig = "x-zolt-sig";

// The four headers in the order they are sent: device, time (decimal), nonce, sig.
std::array<std::pair<std::string_view, std::string>, 4> signature_headers(const SignedRequest& request);

// The signed text: label, device, upper-cased method, path with query, time, nonce and the hex
// SHA-256 of the body, joined by line feeds. Inputs are taken as given.
std::string canonical_request(std::string_view device, std::string_view method, std::string_view path,
                              std::uint64_t time, std::string_view nonce, crypto::ByteView body);

// Signs one request with a fresh nonce and the current time; called right before sending.
SignedRequest sign_request(const SigningKey& key, std::string_view device, std::string_view method,
                           std::string_view path, crypto::ByteView body);

}  // namespace zolt_proto
