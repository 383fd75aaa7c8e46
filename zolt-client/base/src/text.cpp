/*
 * Walks UTF-8 text one scalar at a time to count, cut, trim, test and filter it. The walks rest on
 * one decoding step that turns a malformed byte into U+FFFD and still moves on, so they end on any
 * input. Cutting and trimming return views into the caller's text, which must outlive them, while
 * the filters return new strings. Only the token id test works on plain bytes.
 */
#include "zolt_client/base/text.hpp"

#include <algorithm>

#include "jsonrec/utf8.hpp"

namespace zolt_client::inline base::text {

namespace {
constexpr char32_t bad = 0xFFFD;
}  // namespace

// Callers check that i is inside the text before each call. The step past an undecodable byte is
// what keeps their loops from standing still.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  if (auto c = jsonrec::utf8::next(s, i)) return *c;
  ++i;
  return bad;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_scalar(s, i);
  return n;
}

// Stops at a scalar's end, so a valid character is not split: "aéb" with n = 2 moves i from 0 to 1
// to 3 and gives "aé". A text shorter than n comes back whole.
std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_scalar(s, i);
  return s.substr(0, i);
}

// These are the characters with Unicode's White_Space property. The zero width space U+200B lacks
// it and gives false.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Decoding runs forwards only, so the whole text is walked and the last good end remembered. For
// "a b " end goes 1, 1, 3, 3, which keeps the inner space; text of white space alone leaves it at
// 0.
std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_scalar(s, i))) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    if (!is_white_space(next_scalar(s, i))) break;
    start = i;
  }
  return trim_end(s.substr(start));
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_control(next_scalar(s, i))) return true;
  return false;
}

bool has_white_space_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_scalar(s, i);
    if (is_control(c) || is_white_space(c)) return true;
  }
  return false;
}

bool has_scalar_below(std::string_view s, char32_t floor) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next_scalar(s, i);
    if (c < floor) return true;
    // A genuine U+FFFD decodes to the same value as a malformed byte, so the source bytes decide:
    // the real one spans three bytes, EF BF BD. Malformed input counts as below any floor.
    if (c == bad && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return true;
  }
  return false;
}

bool is_token_id(std::string_view s) {
  if (s.empty() || s.size() > kMaxTokenIdBytes) return false;
  for (const char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The limit n counts characters kept, not characters read. The source bytes are copied, so a
// malformed byte that keep accepts, seeing it as U+FFFD, goes out as it came in.
template <class Keep>
std::string filtered(std::string_view s, std::size_t n, Keep keep) {
  std::string out;
  if (n == 0) return out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.size() && kept < n;) {
    const std::size_t at = i;
    const char32_t c = next_scalar(s, i);
    if (!keep(c)) continue;
    out.append(s.substr(at, i - at));
    ++kept;
  }
  return out;
}

}  // namespace

// The underscore is dropped here although is_token_id accepts it: "a_b-c" with n = 3 gives "ab-".
std::string keep_id_chars(std::string_view s, std::size_t n) {
  return filtered(s, n, [](char32_t c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::string strip_control_chars(std::string_view s, std::size_t n) {
  return filtered(s, n, [](char32_t c) { return !is_control(c); });
}

std::string take_chars(std::string_view s, std::size_t n) {
  std::string out;
  // A scalar takes at most four bytes, so nine bytes hold at least three. This is only a starting
  // size, which keeps a huge n from reserving much; append grows it when needed.
  out.reserve(std::min(n, (s.size() + 3) / 4));
  out.append(first_scalars(s, n));
  return out;
}

}  // namespace zolt_client::inline base::text
