// The one UTF-8 decoder and encoder: the boundary cases of RFC 3629 and the malformed forms every
// reader of text relies on it to refuse.
#include "jsonrec/utf8.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace {

using jsonrec::utf8::append;
using jsonrec::utf8::cut_short;
using jsonrec::utf8::next;
using jsonrec::utf8::valid;

TEST(Utf8, DecodesEachLengthAtItsBoundaries) {
  struct Case {
    std::string_view text;
    char32_t value;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), 0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"\xE2\x82\xAC", 0x20AC},  // the euro sign of RFC 3629
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(next(c.text, pos), c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(pos, c.text.size());
    EXPECT_TRUE(valid(c.text));
    std::string out;
    append(out, c.value);
    EXPECT_EQ(out, c.text);  // the encoder is the decoder's inverse
  }
}

TEST(Utf8, RefusesMalformedSequencesWithoutMoving) {
  const std::string_view cases[] = {
      "\x80",              // stray continuation
      "\xBF",              //
      "\xC0\xAF",          // overlong "/"
      "\xC1\xBF",          //
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xE0\x9F\xBF",      //
      "\xF0\x8F\xBF\xBF",  // overlong, four bytes
      "\xED\xA0\x80",      // surrogates
      "\xED\xBF\xBF",      //
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  //
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xC3",              // cut short
      "\xE2\x82",          //
      "\xF0\x9F\x98",      //
      "\xC3\x28",          // a continuation missing
      "\xE2\x28\xA1",      //
      "\xF0\x9F\x28\x80",  //
  };
  for (const auto text : cases) {
    std::size_t pos = 0;
    EXPECT_FALSE(next(text, pos)) << testing::PrintToString(text);
    EXPECT_EQ(pos, 0u);
    EXPECT_FALSE(valid(text));
    EXPECT_FALSE(valid(std::string("ok").append(text).append("ok")));
  }
}

TEST(Utf8, TellsACutSequenceFromASpoiledOne) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\xC3", true},      {"\xE2\x82", true},  {"\xE2", true},      {"\xF0\x9F\x98", true},
      {"\xF0", true},      {"\xF4\x8F", true},  {"\xED\x9F", true},  {"\xE0\xA0", true},
      {"\xE2\x41", false}, {"\xF4\x90", false}, {"\xED\xA0", false}, {"\xE0\x9F", false},
      {"\xF0\x8F", false}, {"\xC0", false},     {"\xC1", false},     {"\xF5", false},
      {"\x80", false},     {"\xFF", false},     {"\xC3\xA9", false}, {"a", false},
      {"", false},
  };
  for (const auto& [text, cut] : cases) EXPECT_EQ(cut_short(text, 0), cut) << testing::PrintToString(text);
  EXPECT_TRUE(cut_short("ab\xE2\x82", 2));
  EXPECT_FALSE(cut_short("ab\xE2\x82", 4));  // a lone continuation byte
}

TEST(Utf8, WalksMixedTextAndStopsAtItsEnd) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  std::size_t pos = 0;
  std::u32string seen;
  while (auto c = next(text, pos)) seen += *c;
  EXPECT_EQ(seen, U"a\u00E9\u20AC\U0001F600z");
  EXPECT_EQ(pos, text.size());
  EXPECT_FALSE(next(text, pos));  // at the end: nothing, no read past it
  EXPECT_TRUE(valid(""));
}

}  // namespace
