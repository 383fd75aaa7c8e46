// Integer, boolean and text converters at the edges of every width, on the text and value roads.
#include <gtest/gtest.h>

#include <string>

#include "example_records.hpp"

namespace {

using jsonrec_test::Widths;

// One row of the edge table. `key` names a member of Widths and `number` is pasted into the JSON
// unquoted, so a row can also hold a string, a boolean, null or a container. An empty `error`
// selects the branch that expects a successful read.
struct IntCase {
  std::string key;
  std::string number;  // JSON text of the value
  std::string error;   // empty: reads back as the same number
  // gtest finds this by argument-dependent lookup and names a failing row as, for instance,
  // `u8=256` instead of dumping the bytes of the struct.
  friend void PrintTo(const IntCase& c, std::ostream* os) { *os << c.key << '=' << c.number; }
};

class IntegerEdges : public testing::TestWithParam<IntCase> {};

// Reads the same JSON straight from text and by way of a generic value, and expects both to agree
// on the number or on the error message. The two differ in one respect: only the text road knows a
// place.
TEST_P(IntegerEdges, OnBothRoads) {
  const auto& c = GetParam();
  // Key `u8` and number `256` give `{"u8":256}`. The other members of Widths are left out, so the
  // rows that succeed also rely on those members not being required.
  std::string json = "{\"" + c.key + "\":" + c.number + "}";
  auto text = jsonrec::from_str<Widths>(json);
  auto parsed = jsonrec::parse_value(json);
  // This must hold for the failing rows too: each row is well-formed JSON, and only the conversion
  // to the member's type may refuse it.
  ASSERT_TRUE(parsed) << json;
  auto value = jsonrec::from_value<Widths>(*parsed);
  if (c.error.empty()) {
    ASSERT_TRUE(text) << json << ": " << text.error().text();
    ASSERT_TRUE(value) << json << ": " << value.error().text();
    // Written back, the field holds the number unchanged.
    EXPECT_NE(jsonrec::to_string(*text).find("\"" + c.key + "\":" + c.number), std::string::npos);
    // Compares the whole records, so the members the JSON left out must agree on both roads as
    // well.
    EXPECT_EQ(*text, *value);
  } else {
    ASSERT_FALSE(text) << json;
    // `message` is the error without its place, which lets one expected string serve both roads.
    EXPECT_EQ(text.error().message, c.error);
    EXPECT_TRUE(text.error().has_place());
    ASSERT_FALSE(value) << json;
    EXPECT_EQ(value.error().message, c.error);
    // A generic value no longer knows where in the text it came from, so its errors carry no line
    // or column.
    EXPECT_FALSE(value.error().has_place());
  }
}

// The kind of error depends on how the number was parsed before its width was checked. 256 is an
// integer too large for u8, so it is an invalid value. 18446744073709551616 no longer fits 64 bits
// and is already floating point, so u64 calls it an invalid type. 9223372036854775808 still fits
// unsigned, so i64 reports an integer, while -9223372036854775809 fits neither form and is
// reported as floating point. `-0` is floating point as well, which keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Widths, IntegerEdges,
    testing::Values(
        IntCase{"u8", "0", ""}, IntCase{"u8", "255", ""},
        IntCase{"u8", "256", "invalid value: integer `256`, expected u8"},
        IntCase{"u8", "-1", "invalid value: integer `-1`, expected u8"}, IntCase{"u16", "65535", ""},
        IntCase{"u16", "65536", "invalid value: integer `65536`, expected u16"},
        IntCase{"u32", "4294967295", ""},
        IntCase{"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        IntCase{"u64", "18446744073709551615", ""},
        IntCase{"u64", "18446744073709551616",
                "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        IntCase{"u64", "-5", "invalid value: integer `-5`, expected u64"},
        IntCase{"u64", "-0", "invalid type: floating point `-0.0`, expected u64"}, IntCase{"i8", "-128", ""},
        IntCase{"i8", "127", ""}, IntCase{"i8", "128", "invalid value: integer `128`, expected i8"},
        IntCase{"i8", "-129", "invalid value: integer `-129`, expected i8"}, IntCase{"i16", "-32768", ""},
        IntCase{"i16", "32767", ""}, IntCase{"i16", "32768", "invalid value: integer `32768`, expected i16"},
        IntCase{"i32", "-2147483648", ""}, IntCase{"i32", "2147483647", ""},
        IntCase{"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        IntCase{"i64", "-9223372036854775808", ""}, IntCase{"i64", "9223372036854775807", ""},
        IntCase{"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        IntCase{"i64", "-9223372036854775809",
                "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        // Fractions, exponents and quoted numbers are the wrong type, whatever their value.
        IntCase{"u64", "1.0", "invalid type: floating point `1.0`, expected u64"},
        IntCase{"u64", "1e3", "invalid type: floating point `1000.0`, expected u64"},
        IntCase{"u8", "2.5", "invalid type: floating point `2.5`, expected u8"},
        IntCase{"i32", "-1E2", "invalid type: floating point `-100.0`, expected i32"},
        IntCase{"u32", "\"5\"", "invalid type: string \"5\", expected u32"},
        IntCase{"i64", "true", "invalid type: boolean `true`, expected i64"},
        IntCase{"u16", "null", "invalid type: null, expected u16"},
        IntCase{"u8", "[1]", "invalid type: sequence, expected u8"},
        IntCase{"i8", "{}", "invalid type: map, expected i8"}));

// Covers the wrong kinds for string, u64 and boolean members. There is no coercion: 1 is not true,
// and "1" is not a number.
TEST(Converters, TextAndBooleanRefuseOtherKinds) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"group":5,"epoch":1})", "invalid type: integer `5`, expected a string"},
      {R"({"group":null,"epoch":1})", "invalid type: null, expected a string"},
      {R"({"group":["a"],"epoch":1})", "invalid type: sequence, expected a string"},
      {R"({"group":"a","epoch":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"group":"a","epoch":false})", "invalid type: boolean `false`, expected u64"},
      {R"({"v":1,"muted":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"v":1,"muted":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"v":1,"title":"a\"b\n\u0001"})", ""},
      {R"({"v":1,"title":{"x":1}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    // Stays empty when the read succeeds, so the row with an empty `error` asserts success through
    // the same comparison.
    std::string err;
    // The record type is picked by searching the JSON for "group". A Settings row with that word
    // anywhere in its text would be read as a GroupEpoch.
    if (c.json.find("group") != std::string::npos) {
      auto r = jsonrec::from_str<jsonrec_test::GroupEpoch>(c.json);
      if (!r) err = r.error().message;
    } else {
      auto r = jsonrec::from_str<jsonrec_test::Settings>(c.json);
      if (!r) err = r.error().message;
    }
    EXPECT_EQ(err, c.error) << c.json;
  }
}

TEST(Converters, FoundTextsAreEscapedInErrors) {
  auto r = jsonrec::from_str<jsonrec_test::GroupEpoch>(R"({"group":"a","epoch":"q\"\\\n\t\u0001"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(invalid type: string "q\"\\\n\t\u{1}", expected u64)");
}

}  // namespace
