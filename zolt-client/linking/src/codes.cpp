/*
 * Builds and parses the link text and derives the six-digit code that people compare on the two
 * devices. link_text and parse_qr are inverses for well-formed parts, and parse_qr gives one and
 * the same error for each fault. link_code depends on the exact bytes of its inputs, so both sides
 * must pass the pieces unchanged and in the same order.
 */
#include "zolt_client/linking/codes.hpp"

#include <cstdint>

#include "crypto/crypto.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/link.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::linking {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length in front keeps field borders distinct: "ab","c" and "a","bc" would otherwise hash
// alike. A field of 258 bytes is preceded by 00 00 01 02.
void feed_field(crypto::Sha256& hash, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  hash.update(crypto::ByteView(length, 4));
  hash.update(crypto::view(field));
}

}  // namespace

std::string link_text(std::string_view link_id, std::string_view a_device, std::string_view public_key) {
  std::string out(kLinkPrefix);
  out.append(link_id).append(":").append(a_device).append(":").append(public_key);
  return out;
}

std::expected<ParsedLink, Error> parse_qr(std::string_view text) {
  const auto refused = [] { return std::unexpected(Error::invalid(std::string(kNotALinkCode))); };
  text = text::trim(text);
  if (!text.starts_with(kLinkPrefix)) return refused();
  const std::string_view rest = text.substr(kLinkPrefix.size());
  const auto first = rest.find(':');
  if (first == std::string_view::npos) return refused();
  const std::string_view id = rest.substr(0, first);
  if (id.size() != link::kLinkIdChars) return refused();
  for (char c : id)
    if (!is_hex_digit(c)) return refused();
  // Only the first two colons after the prefix separate; whatever follows the second is the key
  // text, left for accept() to decode.
  const auto second = rest.find(':', first + 1);
  if (second == std::string_view::npos) return refused();
  const std::string_view device = rest.substr(first + 1, second - first - 1);
  if (!zolt_proto::parse_identity(device)) return refused();
  return ParsedLink{std::string(id), std::string(device), std::string(rest.substr(second + 1))};
}

std::string link_code(std::string_view link_id, const zolt_proto::SignedAttestation& a,
                      const zolt_proto::SignedAttestation& b, std::string_view a_public,
                      std::string_view b_public) {
  crypto::Sha256 hash;
  for (std::string_view field :
       {zolt_proto::labels::kLinkCode, link_id, std::string_view(a.body), std::string_view(a.sig),
        std::string_view(b.body), std::string_view(b.sig), a_public, b_public})
    feed_field(hash, field);
  const auto digest = hash.finish();
  // Bytes are put together by shifts, so the byte order of the machine plays no part: 00 0f 42 41
  // gives 1,000,001, shown as 000001.
  const std::uint32_t number = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                               (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return link::format_code(number);
}

}  // namespace zolt_client::linking
