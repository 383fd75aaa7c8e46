// Word enumerations and internally tagged unions on every road.
#include <gtest/gtest.h>

#include <string>

#include "example_records.hpp"
#include "roads.hpp"

namespace {

using namespace jsonrec_test;

// One input with the outcome expected on each road. The text road reports where it stopped; the
// others read an already parsed value, so their errors carry no place unless the parse itself
// failed. PrintTo makes a failing case show its JSON.
struct Case {
  std::string json;
  std::string text;
  std::string value;  // the value and buffered roads agree here
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.json; }
};

class Words : public testing::TestWithParam<Case> {};

// Both already-parsed roads are held to the same string, so a difference between a generic value
// and buffered content fails here.
TEST_P(Words, Read) {
  auto got = read_on_all_roads<ConvKind>(GetParam().json);
  EXPECT_EQ(got.text, GetParam().text);
  EXPECT_EQ(got.value, GetParam().value);
  EXPECT_EQ(got.buffered, GetParam().value);
}

const std::string kinds = "expected one of `direct`, `group`, `channel`, `team`";

// A word may also be written as a map with one key and a null; it is written back as the plain
// word. Matching is case-sensitive. On the text road the column counts what was consumed: "Group"
// with its quotes is 7 bytes, so the place is column 7, while 5 is refused before anything is
// consumed, at column 0. The 1 in {"team":1} is byte 9, and the error names that column.
INSTANTIATE_TEST_SUITE_P(
    Enum, Words,
    testing::Values(
        Case{R"("group")", R"(ok "group")", R"(ok "group")"},
        Case{R"({"team":null})", R"(ok "team")", R"(ok "team")"},
        Case{R"( { "team" : null } )", R"(ok "team")", R"(ok "team")"},
        Case{R"("Group")", "unknown variant `Group`, " + kinds + " at line 1 column 7",
             "unknown variant `Group`, " + kinds},
        Case{R"("")", "unknown variant ``, " + kinds + " at line 1 column 2", "unknown variant ``, " + kinds},
        Case{R"({"team":1})", "invalid type: integer `1`, expected unit at line 1 column 9",
             "invalid type: integer `1`, expected unit"},
        Case{R"({"poll":null})", "unknown variant `poll`, " + kinds + " at line 1 column 8",
             "unknown variant `poll`, " + kinds},
        Case{R"({"team":null,"group":null})", "expected value at line 1 column 21",
             "invalid value: map, expected map with a single key"},
        Case{"{}", "expected value at line 1 column 1", "invalid value: map, expected map with a single key"},
        Case{"5", "expected value at line 1 column 0", "invalid type: integer `5`, expected string or map"},
        Case{"null", "expected value at line 1 column 0", "invalid type: null, expected string or map"},
        Case{R"(["group"])", "expected value at line 1 column 0",
             "invalid type: sequence, expected string or map"}));

// One name stands alone, two are joined by "or", and longer lists take the "one of" form seen in
// kinds. An empty list gets its own wording, which differs between variants and fields. The
// message member holds no place, so these strings end after the names.
TEST(Words, NameTheAlternativesAsTheirCountAsks) {
  const std::string_view two[] = {"a", "b"};
  const std::string_view one[] = {"a"};
  EXPECT_EQ(jsonrec::errors::unknown_variant("x", two).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(jsonrec::errors::unknown_variant("x", one).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(jsonrec::errors::unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(jsonrec::errors::unknown_field("x", {}).message, "unknown field `x`, there are no fields");
}

class Tagged : public testing::TestWithParam<Case> {};

// Only the text and value results are compared. They part on repeated keys: the text road refuses
// the second one, while a parsed value holds one member per key, the last, so a repeated id of "x"
// then "y" reads as "y".
TEST_P(Tagged, Read) {
  auto got = read_on_all_roads<Payload>(GetParam().json);
  EXPECT_EQ(got.text, GetParam().text);
  EXPECT_EQ(got.value, GetParam().value);
}

// There is no mentions key, because an empty list is left out when written. An input whose
// mentions were dropped as unreadable therefore ends in this same text.
const std::string text_ok = R"(ok {"t":"text","v":1,"id":"x","body":"b"})";
const std::string variants = "expected `text` or `leave`";

// A wrong tag is reported at the tag, a wrong member at the closing brace: in {"t":"poll","v":1}
// the tag's value ends at byte 11, but a v of 256 is reported at byte 40, the end of its object.
// In the array form the lengths leave out the tag, so ["text",1,"x"] has length 2. Text counts 4
// elements, yet the array may stop after body, since mentions can be absent. Trailing text fails
// in the parse itself, so there both roads give a place.
INSTANTIATE_TEST_SUITE_P(
    Union, Tagged,
    testing::Values(
        Case{R"({"t":"text","v":1,"id":"x","body":"b"})", text_ok, text_ok},
        // The tag may stand anywhere; unknown keys are skipped.
        Case{R"({"v":1,"id":"x","body":"b","t":"text","zz":[{}]})", text_ok, text_ok},
        Case{R"({"t":"leave","v":1})", R"(ok {"t":"leave","v":1})", R"(ok {"t":"leave","v":1})"},
        // A lenient field of a variant loses only itself.
        Case{R"({"t":"text","v":1,"id":"x","body":"b","mentions":[1]})", text_ok, text_ok},
        Case{R"({"t":"text","v":1,"id":"x","body":"b","mentions":["m"]})",
             R"(ok {"t":"text","v":1,"id":"x","body":"b","mentions":["m"]})",
             R"(ok {"t":"text","v":1,"id":"x","body":"b","mentions":["m"]})"},
        // The tag: missing, repeated, unknown, not a text.
        Case{R"({"v":1})", "missing field `t` at line 1 column 7", "missing field `t`"},
        Case{R"({"t":"leave","v":1,"t":"leave"})", "duplicate field `t` at line 1 column 23",
             "ok {\"t\":\"leave\",\"v\":1}"},
        Case{R"({"t":"poll","v":1})", "unknown variant `poll`, " + variants + " at line 1 column 11",
             "unknown variant `poll`, " + variants},
        Case{R"({"t":"Text","v":1})", "unknown variant `Text`, " + variants + " at line 1 column 11",
             "unknown variant `Text`, " + variants},
        Case{R"({"t":1,"v":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6",
             "invalid type: integer `1`, expected variant identifier"},
        // The variant's own rules, read from the buffered members; on the text road the place is
        // the end of the union's object.
        Case{R"({"t":"leave"})", "missing field `v` at line 1 column 13", "missing field `v`"},
        Case{R"({"t":"text","v":1,"id":"x"})", "missing field `body` at line 1 column 27",
             "missing field `body`"},
        Case{R"({"t":"text","v":1,"id":"x","body":"b","id":"y"})", "duplicate field `id` at line 1 column 47",
             R"(ok {"t":"text","v":1,"id":"y","body":"b"})"},
        Case{R"({"t":"text","v":256,"id":"x","body":"b"})",
             "invalid value: integer `256`, expected u8 at line 1 column 40",
             "invalid value: integer `256`, expected u8"},
        Case{R"({"t":"text","v":1,"id":5,"body":"b"})",
             "invalid type: integer `5`, expected a string at line 1 column 36",
             "invalid type: integer `5`, expected a string"},
        // Not an object.
        Case{R"("text")",
             "invalid type: string \"text\", expected internally tagged enum Payload at line 1 column 6",
             "invalid type: string \"text\", expected internally tagged enum Payload"},
        Case{"null", "invalid type: null, expected internally tagged enum Payload at line 1 column 4",
             "invalid type: null, expected internally tagged enum Payload"},
        // The array form: the tag, then the variant's fields in table order.
        Case{R"(["text",1,"x","b"])", text_ok, text_ok},
        Case{R"(["leave",1])", R"(ok {"t":"leave","v":1})", R"(ok {"t":"leave","v":1})"},
        Case{"[]", "missing field `t` at line 1 column 1", "missing field `t`"},
        Case{R"(["poll"])", "unknown variant `poll`, " + variants + " at line 1 column 7",
             "unknown variant `poll`, " + variants},
        Case{R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2",
             "invalid type: integer `1`, expected variant identifier"},
        Case{R"(["text",1,"x"])",
             "invalid length 2, expected struct variant Payload::Text with 4 elements at line 1 column 14",
             "invalid length 2, expected struct variant Payload::Text with 4 elements"},
        Case{R"(["leave",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 13",
             "invalid length 2, expected 1 element in sequence"},
        Case{"5", "invalid type: integer `5`, expected internally tagged enum Payload at line 1 column 1",
             "invalid type: integer `5`, expected internally tagged enum Payload"},
        // Trailing text.
        Case{R"({"t":"leave","v":1} x)", "trailing characters at line 1 column 21",
             "trailing characters at line 1 column 21"}));

// The tag is not a member of either struct; the union's writer puts it ahead of the variant's own
// fields. Mentions appear in the second text because the list is not empty.
TEST(Tagged, WritesTheTagFirst) {
  EXPECT_EQ(jsonrec::to_string(Payload{Leave{1}}), R"({"t":"leave","v":1})");
  EXPECT_EQ(jsonrec::to_string(Payload{Text{1, "i", "b", {"m"}}}),
            R"({"t":"text","v":1,"id":"i","body":"b","mentions":["m"]})");
}

TEST(Tagged, NamesTheWordOfTheHeldAlternative) {
  // The same word the writer puts under the tag, so no list of tags is kept by hand beside the table.
  for (const Payload& p : {Payload{Leave{1}}, Payload{Text{1, "i", "b", {}}}}) {
    // For Leave the writer gives {"t":"leave","v":1}, and the prefix built below from word_of is
    // {"t":"leave" with its closing quote. The quote matters: without it a word that is only the
    // start of the right one would pass.
    const std::string written = jsonrec::to_string(p);
    const auto word = Payload::json_table().word_of(p);
    EXPECT_TRUE(written.starts_with(R"({"t":")" + std::string(word) + "\"")) << written;
  }
  // A fixed word as well, because the loop alone would still pass if the writer and word_of were
  // wrong in the same way.
  EXPECT_EQ(Payload::json_table().word_of(Payload{Leave{1}}), "leave");
}

// These phrases end up in error texts. A variant is named with its union in front, a plain record
// by its own name alone. The count covers the optional mentions but not the tag, and a count of
// one takes the singular "element".
TEST(Tagged, VariantsNameThemselvesAsVariants) {
  EXPECT_EQ(Text::json_table().expected(), "struct variant Payload::Text");
  EXPECT_EQ(Text::json_table().length_expected(), "struct variant Payload::Text with 4 elements");
  EXPECT_EQ(Leave::json_table().length_expected(), "struct variant Payload::Leave with 1 element");
  EXPECT_EQ(GroupEpoch::json_table().length_expected(), "struct GroupEpoch with 2 elements");
}

// Here x is not a field of Leave, so its value is skipped, yet its nesting still counts. With the
// object, 126 arrays make 127 open containers, which is accepted; 127 arrays make 128, which is
// refused. Skipping a value must therefore keep the same depth count as reading one.
TEST(Tagged, BufferedMembersCountAgainstTheDepth) {
  // The union's object is the first open container; a member's value may open 126 more.
  std::string ok = R"({"t":"leave","v":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(Payload::from_str(ok));
  std::string over = R"({"t":"leave","v":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = Payload::from_str(over);
  // The assertion ends the test on success, since only a failed result has an error to look at.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
