/*
 * Pins the exact JSON text of the records that the call and push commands hand to the page,
 * including field order and how absent values are written. Each test fills a record and compares
 * its text with a literal, and filled records also go through `expect_stable`.
 */
#include <gtest/gtest.h>

#include "app/calls/records.hpp"
#include "app/push/records.hpp"
#include "support.hpp"

using app_test::expect_stable;
using app_test::json;

TEST(CallJoin, EmbedsCallAndKeysWhole) {
  app::calls::CallJoin j;
  j.call.id = "0011223344556677";
  j.call.conversation = "c1";
  j.url = "wss://media.example";
  j.token = "tok";
  j.pid = "pid1";
  j.keys.epoch = 7;
  j.keys.send_index = 7;
  j.keys.keys.emplace_back("pid1", 7, "a2V5");
  j.keys.verify = "0000 0000 0007";
  std::string call_text, keys_text;
  j.call.serialize(call_text);
  j.keys.serialize(keys_text);
  // The keys are checked against a literal first, because the join below is built from this same
  // text and would not notice a change in it.
  EXPECT_EQ(
      keys_text,
      R"({"epoch":7,"send_index":7,"keys":[{"pid":"pid1","index":7,"key":"a2V5"}],"verify":"0000 0000 0007"})");
  EXPECT_EQ(json(j), R"({"call":)" + call_text +
                         R"(,"url":"wss://media.example","token":"tok","pid":"pid1","keys":)" + keys_text +
                         "}");
  expect_stable(j);
}

// Unset values are written as null, and an empty list as [], so no field is ever left out.
TEST(PushStatus, DesktopRightAfterStart) {
  EXPECT_EQ(
      json(app::push::PushStatus{}),
      R"({"state":"unsupported","provider":null,"mode":"auto","gms":false,"gms_detail":null,)"
      R"("distributor":null,"distributors":[],"endpoint_host":null,"notifications":"unsupported","detail":null})");
}

TEST(PushStatus, FilledValues) {
  app::push::PushStatus p;
  p.state = "failed";
  p.provider = "unifiedpush";
  p.distributors = {"ntfy", "nextpush"};
  p.endpoint_host = "push.example";
  p.detail = "server error 503";
  EXPECT_EQ(json(p),
            R"({"state":"failed","provider":"unifiedpush","mode":"auto","gms":false,"gms_detail":null,)"
            R"("distributor":null,"distributors":["ntfy","nextpush"],"endpoint_host":"push.example",)"
            R"("notifications":"unsupported","detail":"server error 503"})");
  expect_stable(p);
}
