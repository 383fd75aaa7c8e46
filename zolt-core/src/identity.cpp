#include "zolt_proto/identity.hpp"

#include <cstdint>

#include "zolt_core/engine.hpp"

namespace zolt_core {

std::expected<Identity, CoreError> parse_identity(std::string_view text) {
  auto fail = [&] { return std::unexpected(CoreError::invalid_identity(std::string(text))); };
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return fail();
  std::size_t slash = text.find('/', at + 1);
  if (slash == std::string_view::npos) return fail();
  Identity id{text.substr(0, at), text.substr(at + 1, slash - at - 1), text.substr(slash + 1)};
  if (!zolt_proto::valid_part(id.account) || !zolt_proto::valid_part(id.device)) return fail();
  if (id.home.find('.') == std::string_view::npos) return fail();
  for (char c : id.home)
    if (c >= 'A' && c <= 'Z') return fail();
  // Unlike a home name elsewhere, a leading or trailing "." is accepted here.
  if (!zolt_proto::valid_part(id.home)) return fail();
  return id;
}

std::string identity_text(const mls::Credential& credential) {
  const crypto::Bytes& in = credential.identity;
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint8_t b = in[i];
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((in[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (in[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(&in[i]), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes that belong to this broken sequence.
      ++i;
      while (i < in.size() && (in[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

std::string grouped_code(crypto::ByteView key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  std::size_t n = key.size() < 16 ? key.size() : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    out += kDigits[key[i] >> 4];
    out += kDigits[key[i] & 0xF];
  }
  return out;
}

std::string grouped_code(const MlsEngine& engine) {
  return grouped_code(engine.signature_public_key());
}

}  // namespace zolt_core
