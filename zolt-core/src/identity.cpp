/*
 * Carries identities between text and the protocol types. Parsing goes through zolt_proto, and a
 * failure becomes an error that holds the rejected text. In the other direction, a credential's
 * bytes may be anything, so identity_text replaces what is not UTF-8 instead of failing. The
 * grouped codes have one path: the engine overload takes the signature key and hands it to the key
 * overload.
 */
#include "zolt_proto/identity.hpp"

#include <cstdint>

#include "crypto/bytes.hpp"
#include "jsonrec/utf8.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/safety.hpp"

namespace zolt_core {

std::expected<Identity, CoreError> parse_identity(std::string_view text) {
  auto id = zolt_proto::parse_identity(text, zolt_proto::HomeEdges::accepted);
  if (!id) return std::unexpected(CoreError::invalid_identity(std::string(text)));
  return *id;
}

std::string identity_text(const mls::Credential& credential) {
  const std::string_view in(reinterpret_cast<const char*>(credential.identity.data()),
                            credential.identity.size());
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t start = i;
    if (jsonrec::utf8::next(in, i)) {
      out.append(in.substr(start, i - start));
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and the continuation bytes that belong to this broken sequence.
    const auto lead = static_cast<std::uint8_t>(in[i]);
    // A lead of 0xE2 claims 3 bytes, so at most two continuation bytes go with it: E2 82 41
    // becomes one U+FFFD, then "A". A stray 0x80 gives 0 and is skipped alone.
    std::size_t len = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    ++i;
    while (i < in.size() && (static_cast<std::uint8_t>(in[i]) & 0xC0) == 0x80 && len > 1) {
      ++i;
      --len;
    }
  }
  return out;
}

std::string grouped_code(crypto::ByteView key) {
  return zolt_proto::grouped_code(key);
}

std::string grouped_code(const MlsEngine& engine) {
  return grouped_code(engine.signature_public_key());
}

}  // namespace zolt_core
