/*
 * Fixes the exact JSON text of the result records that commands answer with. The tests build a
 * record, write it through the json helper and compare text, so field names, their order, nulls
 * and number formatting are all part of the contract, not just the values. Records are also passed
 * to expect_stable, while the recovery words are read back with from_str and moved by hand. One
 * test covers no record but the wiping of secret text. The tests share no state and can run in any
 * order.
 */
#include "app/lib/results.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

using app_test::expect_stable;
using app_test::json;

TEST(SafetyCode, WordsThenDigits) {
  app::SafetyCode code{{"abandon", "zoo"}, "12345 67890"};
  EXPECT_EQ(json(code), R"({"words":["abandon","zoo"],"digits":"12345 67890"})");
  // A default record still writes both fields, with an empty list and an empty string rather than
  // null or a missing key.
  EXPECT_EQ(json(app::SafetyCode{}), R"({"words":[],"digits":""})");
  expect_stable(code);
}

TEST(ActivityItem, MentionAndReaction) {
  app::ActivityItem mention{"c1", "m1", app::ActivityKind::mention, "bob@h", "", 1700000000000, true};
  EXPECT_EQ(json(mention), R"({"conversation":"c1","message":"m1","kind":"mention","by":"bob@h","emoji":"",)"
                           R"("ts":1700000000000,"unread":true})");
  // 18446744073709551615 is the largest unsigned 64-bit value. It must appear digit for digit,
  // which a detour through a signed integer or a double would spoil. The emoji must come out as
  // raw UTF-8, not as an escape.
  app::ActivityItem reaction{
      "c1", "m2", app::ActivityKind::reaction, "eve@h", "\xF0\x9F\x91\x8D", 18446744073709551615u, false};
  EXPECT_EQ(json(reaction),
            "{\"conversation\":\"c1\",\"message\":\"m2\",\"kind\":\"reaction\",\"by\":\"eve@h\","
            "\"emoji\":\"\xF0\x9F\x91\x8D\",\"ts\":18446744073709551615,\"unread\":false}");
  expect_stable(mention);
  expect_stable(reaction);
}

TEST(SearchHit, EmbedsTheMessageByItsOwnWriter) {
  zolt_client::Message m;
  m.id = "00ff00ff00ff00ff";
  m.from = "ann@h/d";
  m.body = "hello";
  m.ts = 5;
  app::SearchHit hit{"c1", m};
  // The expected text is built from the message's own writer, so this test holds when fields are
  // added to a message. Only the beginning of the message text is pinned below.
  std::string message_text;
  m.serialize(message_text);
  EXPECT_EQ(json(hit), R"({"conversation":"c1","message":)" + message_text + "}");
  EXPECT_EQ(message_text.rfind(R"({"id":"00ff00ff00ff00ff","from":"ann@h/d","body":"hello","ts":5)", 0), 0u);
  expect_stable(hit);
}

TEST(LinkRecords, PollAndOffer) {
  EXPECT_EQ(json(app::LinkPoll{"ann@h/new", "042917"}), R"({"device":"ann@h/new","code":"042917"})");
  EXPECT_EQ(json(app::LinkOfferView{"zolt-link:abc", 1700000600}),
            R"({"qr":"zolt-link:abc","expires":1700000600})");
  expect_stable(app::LinkPoll{"d", "000000"});
  expect_stable(app::LinkOfferView{"q", 18446744073709551615u});
}

TEST(LinkFinish, TagFirstThenTheVariantsFields) {
  struct Case {
    app::LinkFinish finish;
    const char* text;
  };
  // Each variant writes its state tag first and then just the fields it has. A finished link with
  // nothing copied still writes both zeros, so the page can tell it from waiting.
  const Case cases[] = {
      {{app::LinkFinish::Waiting{}}, R"({"state":"waiting"})"},
      {{app::LinkFinish::Done{3, 120}}, R"({"state":"done","conversations":3,"messages":120})"},
      {{app::LinkFinish::Done{0, 0}}, R"({"state":"done","conversations":0,"messages":0})"},
      {{app::LinkFinish::Expired{}}, R"({"state":"expired"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.finish), c.text);
    expect_stable(c.finish);
  }
}

TEST(BackupStatus, NeverUploadedWritesNull) {
  // A missing upload time is written as null, not left out and not as 0, while the byte count
  // stays a plain 0.
  EXPECT_EQ(json(app::BackupStatus{true, true, std::nullopt, 0}),
            R"({"enabled":true,"phrase_on_device":true,"last_backup":null,"bytes":0})");
  EXPECT_EQ(json(app::BackupStatus{true, false, 1700000000, 4096}),
            R"({"enabled":true,"phrase_on_device":false,"last_backup":1700000000,"bytes":4096})");
  expect_stable(app::BackupStatus{false, false, std::nullopt, 0});
}

TEST(RecoveryWords, OneWordPerElement) {
  // The last word differs from the rest, so a dropped or reordered final element would show.
  std::vector<std::string> words(24, "abandon");
  words.back() = "art";
  app::RecoveryWords r{words};
  auto text = json(r);
  EXPECT_EQ(text.rfind(R"({"words":["abandon","abandon",)", 0), 0u);
  EXPECT_TRUE(text.ends_with(R"("abandon","art"]})"));
  auto back = app::RecoveryWords::from_str(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->words, words);

  // Moving is tried both ways, by construction and by assignment over a record that already holds
  // 24 words. The assignment must leave exactly the new list, with no old words behind it.
  app::RecoveryWords moved = std::move(r);
  EXPECT_EQ(moved.words.size(), 24u);
  moved = app::RecoveryWords{{"one"}};
  EXPECT_EQ(moved.words, std::vector<std::string>{"one"});
}

TEST(WipeText, OverwritesAndEmpties) {
  // Longer than the string's internal buffer, so the text lives on the heap and the pointer taken
  // below still points at it after the wipe.
  std::string secret = "a phrase longer than the small-string buffer";
  const char* data = secret.data();
  const auto size = secret.size();
  app::wipe_text(secret);
  EXPECT_TRUE(secret.empty());
  // Clearing keeps the heap buffer, so its old bytes can be checked.
  EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
}

TEST(RestoreSummary, FourCounts) {
  app::RestoreSummary s{4, 310, 2, 1699999999};
  EXPECT_EQ(json(s),
            R"({"conversations":4,"messages":310,"rejoin_requested":2,"backup_created":1699999999})");
  expect_stable(s);
}
