/*
 * Lower-cases UTF-8 text and classifies word characters with ICU. Lower-casing falls back to the
 * unchanged text if ICU fails.
 */
#include "zolt_client/base/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace zolt_client::inline base::text {

namespace {
struct CaseMapClose {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Each thread opens its case map once, on first use, and closes it when the thread ends. The
// result is null if ICU could not open it.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapClose>(ucasemap_open("", 0, &err));
  }();
  return map.get();
}
}  // namespace

std::string to_lower_full(std::string_view s) {
  if (s.empty()) return {};
  UCaseMap* map = root_case_map();
  if (!map) return std::string(s);
  // Lower-casing grows a text at most threefold (U+0130 takes three bytes for its two bytes).
  std::string out(s.size() * 3 + 4, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &err);
  // On overflow ICU returns the length it needs, so the second try fits exactly. The error must be
  // reset first, because ICU calls do nothing when entered with a failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), n, s.data(), static_cast<int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Numbers go beyond decimal digits: U+00BD, one half, counts as a word character, a hyphen does
// not.
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(cp);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace zolt_client::inline base::text
