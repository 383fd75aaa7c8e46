// The parser on its own: malformed text, places, strings, numbers, nesting, trailing text.
#include <gtest/gtest.h>

#include <string>

#include "jsonrec/jsonrec.hpp"

namespace {

// `input` may hold NUL or invalid UTF-8 bytes, so rows with an embedded NUL need a string built
// with an explicit length.
struct SyntaxCase {
  std::string input;
  std::string error;  // full text with the place
  friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.input; }
};

class Malformed : public testing::TestWithParam<SyntaxCase> {};

// Both parsers must refuse the input with the same message at the same place, so a change to one
// that alters its wording or column shows up here.
TEST_P(Malformed, FailsWithItsText) {
  auto r = jsonrec::parse_value(GetParam().input);
  ASSERT_FALSE(r) << "accepted: " << GetParam().input;
  EXPECT_EQ(r.error().text(), GetParam().error);
  // The buffered road parses with the same rules.
  auto c = jsonrec::parse_content(GetParam().input);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), GetParam().error);
}

// Columns count bytes from 1 and start again after a newline. An unexpected byte is named by its
// own column: in `[1 2]` that is the 2, at column 4. When the input ends early, the column is that
// of the last byte, so `[1,2` gives 4 and empty input gives 0. Two errors point at a start
// instead: bad UTF-8 at the first byte of its sequence, and a number out of range at its first
// character, as in `[-1.5e999]` at column 2. A sequence cut off by the end of input is an EOF
// error unless its bytes are already wrong.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Malformed,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"True", "expected value at line 1 column 1"},
        SyntaxCase{"[1,2", "EOF while parsing a list at line 1 column 4"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{std::string("\"a\x01\"", 4),
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{std::string("\"\0\"", 3),
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong
        SyntaxCase{"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
        SyntaxCase{"\"ab\xE2\x82\"", "invalid unicode code point at line 1 column 4"},        // cut short
        SyntaxCase{"\"ab\xE2\x82", "EOF while parsing a string at line 1 column 5"},  // input ends inside
        SyntaxCase{"\"\xF0\x9F", "EOF while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xF0", "EOF while parsing a string at line 1 column 2"},
        SyntaxCase{"\"\xE2\x41", "invalid unicode code point at line 1 column 2"},  // wrong before the end
        SyntaxCase{"\"\xF4\x90", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"\x80\"", "invalid unicode code point at line 1 column 2"},  // stray continuation
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.e5", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"1e400", "number out of range at line 1 column 1"},
        SyntaxCase{"[-1.5e999]", "number out of range at line 1 column 2"},
        // exponents at the limits of a 64-bit integer
        SyntaxCase{"1e9223372036854775807", "number out of range at line 1 column 1"},
        SyntaxCase{"[-9e9223372036854775807]", "number out of range at line 1 column 2"},
        SyntaxCase{"1e99999999999999999999999", "number out of range at line 1 column 1"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"{},", "trailing characters at line 1 column 3"},
        SyntaxCase{"{}\n\n x", "trailing characters at line 3 column 2"},
        SyntaxCase{"{\n  \"a\": [1,\n  2,\n]}", "trailing comma at line 4 column 1"}));

// The generic value holds one entry per key and lists keys in sorted order: `b` is first 1, then
// replaced by 3, and is written after `a`.
TEST(Parser, KeepsTheLastOfARepeatedKeyInAGenericValue) {
  auto v = jsonrec::parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsonrec::dump(*v), R"({"a":2,"b":3})");
}

// Buffered content keeps its members as a list and not as a map. A record read from it later can
// still see that a known key was repeated, which a generic value has already lost.
TEST(Parser, KeepsOrderAndRepeatsInBufferedContent) {
  auto c = jsonrec::parse_content(R"({"b":1,"a":2,"b":[3,{"z":null,"y":true}]})");
  ASSERT_TRUE(c);
  // Stops the test before the indexing below, which would be undefined on a shorter list.
  ASSERT_EQ(c->members.size(), 3u);
  EXPECT_EQ(c->members[0].first, "b");
  EXPECT_EQ(c->members[2].first, "b");
  std::string out;
  jsonrec::Writer(out).content(*c);
  EXPECT_EQ(out, R"({"b":1,"a":2,"b":[3,{"z":null,"y":true}]})");
}

TEST(Parser, ResolvesEscapes) {
  struct Case {
    std::string json;
    std::string value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},  // a pair outside the BMP
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9 \xF4\x8F\xBF\xBF\"",
       "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xA9 \xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    auto v = jsonrec::parse_value(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().text();
    EXPECT_EQ(v->get<std::string>(), c.value) << c.json;
  }
}

// A whole number without a fraction or exponent is `unsigned_` or `negative` if it fits 64 bits;
// the rest are floating. So `1e2` is floating although its value is whole, and is written as
// `100.0` to stay so when read again. `-0` is floating because an integer would lose the sign.
TEST(Parser, ClassifiesNumbers) {
  using T = jsonrec::Number::Type;
  struct Case {
    std::string json;
    T type;
    std::string written;  // as the writer gives it back
  };
  // Numbers too small for a double become zero with their sign, whereas those too large are
  // errors. The rows with huge negative exponents make sure the exponent itself cannot overflow on
  // the way. Floating values are written in the shortest form that reads back the same:
  // 1234567890123456.78 comes out as `1234567890123456.8`.
  const Case cases[] = {
      {"0", T::unsigned_, "0"},
      {"18446744073709551615", T::unsigned_, "18446744073709551615"},
      {"18446744073709551616", T::floating, "1.8446744073709552e19"},
      {"-1", T::negative, "-1"},
      {"-9223372036854775808", T::negative, "-9223372036854775808"},
      {"-9223372036854775809", T::floating, "-9.223372036854776e18"},
      {"-0", T::floating, "-0.0"},
      {"1.0", T::floating, "1.0"},
      {"1e2", T::floating, "100.0"},
      {"1E+2", T::floating, "100.0"},
      {"2.5e-3", T::floating, "0.0025"},
      {"1e-400", T::floating, "0.0"},
      {"-1e-400", T::floating, "-0.0"},
      {"0.00000000000000000000000000001e-380", T::floating, "0.0"},
      {"0.001e-9223372036854775808", T::floating, "0.0"},
      {"1e-99999999999999999999999", T::floating, "0.0"},
      {"1e16", T::floating, "1e16"},
      {"123456789012345678e-2", T::floating, "1234567890123456.8"},
      {"0.000001", T::floating, "1e-6"},
      {"0.00001", T::floating, "0.00001"},
  };
  for (const auto& c : cases) {
    // Buffered content exposes the parsed number with its type, which the assertions below inspect
    // directly.
    auto v = jsonrec::parse_content(c.json);
    ASSERT_TRUE(v) << c.json << ": " << v.error().text();
    EXPECT_EQ(v->number.type, c.type) << c.json;
    std::string out;
    jsonrec::Writer(out).number(v->number);
    EXPECT_EQ(out, c.written) << c.json;
  }
}

// Covers the four white space characters of JSON before and after the value, and spaces around the
// punctuation inside it.
TEST(Parser, AcceptsWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(jsonrec::parse_value(" \t\r\n{ \"a\" : [ 1 , 2 ] } \n\t\r "));
}

// A depth of 2 with square brackets gives `[[]]`. `depth` must not be negative: it would turn into
// a huge length. Objects need a key at each level, so the test below builds them itself.
std::string nested(int depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// The limit counts arrays and objects together and is checked on opening, so the 128th opener
// fails whether or not the text is balanced.
TEST(Parser, OpensAtMost127ContainersAtOnce) {
  EXPECT_TRUE(jsonrec::parse_value(nested(127, '[', ']')));
  // The place names the opener that passes the limit.
  auto r = jsonrec::parse_value(nested(128, '[', ']'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // The innermost 1 is not a container, so 127 objects around it are still within the limit.
  EXPECT_TRUE(jsonrec::parse_value(objects + "1" + std::string(127, '}')));
  r = jsonrec::parse_value(objects + "[1]" + std::string(127, '}'));
  ASSERT_FALSE(r);
  // Each `{"a":` takes 5 bytes, so 127 of them fill 635 columns and the bracket that passes the
  // limit is at column 636.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 636");
  // The outer bracket on the first line counts as one, so the 127th bracket on the second line is
  // the 128th container.
  r = jsonrec::parse_value("[\n" + nested(127, '[', ']') + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 2 column 127");
}

// The brackets are never closed, yet the error is the depth and not the end of input: parsing
// stops at the 128th opener, so the length of the input does not decide how deep it goes.
TEST(Parser, DeepInputNeitherCrashesNorRecurses) {
  auto r = jsonrec::parse_value(std::string(200000, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
