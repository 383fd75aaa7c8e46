#pragma once
// The link text the existing device shows (as a QR code and as text) and the six-digit code both
// devices show: the two must come out byte for byte alike on every device.

#include <expected>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::linking {

inline constexpr std::string_view kLinkPrefix = "zolt-link:v1:";
inline constexpr std::string_view kNotALinkCode = "not a ZOLT link code";

// The three pieces of a link text, copied as written (an upper-case link id stays upper case).
struct ParsedLink {
  std::string link_id;
  std::string a_device;
  std::string public_;  // the offer's public key text, neither decoded nor measured

  friend bool operator==(const ParsedLink&, const ParsedLink&) = default;
};

// "zolt-link:v1:{link id}:{device}:{public key}".
std::string link_text(std::string_view link_id, std::string_view a_device, std::string_view public_key);

// Surrounding white space is ignored; every other fault is Invalid "not a ZOLT link code".
[[nodiscard]] std::expected<ParsedLink, Error> parse_qr(std::string_view text);

// SHA-256 over the code label, the link id, both attestations' body and signature (not their
// key ids) and both public key texts, each field as a big-endian 32-bit length and its bytes;
// the first four digest bytes modulo 1,000,000, as six digits.
std::string link_code(std::string_view link_id, const zolt_proto::SignedAttestation& a,
                      const zolt_proto::SignedAttestation& b, std::string_view a_public,
                      std::string_view b_public);

}  // namespace zolt_client::linking
