// Kept members: a value that does not read is kept as text and written back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "example_records.hpp"

namespace {

using jsonrec_test::GroupEpoch;
using jsonrec_test::Stored;

// The normal case: the value converts, so `value` holds it and `kept()` is false.
TEST(Kept, ReadsAGoodValue) {
  auto r = Stored::from_str(R"({"v":1,"epoch":{"group":"g","epoch":2}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->epoch.kept());
  EXPECT_EQ(r->epoch.value, (GroupEpoch{"g", 2}));
}

TEST(Kept, KeepsTheTextOfAValueThatDoesNotRead) {
  struct Case {
    std::string member;  // the member's text as it stands, spacing included
    std::string error;
  };
  const Case cases[] = {
      {R"({ "group" : 5, "epoch":1, "new":[1.50, "\u00e9"] })",
       "invalid type: integer `5`, expected a string"},
      {R"({"group":"g"})", "missing field `epoch`"},
      {R"("a newer form")", "invalid type: string \"a newer form\", expected struct GroupEpoch"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected struct GroupEpoch"},
  };
  for (const auto& c : cases) {
    // The text around the member is already compact and in table order, as the writer produces it.
    // The comparison of the whole output below depends on that.
    std::string text = R"({"v":1,"epoch":)" + c.member + "}";
    auto r = Stored::from_str(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    ASSERT_TRUE(r->epoch.kept()) << text;
    EXPECT_EQ(r->epoch.error, c.error);
    // Nothing of a partial read leaks out: `{"group":"g"}` fails for want of `epoch`, and the
    // group it did hold is not left in `value`.
    EXPECT_EQ(r->epoch.value, GroupEpoch{});
    EXPECT_EQ(jsonrec::to_string(*r), text) << "written back unchanged";
  }
}

TEST(Kept, ANewValueReplacesTheKeptText) {
  auto r = Stored::from_str(R"({"v":1,"epoch":[]})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->epoch.kept());
  // `set` must also drop the kept text, or the old `[]` would be written in place of the new
  // record.
  r->epoch.set(GroupEpoch{"h", 3});
  EXPECT_EQ(jsonrec::to_string(*r), R"({"v":1,"epoch":{"group":"h","epoch":3}})");
}

// Keeping covers values that are valid JSON but do not convert. Broken syntax fails the whole
// record.
TEST(Kept, MalformedTextStillFails) {
  auto r = Stored::from_str(R"({"v":1,"epoch":{"group":"g",}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing comma");
  // The record itself is the first open container, so 127 brackets inside it make 128, one more
  // than the parser allows. A kept value therefore counts against the depth.
  auto deep = Stored::from_str(R"({"v":1,"epoch":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// A generic value has no source text, so what is kept is written from the value. The input is
// compact with a single key, so spacing and key order cannot make the output differ.
TEST(Kept, WorksOnTheValueRoad) {
  auto v = jsonrec::parse_value(R"({"v":1,"epoch":{"group":5}})");
  ASSERT_TRUE(v);
  auto r = Stored::from_value(*v);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->epoch.kept());
  EXPECT_EQ(jsonrec::to_string(*r), R"({"v":1,"epoch":{"group":5}})");
}

}  // namespace
