#pragma once
// The failures of HPKE, each with a short fixed name callers may show or wrap.

#include <cstdint>
#include <expected>
#include <string_view>

namespace hpke {

enum class Error : std::uint8_t {
  InvalidLength,     // an input of the wrong size for the suite
  InvalidKey,        // a key the KEM refuses (for X25519: a low-order point)
  UnsupportedSuite,  // an unknown KEM, KDF or AEAD id, or an operation the AEAD lacks
  OpenFailed,        // authentication of a ciphertext failed
  MessageLimit,      // the sequence number is used up
  ExportTooLong,     // export length above 255 hash lengths
};

// "invalid length", "invalid key", "unsupported suite", "open failed", "message limit reached",
// "export too long".
std::string_view name(Error error) noexcept;

template <class T>
using Result = std::expected<T, Error>;

}  // namespace hpke
