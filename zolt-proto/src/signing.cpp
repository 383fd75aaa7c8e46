/*
 * Creates device signing keys and signs requests with them. sign_request draws a nonce, reads the
 * clock, builds the text with canonical_request and signs it, and signature_headers then lays out
 * the same values for sending. The time and nonce sent must be the ones signed, or the signature
 * will not match.
 */
#include "zolt_proto/signing.hpp"

#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_proto {

std::array<std::uint8_t, 64> SigningKey::sign(crypto::ByteView message) const {
  return crypto::ed25519_sign(pair_.seed, message);
}

SigningKey generate_signing_key() {
  return SigningKey(crypto::ed25519_generate());
}

std::expected<SigningKey, ProtoError> signing_key_from_bytes(crypto::ByteView seed) {
  // The length is checked before the seed is used, so key derivation sees only 32-byte input.
  if (seed.size() != crypto::kEd25519Seed)
    return std::unexpected(ProtoError::BadEncoding{encoding_error::kKeyLength});
  return SigningKey(crypto::ed25519_from_seed(seed));
}

std::string public_key_b64(const SigningKey& key) {
  return b64_encode(key.public_key());
}

std::array<std::pair<std::string_view, std::string>, 4> signature_headers(const SignedRequest& request) {
  return {{{kHeaderDevice, request.device},
           {kHeaderTime, std::to_string(request.time)},
           {kHeaderNonce, request.nonce},
           {kHeaderSig, request.sig}}};
}

std::string canonical_request(std::string_view device, std::string_view method, std::string_view path,
                              std::uint64_t time, std::string_view nonce, crypto::ByteView body) {
  std::string text;
  // The spare 100 covers the 64 hex digits of the hash, up to 20 digits of time and six line
  // feeds.
  text.reserve(labels::kRequest.size() + device.size() + method.size() + path.size() + nonce.size() + 100);
  text.append(labels::kRequest).append("\n").append(device).append("\n");
  // Only ASCII letters change, whatever the locale, so "get" and "GET" sign the same text.
  for (const char c : method) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  text.append("\n").append(path).append("\n").append(std::to_string(time)).append("\n");
  // An empty body still adds a line, the hash of zero bytes.
  text.append(nonce).append("\n").append(hex_encode(crypto::sha256(body)));
  return text;
}

SignedRequest sign_request(const SigningKey& key, std::string_view device, std::string_view method,
                           std::string_view path, crypto::ByteView body) {
  SignedRequest request;
  request.device = std::string(device);
  request.nonce = hex_encode(crypto::random_bytes(16));
  // Comes from unix_now, so a FixedClock also pins the time that is signed.
  request.time = unix_now();
  const std::string text = canonical_request(device, method, path, request.time, request.nonce, body);
  // The 64 signature bytes become 88 characters of base64.
  request.sig = b64_encode(key.sign(crypto::view(text)));
  return request;
}

}  // namespace zolt_proto
