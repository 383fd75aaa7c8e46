/*
 * Brings file names and media types into a form fit for storing and comparing, and splits text
 * into code points. strip_name_chars and utf8_chars both read through next_char but treat
 * malformed bytes differently: the first writes a replacement character, the second refuses the
 * whole text. safe_file_name builds on the stripped name, and its steps depend on their order.
 */
#include "zolt_client/attachments/clean.hpp"

#include <cstdint>
#include <vector>

#include "jsonrec/utf8.hpp"
#include "zolt_client/base/text.hpp"

namespace zolt_client::attachments {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from the front of `s` and its length; malformed bytes count as U+FFFD of one byte.
std::pair<char32_t, std::size_t> next_char(std::string_view s) {
  std::size_t end = 0;
  if (auto c = jsonrec::utf8::next(s, end)) return {*c, end};
  // A length of 1 keeps the callers' loops moving and resumes reading at the very next byte.
  return {kReplacement, 1};
}

bool removed(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      break;
  }
  // Direction controls can make a name look different from what it is: U+202E before "gpj.exe"
  // displays it as "exe.jpg".
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Windows keeps these device names in any letter case and also with an extension, so the caller
// passes the text before the first dot.
bool reserved_stem(std::string_view stem) {
  std::string u;
  for (char c : stem) u += upper(c);
  if (u.size() == 3) return u == "CON" || u == "PRN" || u == "AUX" || u == "NUL";
  if (u.size() == 4) return (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' && u[3] <= '9';
  return false;
}

}  // namespace

std::string strip_name_chars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, len] = next_char(name.substr(i));
    if (!removed(cp)) jsonrec::utf8::append(out, cp);
    i += len;
  }
  return out;
}

std::string safe_file_name(std::string_view name) {
  const std::string stripped = strip_name_chars(name);
  std::string_view kept = text::trim_end(stripped);
  // Leading white space and dots, so the name is never hidden, "." or "..".
  std::size_t skip = 0;
  // skip moves only after a dropped character, so it stops at the start of the first one kept: "
  // ..a.txt" gives 3.
  for (std::size_t i = 0; i < kept.size(); skip = i) {
    const char32_t c = text::next_scalar(kept, i);
    if (!text::is_white_space(c) && c != '.') break;
  }
  kept.remove_prefix(skip);
  if (kept.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
    // The limit is in bytes, and the cut backs off continuation bytes: a three-byte character
    // starting at byte 199 is dropped whole, leaving 199 bytes.
    kept = kept.substr(0, cut);
  }
  // Tested last, since the trimming above can expose such a name: "..nul.txt" becomes "nul.txt"
  // and then "_nul.txt".
  if (reserved_stem(kept.substr(0, kept.find('.')))) return "_" + std::string(kept);
  if (kept.empty()) return "file";
  return std::string(kept);
}

std::string clean_mime(std::string_view mime) {
  static constexpr std::string_view kFallback = "application/octet-stream";
  std::string lower(text::trim(mime));
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  std::string_view v = lower;
  // Parameters go, and the second trim takes the space before the semicolon: "Image/PNG ; q=1"
  // ends as "image/png".
  v = text::trim(v.substr(0, v.find(';')));
  if (v.size() > 100) return std::string(kFallback);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return std::string(kFallback);
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return std::string(kFallback);
  }
  return std::string(v);
}

std::optional<std::u32string> utf8_chars(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next_char(text.substr(i));
    // A genuine U+FFFD takes three bytes and is kept, while a malformed byte comes back with
    // length 1. Empty text gives an empty result, not nullopt.
    if (cp == kReplacement && !(len == 3 && text.substr(i, 3) == "\xEF\xBF\xBD")) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace zolt_client::attachments
