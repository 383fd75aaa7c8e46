// The compact writer: escaping of every byte class, numbers, key order, write rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "example_records.hpp"
#include "jsonrec/utf8.hpp"

namespace {

using namespace jsonrec_test;

// The result includes the surrounding quotes, so it can be parsed as a complete JSON text.
std::string escaped(std::string_view s) {
  std::string out;
  jsonrec::write_escaped(out, s);
  return out;
}

// What each ASCII byte becomes inside a string.
std::string expected_escape(unsigned char c) {
  static const char* hex = "0123456789abcdef";
  // The short forms come first because five of them are control bytes that the range test below
  // would otherwise turn into the six-character form.
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      if (c < 0x20) return std::string("\\u00") + hex[c >> 4] + hex[c & 15];
      return std::string(1, static_cast<char>(c));
  }
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlBytes) {
  for (int c = 0; c < 0x80; ++c) {
    // Building the string from a count and a char keeps the zero byte, which a plain literal would
    // end at. The letters on both sides show that escaping takes nothing from its neighbours.
    std::string s = "a" + std::string(1, static_cast<char>(c)) + "b";
    EXPECT_EQ(escaped(s), "\"a" + expected_escape(static_cast<unsigned char>(c)) + "b\"") << "byte " << c;
    // ...and every one reads back as itself.
    auto back = jsonrec::parse_value(escaped(s));
    ASSERT_TRUE(back) << "byte " << c;
    EXPECT_EQ(back->get<std::string>(), s);
  }
  // Written out by hand, so the last control byte and DEL are also checked without relying on
  // expected_escape.
  EXPECT_EQ(escaped("\x1f\x7f"), "\"\\u001f\x7f\"");
}

TEST(Writer, WritesNonAsciiAndSolidusAsTheyAre) {
  // A quotation mark, a line feed, U+0001, a solidus and e with acute accent.
  EXPECT_EQ(escaped("\"\n\x01/\xC3\xA9"), "\"\\\"\\n\\u0001/\xC3\xA9\"");
  EXPECT_EQ(escaped("\xE2\x82\xAC\xF0\x9F\x98\x80"), "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  // The explicit length is needed; without it the string would be empty.
  EXPECT_EQ(escaped(std::string("\0", 1)), "\"\\u0000\"");
}

// The reader refuses text that is not well-formed UTF-8; the writer never writes such text: each
// byte that begins no well-formed sequence becomes U+FFFD, and what it writes reads back.
TEST(Writer, ReplacesWhatIsNotUtf8SoTheReaderTakesItBack) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Decoding resumes one byte after each bad one, so every byte of a broken sequence gets its own
  // replacement: ED A0 80 gives three, as A0 and 80 are then stray continuations. The first
  // literal is split because "b" is a hex digit and would join the \x80 escape.
  const std::pair<std::string, std::string> cases[] = {
      {"a\x80"
       "b",
       "a" + fffd + "b"},                               // a stray continuation byte
      {"\xE2\x82", fffd + fffd},                        // cut short at the end
      {"\xE2\x82z", fffd + fffd + "z"},                 // cut short before ASCII
      {"\xC0\xAF", fffd + fffd},                        // an overlong form of "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xFF\"", fffd + "\\\""},                        // a byte never used, then a quote
      {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},              // a good letter, then a cut one
  };
  for (const auto& [in, out] : cases) {
    const std::string written = escaped(in);
    EXPECT_EQ(written, "\"" + out + "\"") << written;
    auto back = jsonrec::parse_value(written);
    ASSERT_TRUE(back) << written << ": " << back.error().text();
    EXPECT_TRUE(jsonrec::utf8::valid(back->get<std::string>()));
  }
}

TEST(Writer, WritesRecordsCompactlyInTableOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  // An absent commit is left out of its record, but an empty optional standing alone or in a list
  // is written as null, which keeps the list's positions. Map keys and set members come in byte
  // order, so "B" (0x42) precedes "a" (0x61) and the key starting with 0xC3 comes last. The 64-bit
  // minimum comes from numeric_limits because its digits without the sign do not fit a signed
  // literal.
  const Case cases[] = {
      {jsonrec::to_string(SendBody{{"a@h/1", "b@h/2"}, "cA==", std::nullopt}),
       R"({"to":["a@h/1","b@h/2"],"payload":"cA=="})"},
      {jsonrec::to_string(SendBody{{}, "", GroupEpoch{"g", 18446744073709551615ull}}),
       R"({"to":[],"payload":"","commit":{"group":"g","epoch":18446744073709551615}})"},
      {jsonrec::to_string(Widths{255, 65535, 4294967295u, 0, -128, -32768,
                                 std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int64_t>::min()}),
       R"({"u8":255,"u16":65535,"u32":4294967295,"u64":0,"i8":-128,"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808})"},
      {jsonrec::to_string(std::vector<std::int64_t>{5, -1}), "[5,-1]"},
      {jsonrec::to_string(std::vector<std::string>{}), "[]"},
      {jsonrec::to_string(
           std::map<std::string, bool>{{"b", false}, {"\xC3\xA9", true}, {"a\"", true}, {"B", true}}),
       "{\"B\":true,\"a\\\"\":true,\"b\":false,\"\xC3\xA9\":true}"},
      {jsonrec::to_string(std::set<std::string>{"b", "a", "ab"}), R"(["a","ab","b"])"},
      {jsonrec::to_string(std::optional<std::uint8_t>{}), "null"},
      {jsonrec::to_string(std::vector<std::optional<GroupEpoch>>{std::nullopt, GroupEpoch{}}),
       R"([null,{"group":"","epoch":0}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Untouched settings show which fields are written regardless: ttl as null, limit as 50, seen and
// members empty. Topic, muted, tags, kind and extra are left out until set.
TEST(Writer, AppliesEachWriteRule) {
  Settings s;
  s.v = 1;
  EXPECT_EQ(jsonrec::to_string(s), R"({"v":1,"title":"","ttl":null,"limit":50,"seen":{},"members":[]})");
  s.muted = true;
  s.tags = {"x"};
  // An empty topic is still a present one and is written, as are the zeros given to ttl and limit
  // below. Only absence drops the topic.
  s.topic = "";
  s.ttl = 0;
  s.limit = 0;
  s.kind = ConvKind::channel;
  s.extra = nlohmann::json::parse(R"({"b":[1,2.5,-3,true,null,"\u00e9"],"a":{}})");
  EXPECT_EQ(jsonrec::to_string(s),
            "{\"v\":1,\"title\":\"\",\"topic\":\"\",\"ttl\":0,\"muted\":true,\"limit\":0,\"tags\":[\"x\"],"
            "\"seen\":{},\"members\":[],\"kind\":\"channel\",\"extra\":{\"a\":{},\"b\":[1,2.5,-3,true,null,"
            "\"\xC3\xA9\"]}}");
}

// Keys are added out of order on purpose; the output sorts them at both levels. Infinity has no
// JSON form and becomes null.
TEST(Writer, GenericValuesListKeysInByteOrder) {
  nlohmann::json v;
  v["zeta"] = 1;
  v["Alpha"] = nlohmann::json::array({nlohmann::json::object({{"y", 1}, {"x", 2}})});
  v["\xC3\xA9"] = "\n";
  v["alpha"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(jsonrec::dump(v),
            "{\"Alpha\":[{\"x\":2,\"y\":1}],\"alpha\":null,\"zeta\":1,\"\xC3\xA9\":\"\\n\"}");
}

TEST(Writer, FormatsDoublesShortestFirst) {
  struct Case {
    double v;
    std::string text;
  };
  // Whole numbers keep ".0", so they still read as floating point. Plain digits run up to 1e15 and
  // down to 1e-5; 1e16 and 1.25e-6 switch to an exponent, written without a plus sign. Negative
  // zero keeps its sign, and the smallest and largest finite doubles are covered.
  const Case cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.25e-6, "1.25e-6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrec::format_double(c.v), c.text);
}

// A writer over any sink writes the bytes it writes into a string, one append at a time.
TEST(Writer, AnySinkGetsTheSameBytes) {
  // Keeps each append as a separate string. The using declaration is there because the override
  // would otherwise hide any other append overloads of the base. The bytes are copied, as a view
  // need not outlive the call.
  struct Pieces final : jsonrec::Sink {
    std::vector<std::string> got;
    using Sink::append;
    void append(std::string_view bytes) override { got.emplace_back(bytes); }
  };
  SendBody body{{"a@h/1", "b\"\n"}, "cA==", GroupEpoch{"Zw==", 3}};
  nlohmann::json free = nlohmann::json::parse(R"({"b":[1,-2,0.5,null,true],"a":"\u0001"})");
  std::string text;
  Pieces pieces;
  // The same calls run on both writers. The outer array makes them place commas between a record,
  // a generic value, raw text and a number; the raw text goes in unchanged and NaN becomes null.
  auto write_all = [&](jsonrec::Writer&& w) {
    w.begin_array();
    jsonrec::Codec<SendBody>::write(w, body);
    w.value(free);
    w.raw(R"({"kept":[]})");
    w.floating(std::nan(""));
    w.end_array();
  };
  write_all(jsonrec::Writer(text));
  write_all(jsonrec::Writer(pieces));
  std::string joined;
  for (const auto& p : pieces.got) joined += p;
  // Only the joined bytes matter, not where the pieces were cut. The literal check that follows
  // catches an error common to both writers.
  EXPECT_EQ(joined, text);
  EXPECT_EQ(text, R"([{"to":["a@h/1","b\"\n"],"payload":"cA==","commit":{"group":"Zw==","epoch":3}},)"
                  R"({"a":"\u0001","b":[1,-2,0.5,null,true]},{"kept":[]},null])");
}

}  // namespace
