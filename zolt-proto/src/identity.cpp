/*
 * Splits and checks the names of the protocol, "account@home/device" for a device and
 * "account@home" for a user. Both parsers cut at the separators first and then check each part,
 * and since valid_part refuses "@" and "/", an extra separator makes the whole text invalid.
 * user_id_of reduces a device identity to its user id.
 */
#include "zolt_proto/identity.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "jsonrec/utf8.hpp"

namespace zolt_proto {
namespace {

bool forbidden(char32_t c) {
  if (c == U'/' || c == U'@') return true;
  const auto code = static_cast<UChar32>(c);
  // The white space test follows the Unicode property, so U+00A0 and U+3000 are refused as well as
  // the plain space.
  return u_charType(code) == U_CONTROL_CHAR || u_isUWhiteSpace(code);
}

}  // namespace

bool valid_part(std::string_view text) {
  // The limit counts UTF-8 bytes, not characters.
  if (text.empty() || text.size() > kMaxPartBytes) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The call moves pos past the character it read; malformed UTF-8 yields no character and fails
    // the part.
    const auto c = jsonrec::utf8::next(text, pos);
    if (!c || forbidden(*c)) return false;
  }
  return true;
}

bool check_home(std::string_view text, HomeEdges edges) {
  // valid_part must come first, because front and back need a non-empty text. "h.org" passes,
  // "localhost" lacks a dot, and ".org" passes only with HomeEdges::accepted. Only ASCII capitals
  // are refused.
  return valid_part(text) && text.find('.') != std::string_view::npos &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         (edges == HomeEdges::accepted || (text.front() != '.' && text.back() != '.'));
}

std::expected<Identity, ProtoError> parse_identity(std::string_view text, HomeEdges edges) {
  const auto invalid = [&] { return std::unexpected(ProtoError::InvalidIdentity{std::string(text)}); };
  const auto at = text.find('@');
  if (at == std::string_view::npos) return invalid();
  const auto slash = text.find('/', at + 1);
  if (slash == std::string_view::npos) return invalid();
  Identity id{text.substr(0, at), text.substr(at + 1, slash - at - 1), text.substr(slash + 1)};
  if (!valid_part(id.account) || !check_home(id.home, edges) || !valid_part(id.device)) return invalid();
  return id;
}

std::expected<UserId, ProtoError> parse_user_id(std::string_view text) {
  const auto at = text.find('@');
  if (at != std::string_view::npos) {
    // A device identity fails here, because its "/" ends up inside the home.
    UserId id{text.substr(0, at), text.substr(at + 1)};
    if (valid_part(id.account) && check_home(id.home)) return id;
  }
  return std::unexpected(ProtoError::InvalidIdentity{std::string(text)});
}

std::expected<std::string, ProtoError> user_id_of(std::string_view device_identity) {
  const auto id = parse_identity(device_identity);
  if (!id) return std::unexpected(id.error());
  std::string out;
  out.reserve(id->account.size() + 1 + id->home.size());
  return out.append(id->account).append("@").append(id->home);
}

}  // namespace zolt_proto
