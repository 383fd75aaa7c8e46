#include "zolt_proto/identity.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

namespace zolt_proto {
namespace {

// Decodes one UTF-8 scalar value at `pos`, advancing it; nullopt on malformed, overlong, surrogate
// or out-of-range sequences.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (continuation & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

bool forbidden(char32_t c) {
  if (c == U'/' || c == U'@') return true;
  const auto code = static_cast<UChar32>(c);
  return u_charType(code) == U_CONTROL_CHAR || u_isUWhiteSpace(code);
}

}  // namespace

bool valid_part(std::string_view text) {
  if (text.empty() || text.size() > kMaxPartBytes) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_scalar(text, pos);
    if (!c || forbidden(*c)) return false;
  }
  return true;
}

bool check_home(std::string_view text) {
  return valid_part(text) && text.find('.') != std::string_view::npos &&
         std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         text.front() != '.' && text.back() != '.';
}

std::expected<Identity, ProtoError> parse_identity(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(ProtoError::InvalidIdentity{std::string(text)}); };
  const auto at = text.find('@');
  if (at == std::string_view::npos) return invalid();
  const auto slash = text.find('/', at + 1);
  if (slash == std::string_view::npos) return invalid();
  Identity id{text.substr(0, at), text.substr(at + 1, slash - at - 1), text.substr(slash + 1)};
  if (!valid_part(id.account) || !check_home(id.home) || !valid_part(id.device)) return invalid();
  return id;
}

std::expected<UserId, ProtoError> parse_user_id(std::string_view text) {
  const auto at = text.find('@');
  if (at != std::string_view::npos) {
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
