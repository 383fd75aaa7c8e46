/*
 * Tests reply references and reactions, each read alone and as a member of a message. Read alone,
 * a malformed record fails with an exact error. Inside a message the same fault only drops the
 * reference or empties the reactions map, and the message itself still reads. The rest covers the
 * length limits for previews and emoji.
 */
#include "zolt_client/records/message/reply.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/message/message.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// The member is placed after the five required keys, so it must not be one of them. A failed read
// is reported and gives an empty Message, which lets the caller's loop go on.
Message message_with(std::string_view member) {
  auto m = Message::from_str(std::string(R"({"id":"1","from":"f","body":"b","ts":1,"mine":false,)") +
                             std::string(member) + "}");
  EXPECT_TRUE(m) << member;
  return m ? *m : Message{};
}

// Array elements are taken as `id`, `from` and `preview`, and an unknown member is not written
// back. Empty strings count as present values.
TEST(ReplyRef, ReadsBothFormsAndDropsExtraMembers) {
  auto r = ReplyRef::from_value(json_of(R"({"id":"a","from":"u@h","preview":"p","extra":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(jsonrec::to_string(*r), R"({"id":"a","from":"u@h","preview":"p"})");
  EXPECT_EQ(*ReplyRef::from_value(json_of(R"(["a","u@h","p"])")), *r);
  auto empty = ReplyRef::from_str(R"({"id":"","from":"","preview":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(records_test::rewritten(*empty), R"({"id":"","from":"","preview":""})");
}

// When several members are missing, the first in member order is named. An array must have exactly
// three elements: two are too few and four too many.
TEST(ReplyRef, StrictRoadsFail) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","from":"b"})", "missing field `preview`"},
      {R"({"from":"b"})", "missing field `id`"},
      {R"(["a","b"])", "invalid length 2, expected struct ReplyRef with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct ReplyRef"},
      {R"({"id":1,"from":"b","preview":"c"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(ReplyRef::from_value(json_of(text))), error) << text;
  // This case needs the buffered road, because a parsed value has already reduced repeated keys to
  // the last one.
  EXPECT_EQ(
      error_of(records_test::from_content_text<ReplyRef>(R"({"id":"a","id":"b","from":"","preview":""})")),
      "duplicate field `id`");
  auto c = jsonrec::parse_content(R"({"id":"a","from":"b"})");
  auto src = jsonrec::content_source(*c);
  EXPECT_FALSE(ReplyRef::read_strict_option(*src));
}

TEST(ReplyRef, InsideAMessageABadReferenceIsDropped) {
  for (const char* v : {"null", "\"x\"", "5", R"({"id":"a","from":"b"})", R"(["a","b"])"}) {
    const Message m = message_with(std::string(R"("reply":)") + v);
    EXPECT_FALSE(m.reply) << v;
    // An empty Message has no reply either, so the body check is what proves that the message was
    // really read.
    EXPECT_EQ(m.body, "b");
  }
  EXPECT_TRUE(message_with(R"("reply":["a","b","c"])").reply);
}

// Exactly 140 characters stay uncut, counted as characters and not as the 280 bytes used here. One
// more gives the first 140 plus an ellipsis, 141 in all. A received preview may therefore keep 141
// characters, and the cut adds nothing: 143 become 141.
TEST(ReplyRef, PreviewCutsAt140Characters) {
  std::string s140;
  for (int i = 0; i < 140; ++i) s140 += "\xC3\xA9";  // two bytes a character
  EXPECT_EQ(ReplyRef::make_preview(s140), s140);
  const std::string p = ReplyRef::make_preview(s140 + "x");
  EXPECT_EQ(text::scalar_count(p), 141u);
  EXPECT_EQ(p, s140 + "\xE2\x80\xA6");
  EXPECT_EQ(ReplyRef::cut_received_preview(s140 + "xyz"), s140 + "x");
}

TEST(Reaction, ReadsAndFails) {
  EXPECT_EQ(*Reaction::from_value(json_of(R"(["👍",5])")), (Reaction{"👍", 5}));
  EXPECT_EQ(error_of(Reaction::from_value(json_of(R"(["👍",5,1])"))),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(error_of(Reaction::from_value(json_of(R"(["👍"])"))),
            "invalid length 1, expected struct Reaction with 2 elements");
  EXPECT_EQ(error_of(Reaction::from_value(json_of(R"({"ts":1})"))), "missing field `emoji`");
  // The time must be written as a plain non-negative integer: `1e3` is refused even though its
  // value is whole.
  for (const char* ts : {"-1", "1.5", "1e3"}) {
    EXPECT_FALSE(Reaction::from_str(std::string(R"({"emoji":"x","ts":)") + ts + "}")) << ts;
    // Inside a message the one bad entry empties the whole map.
    const Message m = message_with(
        std::string(R"("reactions":{"a":{"emoji":"x","ts":1},"b":{"emoji":"y","ts":)") + ts + "}}");
    EXPECT_TRUE(m.reactions.empty()) << ts;
  }
  for (const char* v : {"[]", "null", "\"x\"", "1"})
    EXPECT_TRUE(message_with(std::string(R"("reactions":)") + v).reactions.empty());
}

// Capital `B` is byte 0x42 and sorts before `a` and `b`. Entries given as arrays or with swapped
// members are written in the usual object form.
TEST(Reaction, MapIsWrittenInByteOrder) {
  const Message m =
      message_with(R"("reactions":{"b@h":{"emoji":"x","ts":2},"B@h":["y",3],"a@h":{"ts":1,"emoji":"z"}})");
  ASSERT_EQ(m.reactions.size(), 3u);
  const std::string text = jsonrec::to_string(m);
  EXPECT_NE(
      text.find(
          R"("reactions":{"B@h":{"emoji":"y","ts":3},"a@h":{"emoji":"z","ts":1},"b@h":{"emoji":"x","ts":2}})"),
      std::string::npos)
      << text;
  // Called directly, the map reader fails on a bad entry; turning that failure into an empty map
  // happens only when a message is read.
  EXPECT_FALSE(Reaction::read_map(json_of(R"({"a":{"emoji":"x"}})")));
}

// The limit is twelve characters, and control characters, ASCII, empty text and broken UTF-8 are
// refused. U+00A0 is the lowest character shown to pass.
TEST(Reaction, EmojiLimits) {
  const std::string four = "\xF0\x9F\x91\x8D";  // one character, four bytes
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += four;  // 48 bytes, 12 characters
  EXPECT_TRUE(Reaction::valid_emoji(twelve));
  EXPECT_FALSE(Reaction::valid_emoji(twelve + four));
  std::string thirteen_short;
  for (int i = 0; i < 13; ++i) thirteen_short += "\xC2\xA0";  // 26 bytes, 13 characters
  EXPECT_FALSE(Reaction::valid_emoji(thirteen_short));
  // Removing the first two bytes takes away one whole character, leaving the twelve that are
  // allowed.
  EXPECT_TRUE(Reaction::valid_emoji(thirteen_short.substr(2)));
  // Twelve characters of at most four bytes never pass 48 bytes, so the byte limit is met first
  // only by a thirteenth character.
  EXPECT_FALSE(Reaction::valid_emoji(""));
  EXPECT_FALSE(Reaction::valid_emoji(":)"));
  EXPECT_FALSE(Reaction::valid_emoji("\xC2\x9F"));      // U+009F
  EXPECT_TRUE(Reaction::valid_emoji("\xC2\xA0"));       // U+00A0
  EXPECT_FALSE(Reaction::valid_emoji("\xF0\x9F\x91"));  // cut short
  EXPECT_FALSE(Reaction::valid_emoji(four + "x"));
}

}  // namespace
}  // namespace zolt_client
