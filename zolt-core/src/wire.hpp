#pragma once
// MLSMessage bytes to and from the library's structures, with the engine's error cases.

#include <expected>

#include "mls/messages.hpp"
#include "zolt_core/error.hpp"

namespace zolt_core {

// A failure of the MLS library as the engine reports it: "mls: " and its text, with its class.
inline CoreError mls_error(const mls::Error& e) {
  return CoreError::mls(e);
}

// Encoding with the decoder's description on failure.
[[nodiscard]] inline std::expected<mls::MlsMessage, CoreError> decode_message(crypto::ByteView bytes) {
  auto decoded = mls::deserialize<mls::MlsMessage>(bytes, "MLSMessage");
  if (!decoded) return std::unexpected(CoreError::encoding(decoded.error().text));
  return std::move(*decoded);
}

// Encoding when a field outgrows its length prefix.
[[nodiscard]] inline std::expected<crypto::Bytes, CoreError> encode_message(const mls::MlsMessage& message) {
  mls::Writer w;
  mls::encode(w, message);
  if (!w.ok()) return std::unexpected(CoreError::encoding("MLSMessage too large to encode"));
  return w.take();
}

}  // namespace zolt_core
