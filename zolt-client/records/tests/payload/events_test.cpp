// Client events as the page receives them.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "zolt_client/records/payload/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zolt_client::ClientEvent;

// Fixes the exact JSON text of client events, so a renamed, reordered or dropped key shows up as a
// failure. Single events are written through `json` and lists through `events_json`. Most kinds
// are compared with literal text in one table. The two that carry a whole message or call record
// are compared with the output of that record's own writer.
std::string json(const ClientEvent& e) {
  return jsonrec::to_string(e);
}

TEST(ClientEvents, EachKindWritesKindFirstThenItsFields) {
  // `note` is left unset on purpose: the answer event below must write it as null and not leave it
  // out.
  zolt_client::TaskAnswer answer{.by = "a@h/d", .key = "yes", .ts = 4};
  // The outer braces make the pair and the next ones the event around its alternative. The two
  // alerts show both sides of the optional fields: unset ones are written as null, so the page
  // finds the same keys each time.
  const std::pair<ClientEvent, std::string> cases[] = {
      {{ClientEvent::Conversation{"k"}}, R"({"kind":"conversation","conversation":"k"})"},
      {{ClientEvent::Members{"k", {}}}, R"({"kind":"members","conversation":"k","members":[]})"},
      {{ClientEvent::Removed{"k"}}, R"({"kind":"removed","conversation":"k"})"},
      {{ClientEvent::Alert{std::nullopt, std::nullopt, "log changed"}},
       R"({"kind":"alert","conversation":null,"account":null,"detail":"log changed","code":null})"},
      {{ClientEvent::Alert{"k", "b@h", "x", "unauthorised"}},
       R"({"kind":"alert","conversation":"k","account":"b@h","detail":"x","code":"unauthorised"})"},
      {{ClientEvent::LinkProgress{"a@h/n", 2, 5}},
       R"({"kind":"link_progress","device":"a@h/n","done":2,"total":5})"},
      {{ClientEvent::LinkDone{"a@h/n"}}, R"({"kind":"link_done","device":"a@h/n"})"},
      {{ClientEvent::Reaction{"k", "m"}}, R"({"kind":"reaction","conversation":"k","id":"m"})"},
      {{ClientEvent::Receipt{"k", {"m"}}}, R"({"kind":"receipt","conversation":"k","ids":["m"]})"},
      {{ClientEvent::Expired{"k", {"m"}}}, R"({"kind":"expired","conversation":"k","ids":["m"]})"},
      {{ClientEvent::Settings{"k"}}, R"({"kind":"settings","conversation":"k"})"},
      {{ClientEvent::Profile{"b@h"}}, R"({"kind":"profile","account":"b@h"})"},
      {{ClientEvent::Saved{}}, R"({"kind":"saved"})"},
      {{ClientEvent::Notify{"k", "m", true, "mention"}},
       R"({"kind":"notify","conversation":"k","id":"m","loud":true,"reason":"mention"})"},
      {{ClientEvent::Workspace{}}, R"({"kind":"workspace"})"},
      {{ClientEvent::Pins{"k"}}, R"({"kind":"pins","conversation":"k"})"},
      {{ClientEvent::Answer{"k", "m", answer, false}},
       R"({"kind":"answer","conversation":"k","id":"m","answer":{"by":"a@h/d","key":"yes","note":null,"ts":4},)"
       R"("accepted":false})"},
      {{ClientEvent::Team{"w"}}, R"({"kind":"team","team":"w"})"},
      {{ClientEvent::TaskTree{"k"}}, R"({"kind":"task_tree","conversation":"k"})"},
      {{ClientEvent::Edited{"k", "m"}}, R"({"kind":"edited","conversation":"k","id":"m"})"},
      {{ClientEvent::Reminder{"k", "m", "r"}},
       R"({"kind":"reminder","conversation":"k","message":"m","id":"r"})"},
      {{ClientEvent::Later{}}, R"({"kind":"later"})"},
      {{ClientEvent::Bookmarks{"k"}}, R"({"kind":"bookmarks","conversation":"k"})"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(json(event), expected);
}

TEST(ClientEvents, NestedRecordsUseTheirOwnWriters) {
  zolt_client::Message m;
  m.id = "0123456789abcdef";
  m.body = "hi";
  m.ts = 7;
  // The expected text is built with `message_json`, so this checks how the message is embedded and
  // does not depend on the message's own layout. A new message field needs no change here.
  EXPECT_EQ(json({ClientEvent::Message{"k", m}}),
            R"({"kind":"message","conversation":"k","message":)" + zolt_client::message_json(m) + "}");
  zolt_client::CallRecord call{.id = "c"};
  EXPECT_EQ(json({ClientEvent::Call{call}}),
            R"({"kind":"call","call":)" + zolt_client::call_record_json(call) + "}");
}

TEST(ClientEvents, AListIsAnArrayInOrder) {
  EXPECT_EQ(zolt_client::events_json({{ClientEvent::Saved{}}, {ClientEvent::Team{"w"}}}),
            R"([{"kind":"saved"},{"kind":"team","team":"w"}])");
  // With no events the result is still a valid JSON array, not an empty string, so it can be
  // parsed without a special case.
  EXPECT_EQ(zolt_client::events_json({}), "[]");
}

}  // namespace
