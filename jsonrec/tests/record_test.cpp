// Field tables on every road: order, unknown, missing, repeated and null keys, the array form.
#include <gtest/gtest.h>

#include <string>

#include "example_records.hpp"
#include "roads.hpp"

namespace {

using namespace jsonrec_test;

struct RoadCase {
  std::string json;
  std::string text;
  std::string value;     // "=" : same as text without its place
  std::string buffered;  // "=" : same as value
  friend void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.json; }
};

std::string without_place(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

template <class T>
void check(const RoadCase& c) {
  auto got = read_on_all_roads<T>(c.json);
  std::string value = c.value == "=" ? without_place(c.text) : c.value;
  std::string buffered = c.buffered == "=" ? value : c.buffered;
  EXPECT_EQ(got.text, c.text) << c.json;
  EXPECT_EQ(got.value, value) << c.json;
  EXPECT_EQ(got.buffered, buffered) << c.json;
}

class GroupEpochRoads : public testing::TestWithParam<RoadCase> {};
TEST_P(GroupEpochRoads, Read) {
  check<GroupEpoch>(GetParam());
}

const std::string ok_ge = R"(ok {"group":"g","epoch":1})";

INSTANTIATE_TEST_SUITE_P(
    Rules, GroupEpochRoads,
    testing::Values(
        RoadCase{R"({"group":"g","epoch":1})", ok_ge, ok_ge, "="},
        // Members in any order, written back in table order.
        RoadCase{R"({"epoch":1,"group":"g"})", ok_ge, ok_ge, "="},
        // Unknown keys are skipped whatever they hold.
        RoadCase{R"({"x":{"y":[1,{"z":null}]},"group":"g","epoch":1,"w":"\u00e9"})", ok_ge, ok_ge, "="},
        // Missing: the first in table order.
        RoadCase{"{}", "missing field `group` at line 1 column 2", "=", "="},
        RoadCase{"{\n}", "missing field `group` at line 2 column 1", "=", "="},
        RoadCase{R"({"epoch":1})", "missing field `group` at line 1 column 11", "=", "="},
        RoadCase{R"({"group":"g"})", "missing field `epoch` at line 1 column 13", "=", "="},
        // Keys are matched exactly.
        RoadCase{R"({"Group":"g","epoch":1})", "missing field `group` at line 1 column 23", "=", "="},
        // Repeated known key: refused on text and buffered content, even with equal values;
        // the generic value holds the last one only.
        RoadCase{R"({"group":"g","group":"g","epoch":1})", "duplicate field `group` at line 1 column 21",
                 ok_ge, "duplicate field `group`"},
        RoadCase{R"({"group":"h","epoch":1,"group":"g"})", "duplicate field `group` at line 1 column 31",
                 ok_ge, "duplicate field `group`"},
        // Repeated unknown keys are fine.
        RoadCase{R"({"x":1,"x":2,"group":"g","epoch":1})", ok_ge, ok_ge, "="},
        // Null is not a value of a required field, nor of the record.
        RoadCase{R"({"group":null,"epoch":1})", "invalid type: null, expected a string at line 1 column 13",
                 "=", "="},
        RoadCase{"null", "invalid type: null, expected struct GroupEpoch at line 1 column 4", "=", "="},
        RoadCase{R"("g")", "invalid type: string \"g\", expected struct GroupEpoch at line 1 column 3", "=",
                 "="},
        RoadCase{"5", "invalid type: integer `5`, expected struct GroupEpoch at line 1 column 1", "=", "="},
        // The array form: exact, short, long.
        RoadCase{R"(["g",1])", ok_ge, ok_ge, "="},
        RoadCase{"[]", "invalid length 0, expected struct GroupEpoch with 2 elements at line 1 column 1", "=",
                 "="},
        RoadCase{R"(["g"])",
                 "invalid length 1, expected struct GroupEpoch with 2 elements at line 1 column 4", "=", "="},
        RoadCase{R"(["g",1,2])", "trailing characters at line 1 column 8",
                 "invalid length 3, expected fewer elements in array",
                 "invalid length 3, expected 2 elements in sequence"},
        RoadCase{R"(["g",1,])", "trailing comma at line 1 column 8", "trailing comma at line 1 column 8",
                 "="},
        RoadCase{R"([1,"g"])", "invalid type: integer `1`, expected a string at line 1 column 2", "=", "="},
        // Trailing text after the document.
        RoadCase{"{\"group\":\"g\",\"epoch\":1} \r\n\t", ok_ge, ok_ge, "="},
        RoadCase{R"({"group":"g","epoch":1}x)", "trailing characters at line 1 column 24",
                 "trailing characters at line 1 column 24", "="},
        RoadCase{R"({"group":"g","epoch":1}{})", "trailing characters at line 1 column 24",
                 "trailing characters at line 1 column 24", "="},
        // The record's own error wins over malformed text after it.
        RoadCase{R"({"group":5,"epoch":1)",
                 "invalid type: integer `5`, expected a string at line 1 column 10",
                 "EOF while parsing an object at line 1 column 20", "="},
        RoadCase{R"(["g"x)", "expected `,` or `]` at line 1 column 5",
                 "expected `,` or `]` at line 1 column 5", "="}));

TEST(Records, UnknownValueDepthIsNotCounted) {
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  auto r = jsonrec::from_str<GroupEpoch>(R"({"x":)" + deep + R"(,"group":"g","epoch":1})");
  ASSERT_TRUE(r) << r.error().text();
  // ...but it must still be well-formed.
  auto bad =
      jsonrec::from_str<GroupEpoch>(R"({"x":)" + std::string(1000, '[') + R"(,"group":"g","epoch":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "expected value");
}

TEST(Records, UnknownValuesAreCheckedByTheGrammarOnly) {
  // Well-formed JSON the readers would not decode: a newer peer's unknown member must not fail
  // the record.
  for (std::string extra : {R"("\ud800")", R"("\udc00x\uD800\u0041")", "1e400", "-1.5e999", "1e99999999999",
                            R"([1e400,{"\ud800":"\udfff"}])", R"({"k":"\ud83d"})"}) {
    std::string json = R"({"group":"g","x":)" + extra + R"(,"epoch":1})";
    auto r = jsonrec::from_str<GroupEpoch>(json);
    EXPECT_TRUE(r) << json << ": " << r.error().text();
  }
  // What is not JSON text still fails, and a known field still decodes strictly.
  struct Bad {
    std::string json, error;
  };
  for (const auto& c : std::vector<Bad>{
           {R"({"x":"\u12G4","group":"g","epoch":1})", "invalid escape at line 1 column 11"},
           {R"({"x":"\q","group":"g","epoch":1})", "invalid escape at line 1 column 8"},
           {"{\"x\":\"\xFF\",\"group\":\"g\",\"epoch\":1}", "invalid unicode code point at line 1 column 7"},
           {R"({"x":01,"group":"g","epoch":1})", "invalid number at line 1 column 7"},
           {R"({"x":1e,"group":"g","epoch":1})", "invalid number at line 1 column 8"},
           {R"({"x":"\ud800)", "EOF while parsing a string at line 1 column 12"},
           {R"({"group":"\ud800","epoch":1})", "unexpected end of hex escape at line 1 column 17"},
           {R"({"group":"g","epoch":1e400})", "number out of range at line 1 column 22"},
       }) {
    auto r = jsonrec::from_str<GroupEpoch>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(Records, KnownValuesCountAgainstTheDepth) {
  // The record is the first open container; a free value inside may open 126 more.
  auto at_limit =
      jsonrec::from_str<Settings>(R"({"v":1,"extra":)" + std::string(126, '[') + std::string(126, ']') + "}");
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  auto over =
      jsonrec::from_str<Settings>(R"({"v":1,"extra":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "recursion limit exceeded");
}

class SendBodyRoads : public testing::TestWithParam<RoadCase> {};
TEST_P(SendBodyRoads, Read) {
  check<SendBody>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Optional, SendBodyRoads,
    testing::Values(
        // An optional field may be missing or null, and is then absent (left out when written).
        RoadCase{R"({"to":[],"payload":"p"})", R"(ok {"to":[],"payload":"p"})",
                 R"(ok {"to":[],"payload":"p"})", "="},
        RoadCase{R"({"to":[],"payload":"p","commit":null})", R"(ok {"to":[],"payload":"p"})",
                 R"(ok {"to":[],"payload":"p"})", "="},
        RoadCase{R"({"to":["a"],"payload":"p","commit":{"epoch":2,"group":"g"}})",
                 R"(ok {"to":["a"],"payload":"p","commit":{"group":"g","epoch":2}})",
                 R"(ok {"to":["a"],"payload":"p","commit":{"group":"g","epoch":2}})", "="},
        // Errors inside a nested record are the nested record's.
        RoadCase{R"({"to":[],"payload":"p","commit":{"group":"g"}})",
                 "missing field `epoch` at line 1 column 45", "=", "="},
        RoadCase{R"({"to":[],"payload":"p","commit":[]})",
                 "invalid length 0, expected struct GroupEpoch with 2 elements at line 1 column 33", "=",
                 "="},
        RoadCase{R"({"to":"a","payload":"p"})",
                 "invalid type: string \"a\", expected a sequence at line 1 column 9", "=", "="},
        RoadCase{R"({"to":["a",5],"payload":"p"})",
                 "invalid type: integer `5`, expected a string at line 1 column 12", "=", "="},
        // In the array form an optional field still needs its element.
        RoadCase{R"([[],"p"])",
                 "invalid length 2, expected struct SendBody with 3 elements at line 1 column 7", "=", "="},
        RoadCase{R"([[],"p",null])", R"(ok {"to":[],"payload":"p"})", R"(ok {"to":[],"payload":"p"})", "="},
        RoadCase{R"([[],"p",["g",7]])", R"(ok {"to":[],"payload":"p","commit":{"group":"g","epoch":7}})",
                 R"(ok {"to":[],"payload":"p","commit":{"group":"g","epoch":7}})", "="}));

class SettingsRoads : public testing::TestWithParam<RoadCase> {};
TEST_P(SettingsRoads, Read) {
  check<Settings>(GetParam());
}

const std::string defaults = R"(ok {"v":1,"title":"","ttl":null,"limit":50,"seen":{},"members":[]})";

INSTANTIATE_TEST_SUITE_P(
    Defaults, SettingsRoads,
    testing::Values(
        RoadCase{R"({"v":1})", defaults, defaults, "="},
        RoadCase{"{}", "missing field `v` at line 1 column 2", "=", "="},
        // A default applies to a missing key, never to null.
        RoadCase{R"({"v":1,"limit":null})", "invalid type: null, expected u32 at line 1 column 19", "=", "="},
        RoadCase{R"({"v":1,"ttl":null,"topic":null})", defaults, defaults, "="},
        // Lenient fields: a value that does not convert leaves the default; the rest reads on.
        RoadCase{R"({"v":1,"tags":["a",5]})", defaults, defaults, "="},
        RoadCase{R"({"v":1,"tags":"a","kind":"Group"})", defaults, defaults, "="},
        RoadCase{R"({"v":1,"tags":null,"kind":5})", defaults, defaults, "="},
        RoadCase{
            R"({"v":1,"tags":["b","a"],"kind":"team"})",
            R"(ok {"v":1,"title":"","ttl":null,"limit":50,"tags":["b","a"],"seen":{},"members":[],"kind":"team"})",
            R"(ok {"v":1,"title":"","ttl":null,"limit":50,"tags":["b","a"],"seen":{},"members":[],"kind":"team"})",
            "="},
        // ...but malformed text and repeated keys still fail.
        RoadCase{R"({"v":1,"tags":[1,})", "expected value at line 1 column 18",
                 "expected value at line 1 column 18", "="},
        RoadCase{R"({"v":1,"tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 24", defaults,
                 "duplicate field `tags`"},
        // Maps keep the later of a repeated key and are written in byte order; sets sort and drop repeats.
        RoadCase{
            R"({"v":1,"seen":{"b":2,"\u00e9":4,"a":1,"B":5,"b":3}})",
            R"(ok {"v":1,"title":"","ttl":null,"limit":50,"seen":{"B":5,"a":1,"b":3,"é":4},"members":[]})",
            R"(ok {"v":1,"title":"","ttl":null,"limit":50,"seen":{"B":5,"a":1,"b":3,"é":4},"members":[]})",
            "="},
        RoadCase{R"({"v":1,"members":["b","a","b","A"]})",
                 R"(ok {"v":1,"title":"","ttl":null,"limit":50,"seen":{},"members":["A","a","b"]})",
                 R"(ok {"v":1,"title":"","ttl":null,"limit":50,"seen":{},"members":["A","a","b"]})", "="},
        // Write rules: left out when default or empty, null when absent, free values as they are.
        RoadCase{
            R"({"v":1,"muted":true,"ttl":9,"topic":"x","extra":{"z":1,"a":[1.5,"x",null,-2]}})",
            R"(ok {"v":1,"title":"","topic":"x","ttl":9,"muted":true,"limit":50,"seen":{},"members":[],"extra":{"a":[1.5,"x",null,-2],"z":1}})",
            R"(ok {"v":1,"title":"","topic":"x","ttl":9,"muted":true,"limit":50,"seen":{},"members":[],"extra":{"a":[1.5,"x",null,-2],"z":1}})",
            "="},
        // The array form: missing trailing elements with defaults take them.
        // An optional field without a default still needs its element, so `topic` ends this one.
        RoadCase{"[1]", "invalid length 2, expected struct Settings with 11 elements at line 1 column 2", "=",
                 "="},
        RoadCase{R"([1,"t",null,null])",
                 R"(ok {"v":1,"title":"t","ttl":null,"limit":50,"seen":{},"members":[]})",
                 R"(ok {"v":1,"title":"t","ttl":null,"limit":50,"seen":{},"members":[]})", "="},
        RoadCase{"[]", "invalid length 0, expected struct Settings with 11 elements at line 1 column 1", "=",
                 "="},
        RoadCase{
            R"([1,"t",null,null,true,7,["x",1],{},[],"nope",{"k":[]}])",
            R"(ok {"v":1,"title":"t","ttl":null,"muted":true,"limit":7,"seen":{},"members":[],"extra":{"k":[]}})",
            R"(ok {"v":1,"title":"t","ttl":null,"muted":true,"limit":7,"seen":{},"members":[],"extra":{"k":[]}})",
            "="}));

TEST(Records, AShortArrayTakesTheDefaultsItDoesNotReach) {
  auto r = jsonrec::from_str<Widths>("[1,2]");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(jsonrec::to_string(*r), R"({"u8":1,"u16":2,"u32":0,"u64":0,"i8":0,"i16":0,"i32":0,"i64":0})");
  EXPECT_TRUE(jsonrec::from_str<Widths>("[]"));
  auto longer = jsonrec::from_str<Widths>("[0,0,0,0,0,0,0,0,0]");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "trailing characters");
}

TEST(Records, UnknownKeysCanBeRefused) {
  auto r = jsonrec::from_str<Closed>(R"({"a":"1","c":3,"b":"2"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown field `c`, expected `a` or `b`");
  EXPECT_TRUE(jsonrec::from_str<Closed>(R"({"b":"2","a":"1"})"));
}

TEST(Records, NothingOfAFailedReadSurvives) {
  // A record read fresh over a non-empty optional: a failed read gives an error, never a mix.
  auto r = SendBody::from_str(R"({"to":["a"],"payload":"p","commit":{"group":"g","epoch":-1}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u64");
}

TEST(Records, MemberEntryPointsShareTheRules) {
  GroupEpoch g{"Z3I=", 7};
  std::vector<std::uint8_t> buf{'x'};
  g.serialize(buf);  // appends
  EXPECT_EQ(std::string(buf.begin(), buf.end()), R"(x{"group":"Z3I=","epoch":7})");
  auto back = GroupEpoch::from_json(std::span(buf).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  auto v = g.to_value();
  EXPECT_EQ(jsonrec::dump(v), R"({"epoch":7,"group":"Z3I="})");  // a generic value lists keys in order
  auto again = GroupEpoch::from_value(v);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, g);
}

// A record wider than any of the system's, so the reader's note of the keys it has seen outgrows
// the room it keeps for the usual few dozen.
#define WIDE_TEN(X, d) X(d##0) X(d##1) X(d##2) X(d##3) X(d##4) X(d##5) X(d##6) X(d##7) X(d##8) X(d##9)
#define WIDE_SEVENTY(X) \
  WIDE_TEN(X, 1) WIDE_TEN(X, 2) WIDE_TEN(X, 3) WIDE_TEN(X, 4) WIDE_TEN(X, 5) WIDE_TEN(X, 6) WIDE_TEN(X, 7)
#define WIDE_MEMBER(n) int m##n = 0;
#define WIDE_FIELD(n) jsonrec::field("m" #n, &Wide::m##n),
struct Wide {
  WIDE_SEVENTY(WIDE_MEMBER)
  int last = 0;
  static constexpr auto json_table() {
    return jsonrec::record<Wide>("Wide", WIDE_SEVENTY(WIDE_FIELD) jsonrec::field("last", &Wide::last));
  }
};

// The members m10..m79 in table order, each holding its own number, then last: `skip` left out,
// `twice` written a second time.
std::string wide_json(std::string_view skip = {}, std::string_view twice = {}) {
  std::string out = "{";
  for (int n = 10; n < 80; ++n) {
    const std::string key = "m" + std::to_string(n);
    if (key == skip) continue;
    out += "\"" + key + "\":" + std::to_string(n) + ",";
    if (key == twice) out += "\"" + key + "\":0,";
  }
  return out + "\"last\":1}";
}

TEST(Records, AWideRecordKeepsTrackOfEveryKey) {
  auto all = jsonrec::from_str<Wide>(wide_json());
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->m10, 10);
  EXPECT_EQ(all->m79, 79);
  EXPECT_EQ(jsonrec::to_string(*all), wide_json());
  // Fields past the sixty-fourth: a repeat and a gap are still seen.
  auto twice = jsonrec::from_str<Wide>(wide_json({}, "m79"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `m79`");
  auto missing = jsonrec::from_str<Wide>(wide_json("m78"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `m78`");
}

}  // namespace
