// Task requests and answers: the reply variant, the records' forms, and the workspace rules.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "zolt_client/records/payload/task_rules.hpp"

namespace {

using namespace payload_test;
using zolt_client::TaskOption;
using zolt_client::TaskRequest;
namespace rules = zolt_client::task_rules;

// Follows a task request from its JSON form to its answer. Reading a record checks only shapes and
// types; the limits on names, lengths and options are applied separately by `validate` and
// `sanitize`, and `is_answer` then decides whether a key and note fit a given request. The rule
// tests start from the valid request made by `good` and change it, so that an error can be put
// down to that change. A last test covers the strict and the lenient reading of presence values.
TEST(TaskReplyPayload, NoteIsOptionalAndTimeRequired) {
  auto p = read_text(R"({"t":"task_reply","v":1,"id":"m","key":"text","note":"ok","ts":3})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<Payload::TaskReply>(p->value).note, "ok");
  EXPECT_EQ(written(*p), R"({"t":"task_reply","v":1,"id":"m","key":"text","note":"ok","ts":3})");
  EXPECT_EQ(error_of(read_text(R"({"t":"task_reply","v":1,"id":"m","key":"k"})")), "missing field `ts`");
  EXPECT_FALSE(read_text(R"({"t":"task_reply","v":256,"id":"m","key":"k","ts":1})"));
  // In the array form the position decides the field, so the null has to hold the note's place for
  // 5 to land on `ts`.
  EXPECT_TRUE(read_text(R"(["task_reply",1,"m","k",null,5])"));
}

TEST(TaskRecords, RequestFormsAndErrors) {
  TaskRequest typed{.task = "t", .title = "Why?", .free_text = true};
  // Unset fields are still written: the options as an empty array and the expiry as null.
  EXPECT_EQ(jsonrec::to_string(typed),
            R"({"task":"t","title":"Why?","options":[],"expires":null,"free_text":true})");
  auto pair = TaskRequest::from_str(R"(["t","x"])");
  ASSERT_TRUE(pair);
  // Two items are enough because the last three fields fall back to their defaults. With one item
  // the title is missing, and that is an error.
  EXPECT_EQ(*pair, (TaskRequest{.task = "t", .title = "x"}));
  EXPECT_EQ(error_of(TaskRequest::from_str(R"(["t"])")),
            "invalid length 1, expected struct TaskRequest with 5 elements");
  // Six items for five fields: extra array items are refused, unlike unknown keys in an object.
  EXPECT_EQ(error_of(TaskRequest::from_value(nlohmann::json::parse(R"(["t","x",[],null,false,1])"))),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(error_of(TaskRequest::from_str(R"({"title":"x"})")), "missing field `task`");
  EXPECT_EQ(error_of(TaskRequest::from_str(R"({"task":"a","task":"b","title":"x"})")),
            "duplicate field `task`");
  // `options` and `free_text` may be left out but may not be null, and `expires` must be a whole
  // number that is not negative.
  for (const char* bad :
       {R"({"task":"t","title":"x","expires":-1})", R"({"task":"t","title":"x","expires":1.5})",
        R"({"task":"t","title":"x","expires":"1"})", R"({"task":"t","title":"x","options":null})",
        R"({"task":"t","title":"x","free_text":null})"})
    EXPECT_FALSE(TaskRequest::from_str(bad)) << bad;
  // An empty task reads without error, although `validate` refuses it. Reading a request therefore
  // does not show that it keeps the rules.
  EXPECT_TRUE(TaskRequest::from_str(R"({"task":"","title":"x","colour":"red"})"));
  // Two items are given, yet the message says 3: the absent optional note is counted as taken, and
  // the required time in fourth place is what is missing.
  EXPECT_EQ(error_of(zolt_client::TaskAnswer::from_str(R"(["a@h/d","k"])")),
            "invalid length 3, expected struct TaskAnswer with 4 elements");
  EXPECT_TRUE(zolt_client::TaskAnswer::from_str(R"(["a@h/d","k",null,1])"));
}

TaskRequest good() {
  return TaskRequest{.task = "deploy.prod_1-a",
                     .title = "Ship it?",
                     .options = {{"yes", "Yes", "primary"}, {"no", "No", "danger"}}};
}

TEST(TaskRules, ValidateNamesTheFirstBrokenRule) {
  EXPECT_TRUE(rules::validate(good()));
  struct Case {
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    void (*change)(TaskRequest&);
    const char* error;
  };
  // Blank titles fail whatever their length. The title ending in the bytes c2 85 is only two
  // characters long, but the second is the control character U+0085.
  const Case cases[] = {
      {[](TaskRequest& r) { r.task = ""; }, "task must be [a-z0-9._-]{1,64}"},
      {[](TaskRequest& r) { r.task = std::string(65, 'a'); }, "task must be [a-z0-9._-]{1,64}"},
      {[](TaskRequest& r) { r.task = "Deploy"; }, "task must be [a-z0-9._-]{1,64}"},
      {[](TaskRequest& r) { r.title = " \t"; }, "request title must be 1..120 characters"},
      {[](TaskRequest& r) { r.title = std::string(121, 'x'); }, "request title must be 1..120 characters"},
      {[](TaskRequest& r) { r.title = "a\xc2\x85"; }, "request title must be 1..120 characters"},
      {[](TaskRequest& r) {
         // The nine options also share one key, yet the count is what gets reported, so that rule
         // is checked before the one on repeats.
         r.options.assign(9, {"k", "L", ""});
       },
       "at most 8 options"},
      {[](TaskRequest& r) { r.options.clear(); }, "a request needs options or a typed answer"},
      {[](TaskRequest& r) { r.options[0].key = "Yes"; }, "option key \"Yes\" must be [a-z0-9_-]{1,32}"},
      {[](TaskRequest& r) { r.options[0].key = std::string(33, 'k'); },
       "option key \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\" must be [a-z0-9_-]{1,32}"},
      {[](TaskRequest& r) {
         // With typed answers on, an option keyed `text` could not be told apart from the typed
         // answer.
         r.free_text = true;
         r.options[1].key = "text";
       },
       "option key \"text\" is the typed answer"},
      {[](TaskRequest& r) { r.options[1].key = "yes"; }, "option key \"yes\" repeats"},
      {[](TaskRequest& r) { r.options[1].label = std::string(41, 'l'); },
       "option labels must be 1..40 characters"},
      {[](TaskRequest& r) { r.options[1].label = ""; }, "option labels must be 1..40 characters"},
  };
  for (const auto& c : cases) {
    auto r = good();
    c.change(r);
    auto v = rules::validate(r);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error(), c.error);
    // `sanitize` must refuse whatever `validate` refuses; it does not repair a broken request.
    EXPECT_FALSE(rules::sanitize(r));
  }
  // The edges themselves are allowed; lengths count characters, not bytes.
  auto edge = good();
  edge.task = std::string(64, 'a');
  edge.title = std::string(120, 'x');
  edge.options.assign(8, {});
  // 31 letters plus one from a to h gives eight different keys of exactly 32 characters, so the
  // longest length is reached without a repeat.
  for (std::size_t i = 0; i < 8; ++i)
    edge.options[i] = {std::string(31, 'k') + char('a' + i), std::string(40, 'l'), ""};
  // Cleared first because the loop appends. Forty two-byte characters make 80 bytes, which a limit
  // of 40 counted in bytes would refuse.
  edge.options[0].label = "";
  for (int i = 0; i < 40; ++i) edge.options[0].label += "\xc3\xa9";
  EXPECT_TRUE(rules::validate(edge));
}

TEST(TaskRules, SanitizeNormalisesStyles) {
  auto r = good();
  r.options[0].style = "";
  // Styles are matched by exact case, so this becomes the default while lower-case `danger`
  // further down is kept.
  r.options[1].style = "Danger";
  r.options.push_back({"later", "Later", "default"});
  auto clean = rules::sanitize(r);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->options[0].style, "default");
  EXPECT_EQ(clean->options[1].style, "default");
  EXPECT_EQ(clean->options[2].style, "default");
  r.options[1].style = "danger";
  EXPECT_EQ(rules::sanitize(r)->options[1].style, "danger");
}

TEST(TaskRules, IsAnswer) {
  auto r = good();
  EXPECT_TRUE(rules::is_answer(r, "yes", std::nullopt));
  // A note beside a chosen option may have up to 1000 characters; the next line goes one over.
  EXPECT_TRUE(rules::is_answer(r, "no", std::string(1000, 'n')));
  EXPECT_FALSE(rules::is_answer(r, "no", std::string(1001, 'n')));
  EXPECT_FALSE(rules::is_answer(r, "maybe", std::nullopt));
  // The request does not take typed answers yet, so `text` is just an unknown key until
  // `free_text` is set below.
  EXPECT_FALSE(rules::is_answer(r, "text", std::string("typed")));
  r.free_text = true;
  EXPECT_TRUE(rules::is_answer(r, "text", std::string("typed")));
  // For a typed answer the note is the answer itself, so a blank or absent one does not count,
  // whereas an option key needs no note.
  EXPECT_FALSE(rules::is_answer(r, "text", std::string(" \n")));
  EXPECT_FALSE(rules::is_answer(r, "text", std::nullopt));
}

TEST(PresenceValue, StrictReading) {
  using zolt_client::Presence;
  using zolt_client::read_presence;
  EXPECT_EQ(read_presence(nlohmann::json("away")), Presence::away);
  // The map form is accepted too: a single key naming the state, with null as its value. Two keys,
  // or a value other than null, are refused below.
  EXPECT_EQ(read_presence(nlohmann::json::parse(R"({"dnd":null})")), Presence::dnd);
  EXPECT_EQ(error_of(read_presence(nlohmann::json("busy"))),
            "unknown variant `busy`, expected one of `active`, `away`, `dnd`, `offline`");
  EXPECT_EQ(error_of(read_presence(nlohmann::json(3))), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(error_of(read_presence(nlohmann::json())), "invalid type: null, expected string or map");
  EXPECT_EQ(error_of(read_presence(nlohmann::json::parse(R"({"away":null,"dnd":null})"))),
            "invalid value: map, expected map with a single key");
  EXPECT_FALSE(read_presence(nlohmann::json::parse(R"({"away":1})")));
  // This reader has no error to return: a name it does not know, here because of the capital
  // letter, becomes offline.
  EXPECT_EQ(zolt_client::read_presence_or_offline(nlohmann::json("Away")), Presence::offline);
  EXPECT_EQ(jsonrec::to_string(Presence::dnd), "\"dnd\"");
}

}  // namespace
