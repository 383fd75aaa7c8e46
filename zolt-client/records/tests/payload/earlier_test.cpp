// The earlier sends a payload stands for: what each kind carries in place of an earlier send, the
// names written beside a payload's own members (which every reader still reads as before), and
// reading them back from any kind.
#include "zolt_client/records/payload/earlier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using namespace payload_test;
using zolt_client::payload::SentAs;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(PayloadEarlier, EachKindSentAgainCarriesWhatALaterSendOfTheSameStandsFor) {
  struct Case {
    const char* payload;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {R"({"t":"text","v":1,"id":"0123456789abcdef","ts":5,"body":"b"})", {"text/0123456789abcdef"}},
      {R"({"t":"receipt","v":1,"kind":"d","ids":["a","b"],"ts":4})", {"receipt/d"}},
      {R"({"t":"receipt","v":1,"kind":"r","ids":[],"ts":4})", {"receipt/r"}},
      {R"({"t":"reaction","v":1,"id":"m","emoji":"👍","ts":3})", {"reaction/m"}},
      {R"({"t":"msg_edit","v":1,"id":"m","body":"new","ts":3})", {"edit/m"}},
      {R"({"t":"msg_delete","v":1,"id":"m","ts":3})", {"delete/m"}},
      {R"({"t":"pin","v":1,"id":"m","on":true,"ts":8})", {"pin/m"}},
      {R"({"t":"meta","v":1,"title":"T"})", {"meta/"}},
      {R"({"t":"meta","v":1,"title":"T","topic":"x","set":["title","topic"]})", {"meta/title,topic"}},
      {R"({"t":"settings","v":1,"ttl":60,"ts":5})", {"settings"}},
      {R"({"t":"team_log","v":1,"recs":[{"body":"a","sig":"S1"},{"body":"b","sig":"S2"}]})",
       {"team_log/S1", "team_log/S2"}},
      // Never sent in place of another.
      {R"({"t":"team_log","v":1,"recs":[],"want":true})", {}},
      {R"({"t":"call","v":1,"s":{"kind":"hangup","call":"c","ts":1}})", {}},
      {R"({"t":"leave","v":1})", {}},
      // Not a payload as writers write them.
      {R"(["text",1,"0123456789abcdef",5,"b"])", {}},
      {R"(not json)", {}},
  };
  for (const auto& c : cases) {
    const auto what = zolt_client::payload::carried(bytes_of(c.payload));
    EXPECT_EQ(what.keys, c.keys) << c.payload;
    EXPECT_FALSE(what.names) << c.payload;
  }
  EXPECT_TRUE(zolt_client::payload::carried(bytes_of(R"({"t":"text","was":[]})")).names);
}

// Named after the payload's own members, the sends read back from any kind, and every reader
// reads the payload as it read it before: one that does not know the member skips it.
TEST(PayloadEarlier, NamesWrittenBesideAnyPayloadReadBackAndLeaveItAsItWas) {
  const std::vector<SentAs> sends = {{3, 17}, {4, 2}};
  const Payload payloads[] = {
      Payload{Payload::Text{.id = "0123456789abcdef", .ts = 9, .body = "b"}},
      Payload{Payload::Receipt{1, "d", {"0123456789abcdef"}, 7}},
      Payload{Payload::Reaction{1, "0123456789abcdef", "👍", 3}},
      Payload{Payload::MsgEdit{1, "0123456789abcdef", "new", 4}},
  };
  for (const auto& p : payloads) {
    const auto plain = p.serialize();
    const auto named = zolt_client::payload::naming(plain, sends);
    const std::string text = text_of(named);
    EXPECT_EQ(text, text_of(plain).substr(0, plain.size() - 1) + R"(,"was":[{"e":3,"g":17},{"e":4,"g":2}]})");
    EXPECT_EQ(zolt_client::payload::earlier_sends(named), sends) << text;
    EXPECT_TRUE(zolt_client::payload::earlier_sends(plain).empty());
    auto back = read_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    Payload expected = p;
    if (auto* t = std::get_if<Payload::Text>(&expected.value)) t->was = sends;
    EXPECT_EQ(*back, expected) << text;
    // Named once: a payload naming sends already is left as it is.
    EXPECT_EQ(zolt_client::payload::naming(named, {{9, 9}}), named);
  }
  EXPECT_EQ(text_of(zolt_client::payload::naming(bytes_of("{}"), {{1, 2}})), R"({"was":[{"e":1,"g":2}]})");
  for (const char* other : {"[1,2]", "not json", ""})
    EXPECT_EQ(text_of(zolt_client::payload::naming(bytes_of(other), sends)), other);
  EXPECT_EQ(zolt_client::payload::naming(Payload{Payload::Leave{}}.serialize(), {}),
            Payload{Payload::Leave{}}.serialize());
}

TEST(PayloadEarlier, NamesThatDoNotReadAreNoneAndAReaderTakesTheLastOnesUpToItsBound) {
  for (const char* was : {R"("was":5)", R"("was":[{"e":-1,"g":2}])", R"("was":[{"e":1}])", R"("was":null)"}) {
    const std::string text = std::string(R"({"t":"receipt","v":1,"kind":"d","ids":[],"ts":4,)") + was + "}";
    EXPECT_TRUE(zolt_client::payload::earlier_sends(bytes_of(text)).empty()) << text;
  }
  std::vector<SentAs> many;
  for (std::uint32_t g = 0; g < SentAs::max_named + 5; ++g) many.push_back({1, g});
  const auto named = zolt_client::payload::naming(Payload{Payload::Leave{}}.serialize(), many);
  const auto read = zolt_client::payload::earlier_sends(named);
  ASSERT_EQ(read.size(), SentAs::max_named);
  EXPECT_EQ(read.front(), (SentAs{1, 5}));
  EXPECT_EQ(read.back(), many.back());
}

}  // namespace
