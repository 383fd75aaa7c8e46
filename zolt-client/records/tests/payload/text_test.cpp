// The text variant: golden bytes, the strict and the lenient fields.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"

namespace {

using namespace payload_test;
using zolt_client::Payload;

// Covers the text payload, whose optional fields fail in two ways. A bad `mentions`, `thread`,
// `request` or `was` is dropped and the rest of the message is kept, while a bad `att`, `reply`,
// `fwd` or `ttl` fails the whole payload. The tests add fields to a fixed message with
// `text_with`, read it and look at the result through `as_text`. Others compare written bytes,
// which fix the key order and show that unset fields are left out.
const Payload::Text& as_text(const jsonrec::Result<Payload>& p) {
  // The caller must have asserted that the read succeeded, because a failed result has no value to
  // look at. The reference points into that result and lives no longer than it does.
  return std::get<Payload::Text>(p->value);
}

std::string text_with(const std::string& extra) {
  // A comma always comes before `extra`, so an empty string gives text that is not valid JSON.
  return R"({"t":"text","v":1,"id":"0123456789abcdef","ts":1700000000000,"body":"hello",)" + extra + "}";
}

TEST(PayloadText, BareTextGoldenBytes) {
  // Mixes what must be escaped (quote, backslash, newline, control byte) with what must not be:
  // the slash and the two-byte character are written as they are.
  Payload p{Payload::Text{.id = "0123456789abcdef", .ts = 1700000000000, .body = "h\"i\\ \n\x01/\xc3\xa9"}};
  const std::string golden =
      "{\"t\":\"text\",\"v\":1,\"id\":\"0123456789abcdef\",\"ts\":1700000000000,\"body\":\"h\\\"i\\\\ "
      "\\n\\u0001/"
      "\xc3\xa9\"}";
  EXPECT_EQ(written(p), golden);
  auto back = Payload::from_str(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  const auto& t = as_text(back);
  EXPECT_FALSE(t.ttl || t.reply || t.att || t.fwd || t.thread || t.request);
  EXPECT_TRUE(t.mentions.empty());
}

TEST(PayloadText, FullTextWritesItsFieldsInOrderAndReadsBack) {
  Payload::Text t{.id = "0123456789abcdef", .ts = 9, .body = "b"};
  t.ttl = 60;
  t.reply = zolt_client::ReplyRef{"fedcba9876543210", "bob@h", "earlier"};
  t.fwd = true;
  t.thread = "1111111111111111";
  t.mentions = {"bob@h", "*"};
  t.request =
      zolt_client::TaskRequest{.task = "deploy", .title = "Go?", .options = {{"yes", "Yes", "primary"}}};
  // Each optional field set above adds a key, and the order of those keys is fixed by the struct,
  // not by the order of the assignments.
  const std::string s = written(Payload{t});
  EXPECT_EQ(
      s,
      R"({"t":"text","v":1,"id":"0123456789abcdef","ts":9,"body":"b","ttl":60,)"
      R"("reply":{"id":"fedcba9876543210","from":"bob@h","preview":"earlier"},"fwd":true,)"
      R"("thread":"1111111111111111","mentions":["bob@h","*"],)"
      R"("request":{"task":"deploy","title":"Go?","options":[{"key":"yes","label":"Yes","style":"primary"}],)"
      R"("expires":null,"free_text":false}})");
  for (auto read : {read_text, read_buffered, read_value}) {
    auto back = read(s);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(as_text(back), t);
  }
}

TEST(PayloadText, LenientFieldsLoseOnlyThemselves) {
  struct Case {
    const char* extra;
    bool mentions, thread, request;  // which field survives
  };
  const Case cases[] = {
      {R"("mentions":null)", false, false, false},
      {R"("mentions":5)", false, false, false},
      {R"("mentions":["a@h",1])", false, false, false},
      {R"("mentions":{"a":"b"})", false, false, false},
      {R"("thread":5)", false, false, false},
      {R"("thread":null)", false, false, false},
      {R"("request":5)", false, false, false},
      {R"("request":{"title":"no task"})", false, false, false},
      {R"("request":{"task":"t","title":7})", false, false, false},
      {R"("request":{"task":"t","title":"x","options":null})", false, false, false},
      {R"("mentions":["a@h"],"thread":"r","request":{"task":"t","title":"x"})", true, true, true},
      {R"("request":["t","x"])", false, false, true},
  };
  // A damaged list is lost as a whole: ["a@h",1] leaves no mentions at all, not just the good one.
  // The last case shows that a request in array form is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    for (auto read : {read_text, read_buffered}) {
      auto p = read(text_with(c.extra));
      ASSERT_TRUE(p) << p.error().text();
      const auto& t = as_text(p);
      EXPECT_EQ(t.body, "hello");
      EXPECT_EQ(t.ts, 1700000000000u);
      EXPECT_EQ(!t.mentions.empty(), c.mentions);
      EXPECT_EQ(t.thread.has_value(), c.thread);
      EXPECT_EQ(t.request.has_value(), c.request);
    }
  }
  // Malformed JSON inside a lenient field still fails the payload.
  EXPECT_FALSE(read_text(text_with(R"("mentions":[1,)")));
}

// A resend names the earlier sends it stands for, written last and only when there are some; one
// that does not read loses that field alone, as a reader that does not know it ignores it.
TEST(PayloadText, AResendNamesTheSendsItStandsFor) {
  Payload::Text t{.id = "0123456789abcdef", .ts = 9, .body = "b"};
  t.was = {{3, 17}, {4, 2}};
  const std::string s = written(Payload{t});
  EXPECT_EQ(
      s,
      R"({"t":"text","v":1,"id":"0123456789abcdef","ts":9,"body":"b","was":[{"e":3,"g":17},{"e":4,"g":2}]})");
  for (auto read : {read_text, read_buffered, read_value}) {
    auto back = read(s);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(as_text(back), t);
  }
  // One unreadable entry empties the whole list, and null counts as unreadable, but the message
  // itself still arrives.
  for (const char* extra :
       {R"("was":5)", R"("was":[{"e":-1,"g":2}])", R"("was":[{"e":1}])", R"("was":null)"}) {
    auto p = read_text(text_with(extra));
    ASSERT_TRUE(p) << extra << ": " << p.error().text();
    EXPECT_TRUE(as_text(p).was.empty()) << extra;
    EXPECT_EQ(as_text(p).body, "hello");
  }
  EXPECT_EQ(written(Payload{Payload::Text{.id = "0123456789abcdef", .ts = 9, .body = "b"}}).find("was"),
            std::string::npos);
}

TEST(PayloadText, StrictOptionalFieldsFailTheWholePayload) {
  // Here a wrong type is not forgiven: 1 does not stand for true in `fwd`, and a reply without all
  // its fields is an error.
  for (const char* extra :
       {R"("att":{"id":5})", R"("att":"x")", R"("fwd":"yes")", R"("fwd":1)", R"("ttl":-1)", R"("ttl":"5")",
        R"("ttl":1.5)", R"("reply":{"id":"x"})", R"("reply":[])"})
    EXPECT_FALSE(read_text(text_with(extra))) << extra;
  for (const char* extra : {R"("att":null)", R"("reply":null)", R"("fwd":null)", R"("ttl":null)"}) {
    auto p = read_text(text_with(extra));
    ASSERT_TRUE(p) << extra;
    // An explicit null reads as absent and is not written back. The expected text is made by
    // cutting the comma and brace that `text_with` leaves at the end and closing the object again.
    EXPECT_EQ(written(*p), text_with("").substr(0, text_with("").size() - 2) + "}") << extra;
  }
  auto unforwarded = read_text(text_with(R"("fwd":false)"));
  ASSERT_TRUE(unforwarded);
  // The optional must hold false here; an empty one would not compare equal. A written false
  // therefore stays distinct from an absent key.
  EXPECT_EQ(as_text(unforwarded).fwd, false);
}

TEST(PayloadText, AttachmentRidesWhole) {
  zolt_client::Attachment a;
  a.id = std::string(64, 'a');
  a.name = "photo.jpg";
  a.size = 3;
  // The body is empty but still present, since `body` is a required key even when the attachment
  // is the whole content.
  Payload p{Payload::Text{.id = "0123456789abcdef", .ts = 1, .body = "", .att = a}};
  auto back = Payload::from_json(p.serialize());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(as_text(back).att, a);
}

}  // namespace
