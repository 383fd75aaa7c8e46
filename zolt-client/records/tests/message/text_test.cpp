// The Unicode helpers checked against ICU's character properties over every code point.
#include "zolt_client/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

namespace zolt_client {
namespace {

// Four bytes hold the longest UTF-8 form. The ICU macro does no checking, so callers must pass a
// valid code point that is not a surrogate.
std::string utf8(UChar32 c) {
  uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Surrogates are skipped because they have no UTF-8 form.
TEST(Text, PropertiesMatchIcuOverAllCodePoints) {
  std::size_t mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    const char32_t cp = static_cast<char32_t>(c);
    const std::string s = utf8(c);
    std::size_t i = 0;
    const bool decoded = text::next_scalar(s, i) == cp && i == s.size() && text::scalar_count(s) == 1;
    const bool space = text::is_white_space(cp) == static_cast<bool>(u_isUWhiteSpace(c));
    const bool control = text::is_control(cp) == (u_charType(c) == U_CONTROL_CHAR);
    // With the character on both sides of an `x`, trim must leave just `x` for white space, and
    // trim_end must keep the leading copy.
    const bool trims = (text::trim(s + "x" + s) == "x") == static_cast<bool>(u_isUWhiteSpace(c)) &&
                       (text::trim_end(s + "x" + s) == s + "x") == static_cast<bool>(u_isUWhiteSpace(c));
    if (!(decoded && space && control && trims)) {
      ADD_FAILURE() << "U+" << std::hex << c;
      // Stops at the eleventh mismatch so that a broken table does not flood the output.
      if (++mismatches > 10) break;
    }
  }
}

TEST(Text, IllFormedInputNeverPassesAsAScalar) {
  for (UChar32 c = 0xD800; c <= 0xDFFF; ++c) {
    // Builds the three-byte pattern by hand: U+D800 becomes ED A0 80, which ICU must reject as
    // well.
    const std::string s{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                        static_cast<char>(0x80 | (c & 0x3F))};
    std::size_t i = 0;
    ASSERT_EQ(text::next_scalar(s, i), U'\uFFFD');
    ASSERT_EQ(i, 1u);
    int32_t j = 0;
    UChar32 icu_c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, 3, icu_c);
    ASSERT_LT(icu_c, 0);
  }
  // Covers overlong forms, a value above U+10FFFF, an impossible byte and a lone continuation
  // byte. Each yields U+FFFD and consumes one byte only, yet still counts as below the limit,
  // unlike a real U+FFFD.
  for (const char* bad :
       {"\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xFF", "\x80"}) {
    std::size_t i = 0;
    EXPECT_EQ(text::next_scalar(bad, i), U'\uFFFD') << bad;
    EXPECT_EQ(i, 1u);
    EXPECT_TRUE(text::has_scalar_below(bad, 0xA0));
  }
  EXPECT_FALSE(text::has_scalar_below("\xEF\xBF\xBD", 0xA0));  // a real U+FFFD is fine
  // A sequence cut short counts once for each of its bytes.
  EXPECT_EQ(text::scalar_count("\xE2\x82"), 2u);
}

TEST(Text, LimitsAndTokens) {
  EXPECT_EQ(text::first_scalars("a\u00e9\u20ac\U0001F600b", 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(text::first_scalars("ab", 5), "ab");
  EXPECT_EQ(text::trim("\u3000 a b\u2029"), "a b");
  EXPECT_TRUE(text::is_blank("\u00a0\u2007\t"));
  EXPECT_FALSE(text::is_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_TRUE(text::is_token_id("A-z_09"));
  EXPECT_FALSE(text::is_token_id("a.b"));
  EXPECT_FALSE(text::is_token_id("\u00e9"));
  EXPECT_TRUE(text::has_white_space_or_control("a\u0085"));
  EXPECT_FALSE(text::has_white_space_or_control("https://x/\u00e9"));
}

}  // namespace
}  // namespace zolt_client
