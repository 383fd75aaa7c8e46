/*
 * Decodes, checks and encodes UTF-8 one scalar at a time. next does the strict decoding; valid
 * repeats it to the end of the text, and cut_short calls it on a completed copy to tell a
 * truncated sequence from a malformed one. append goes the other way and expects a scalar value,
 * as it does no check of its own.
 */
#include "jsonrec/utf8.hpp"

namespace jsonrec::utf8 {

std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return static_cast<char32_t>(text[pos++] & 0x7F);
  std::size_t length;
  char32_t value;
  // The smallest scalar that needs this many bytes, used below to refuse overlong forms.
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // pos is below the size here, so the subtraction cannot wrap.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) return std::nullopt;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (continuation & 0x3F);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and is refused. Surrogates and values above
  // 0x10FFFF fail too, and pos stays unmoved.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

bool cut_short(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  if ((lead & 0xE0) == 0xC0)
    length = 2;
  else if ((lead & 0xF0) == 0xE0)
    length = 3;
  else if ((lead & 0xF8) == 0xF0)
    length = 4;
  // For ASCII or a byte that cannot lead, length is still 0, so this returns false.
  if (text.size() - pos >= length) return false;
  // Only the second byte has a narrower range than any continuation, and each such range holds
  // 0x80 or 0xBF: the prefix is well formed when one of those two endings makes a scalar.
  for (const char fill : {'\x80', '\xBF'}) {
    std::string whole(text.substr(pos));
    whole.resize(length, fill);
    std::size_t at = 0;
    // E2 82 passes as U+2080, but ED A0 gives a surrogate with either ending and counts as
    // malformed.
    if (next(whole, at)) return true;
  }
  return false;
}

bool valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!next(text, pos)) return false;
  return true;
}

void append(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

}  // namespace jsonrec::utf8
