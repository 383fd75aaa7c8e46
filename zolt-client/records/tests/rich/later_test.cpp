/*
 * Checks reminders and scheduled messages from single records up to the LaterState that holds
 * both. Single records are read strictly, with exact error texts, and one bad record makes the
 * whole state unreadable. Callers then choose between the error, an empty state and no value. An
 * empty state made that way still remembers the input it could not read and gives it back when
 * written in the stored form. Tagged items and the sorted command answers are built on the same
 * records.
 */
#include "zolt_client/records/rich/later.hpp"

#include <gtest/gtest.h>

#include "../message/helpers.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// Both texts hold just the required members, so other tests can extend them or expect defaults for
// the rest.
const std::string kReminder = R"({"id":"r1","conversation":"c","message":"m","at":5,"updated":6})";
const std::string kScheduled =
    R"({"id":"s1","conversation":"c","text":"hi","at":5,"device":"d","updated":6})";

// Some tests read broken input on purpose, so warnings go to a sink that drops them. TearDown
// resets it, because the setting is not tied to the fixture object.
class Later : public ::testing::Test {
 protected:
  void SetUp() override {
    kept::set_warning_sink([](std::string_view) {});
  }
  void TearDown() override { kept::set_warning_sink(nullptr); }
};

TEST_F(Later, SmallestFormsWriteEveryKey) {
  auto r = Reminder::from_value(json_of(kReminder));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      records_test::rewritten(*r),
      R"({"id":"r1","conversation":"c","message":"m","at":5,"note":"","done":false,"cancelled":false,"updated":6})");
  // The second text drops the closing brace and adds thread and error as null, which must read the
  // same as leaving them out.
  for (const std::string& text :
       {kScheduled, kScheduled.substr(0, kScheduled.size() - 1) + R"(,"thread":null,"error":null})"}) {
    auto s = Scheduled::from_value(json_of(text));
    ASSERT_TRUE(s);
    EXPECT_EQ(records_test::rewritten(*s),
              R"({"id":"s1","conversation":"c","text":"hi","thread":null,"at":5,"device":"d","sent":false,)"
              R"("cancelled":false,"error":null,"updated":6})");
  }
  EXPECT_EQ(records_test::rewritten(LaterState{}), R"({"reminders":{},"scheduled":{}})");
}

TEST_F(Later, RecordCases) {
  // An empty error stands for success. The array form needs all 8 elements here, since updated is
  // required and comes last: with 7 given, reading stops at position 7. For done, null is an error
  // and not a default.
  const std::pair<std::string, std::string> reminders[] = {
      {R"({"id":"r","conversation":"c","message":"m","at":5})", "missing field `updated`"},
      {R"({"id":"r","conversation":"c","at":5,"updated":1})", "missing field `message`"},
      {R"({"id":"r","conversation":"c","message":"m","at":-1,"updated":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"r","conversation":"c","message":"m","at":1.5,"updated":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"r","conversation":"c","message":"m","at":"5","updated":1})",
       "invalid type: string \"5\", expected u64"},
      {R"({"id":"r","conversation":"c","message":"m","at":1,"updated":1,"done":null})",
       "invalid type: null, expected a boolean"},
      {R"(["r","c","m",1,"",false,false])", "invalid length 7, expected struct Reminder with 8 elements"},
      {R"(["r","c","m",1,"n",true,false,2])", ""},
      {R"(["r","c","m",1,"n",true,false,2,3])", "invalid length 9, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Reminder"},
  };
  for (const auto& [text, error] : reminders)
    EXPECT_EQ(error_of(Reminder::from_value(json_of(text))), error) << text;
  // Unknown members are ignored whatever they contain, and the array form has 10 places, again
  // with the required updated at the end.
  const std::pair<std::string, std::string> scheduled[] = {
      {kScheduled.substr(0, kScheduled.size() - 1) + R"(,"extra":{"any":[1]}})", ""},
      {R"(["s","c","t",null,1,"d",false,false,null])",
       "invalid length 9, expected struct Scheduled with 10 elements"},
      {R"(["s","c","t",null,1,"d",false,false,null,2])", ""},
      {R"({"id":"s","conversation":"c","text":"t","at":1,"updated":2})", "missing field `device`"},
      {"1", "invalid type: integer `1`, expected struct Scheduled"},
  };
  for (const auto& [text, error] : scheduled)
    EXPECT_EQ(error_of(Scheduled::from_value(json_of(text))), error) << text;
}

TEST_F(Later, ListHoldersFallBack) {
  const std::string good =
      R"({"reminders":{"other":)" + kReminder + R"(},"scheduled":{"s1":)" + kScheduled + "}}";
  auto later = LaterState::from_value(json_of(good));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->reminders.begin()->first, "other");  // the member name, not the inner id
  // The entry r2 has only an id, so the whole state fails to read, although r1 is complete.
  const std::string bad = R"({"reminders":{"r1":)" + kReminder + R"(,"r2":{"id":"r2"}}})";
  EXPECT_EQ(error_of(LaterState::from_value(json_of(bad))), "missing field `conversation`");
  const LaterState empty = LaterState::from_value_or_default(json_of(bad));
  EXPECT_TRUE(empty.reminders.empty() && empty.scheduled.empty());
  EXPECT_TRUE(LaterState::from_value_or_default(json_of("null")).reminders.empty());
  // For deserialize_option, null and an unreadable state both mean no value, and no error reaches
  // the caller.
  EXPECT_FALSE(LaterState::deserialize_option(json_of("null")));
  EXPECT_FALSE(LaterState::deserialize_option(json_of(bad)));
  EXPECT_TRUE(LaterState::deserialize_option(json_of(good)));
  // In the array form the members stand by position and may be cut short, so a single element
  // fills reminders and leaves scheduled empty. A third element is refused.
  auto one = LaterState::from_value(json_of("[{\"r1\":" + kReminder + "}]"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->reminders.size(), 1u);
  EXPECT_TRUE(one->scheduled.empty());
  EXPECT_TRUE(LaterState::from_value(json_of("[]")));
  EXPECT_FALSE(LaterState::from_value(json_of("[{},{},{}]")));
  EXPECT_EQ(error_of(LaterState::from_value(json_of("true"))),
            "invalid type: boolean `true`, expected struct LaterState");
  // The unreadable stored list goes back unchanged with the next save of the state file.
  std::string out;
  { out = jsonrec::to_string(empty, jsonrec::Form::stored); }
  // The maps in this state are empty, so the text can only come from the input kept by
  // from_value_or_default. Code that rebuilds the state from its maps alone would lose it.
  EXPECT_EQ(json_of(out), json_of(bad));
  // The ordinary form shows just the empty maps and does not reveal the kept input.
  EXPECT_EQ(jsonrec::to_string(empty), R"({"reminders":{},"scheduled":{}})");
}

TEST_F(Later, ItemsAreTaggedByKind) {
  const Reminder r = *Reminder::from_value(json_of(kReminder));
  const later::Item item{r};
  // The tag is placed among the record's own members, and the keys come out alphabetically, so
  // kind stands between id and message.
  const nlohmann::json v = item.to_value();
  EXPECT_EQ(
      jsonrec::dump(v),
      R"({"at":5,"cancelled":false,"conversation":"c","done":false,"id":"r1","kind":"reminder","message":"m",)"
      R"("note":"","updated":6})");
  EXPECT_EQ(*later::Item::deserialize(v), item);
  // The tag alone picks the record type; a scheduled message labelled as a reminder fails for want
  // of message. In an array the tag is the first element, so an empty array lacks kind, and the
  // length in the error counts only the elements after it.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"other","id":"x"})", "unknown variant `other`, expected `reminder` or `scheduled`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"id":"x"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"reminder","id":"r","conversation":"c","at":1,"updated":2})", "missing field `message`"},
      {R"({"kind":"reminder","id":"s1","conversation":"c","text":"hi","at":5,"device":"d","updated":6})",
       "missing field `message`"},
      {R"({"kind":"scheduled","id":"s1","conversation":"c","text":"hi","at":5,"device":"d","updated":6,"x":[]})",
       ""},
      {R"(["scheduled","s","c","t",null,1,"d",false,false,null,2])", ""},
      {R"(["scheduled","s","c","t",null,1,"d",false,false,null])",
       "invalid length 9, expected struct Scheduled with 10 elements"},
      {R"("reminder")", "invalid type: string \"reminder\", expected internally tagged enum Item"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(later::Item::deserialize(json_of(text))), error) << text;
  // With the tag taken off, the remaining elements follow the order of Scheduled, which puts d at
  // device.
  auto from_array =
      later::Item::deserialize(json_of(R"(["scheduled","s","c","t",null,1,"d",false,false,null,2])"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(std::get<Scheduled>(from_array->value).device, "d");
}

TEST_F(Later, CommandAnswers) {
  EXPECT_EQ(LaterState{}.list_json(), "[[],[]]");
  LaterState l;
  // The map key is the same as the record's id, and only the time and the cancelled flag vary
  // between the reminders.
  auto add = [&](std::string id, std::uint64_t at, bool cancelled) {
    Reminder r{id, "c", "m", at, "", false, cancelled, 1};
    l.reminders[id] = r;
  };
  add("b", 5, false);
  add("a", 5, false);
  add("c", 1, false);
  add("d", 0, true);
  l.scheduled["s"] = Scheduled{"s", "c", "t", std::nullopt, 3, "d", false, false, std::nullopt, 1};
  // The answer is a pair of lists, reminders first. They are sorted by at and then by id: c with
  // 1, then a and b with 5. The reminder d has the earliest time but is cancelled, so it is left
  // out.
  const auto v = json_of(l.list_json());
  ASSERT_EQ(v[0].size(), 3u);
  EXPECT_EQ(v[0][0]["id"], "c");
  EXPECT_EQ(v[0][1]["id"], "a");
  EXPECT_EQ(v[0][2]["id"], "b");
  EXPECT_EQ(v[1][0]["id"], "s");
  // The answer for a single record is the ordinary written form, with every key present and in
  // field order.
  EXPECT_EQ(reminder_json(l.reminders.at("a")), jsonrec::to_string(l.reminders.at("a")));
  EXPECT_EQ(scheduled_json(l.scheduled.at("s")),
            R"({"id":"s","conversation":"c","text":"t","thread":null,"at":3,"device":"d","sent":false,)"
            R"("cancelled":false,"error":null,"updated":1})");
}

}  // namespace
}  // namespace zolt_client
