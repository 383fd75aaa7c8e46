// The three text filters: what each keeps, how the limit counts, and that characters stay whole.
#include <gtest/gtest.h>

#include "zolt_client/base/text.hpp"

namespace {

using zolt_client::text::keep_id_chars;
using zolt_client::text::strip_control_chars;
using zolt_client::text::take_chars;

TEST(TextFilters, Cases) {
  using Filter = std::string (*)(std::string_view, std::size_t);
  struct Case {
    Filter f;
    std::string in;
    std::size_t n;
    std::string out;
  };
  const std::string thirty(30, 'x');
  const Case cases[] = {
      {keep_id_chars, "Work Laptop-2!", 24, "WorkLaptop-2"},
      {keep_id_chars, thirty, 24, std::string(24, 'x')},
      {keep_id_chars, "caf\u00e9 \u00fcber", 24, "cafber"},  // accented letters dropped
      {keep_id_chars, "", 24, ""},
      {keep_id_chars, "   ", 24, ""},
      {keep_id_chars, "a b c d", 3, "abc"},  // dropped spaces do not count
      {keep_id_chars, "under_score", 24, "underscore"},
      {keep_id_chars, "\uff21\u0661", 24, ""},  // full-width letter and Arabic digit are not ASCII
      {strip_control_chars,
       "a\tb\nc\rd\x7f"
       "e\u0085f",
       80, "abcdef"},
      {strip_control_chars, "\u00a0\u200b\u2028", 80, "\u00a0\u200b\u2028"},
      {strip_control_chars, std::string("\x01") + "abcd", 3, "abc"},
      {strip_control_chars, std::string("a\0b", 3), 80, "ab"},
      {take_chars, "\U0001F600ab", 2, "\U0001F600a"},
      {take_chars, "abc", 10, "abc"},
      {take_chars, "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},
      {keep_id_chars, "abc", 0, ""},
      {strip_control_chars, "abc", 0, ""},
      {take_chars, "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.f(c.in, c.n), c.out);
  }
}

}  // namespace
