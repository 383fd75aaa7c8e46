#pragma once
// The text forms bytes travel in: standard padded base64 (keys, signatures, tokens) and lower-case
// hex (nonces, digests, ids).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_proto/error.hpp"

namespace zolt_proto {

// RFC 4648 section 4 alphabet, always padded.
std::string b64_encode(crypto::ByteView bytes);

// Strict: length a multiple of four, exactly the padding the data length implies, zero unused
// bits, no character outside the alphabet (white space included). Fails with BadEncoding "base64".
[[nodiscard]] std::expected<crypto::Bytes, ProtoError> b64_decode(std::string_view text);
// The same into a buffer that is zeroed when freed, for seeds and keys kept as text.
[[nodiscard]] std::expected<crypto::SecretBytes, ProtoError> b64_decode_secret(std::string_view text);

// Two lower-case digits a byte, high nibble first, no separator.
std::string hex_encode(crypto::ByteView bytes);

// The inverse of hex_encode: an even number of lower-case hex digits, nothing else.
std::optional<crypto::Bytes> hex_decode(std::string_view text);

// True when the text is exactly `digits` lower-case hex digits (the form of ids and digests).
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace zolt_proto
