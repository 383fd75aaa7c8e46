/*
 * Checks how PendingUpload, OutboxItem and OutRich are read from JSON and written back: exact
 * error texts, defaults for absent members, and exact key order on output. The table tests parse a
 * text with json_of, pass the value to from_value and compare error_of with the expected message,
 * where an empty string means the input was accepted. Repeated keys are tested through from_str
 * instead, since a parsed value holds one entry per key. OutRich is strict when read alone, but
 * OutboxItem treats an unreadable rich member as absent and still accepts the item.
 */
#include "zolt_client/records/rich/outbox.hpp"

#include <gtest/gtest.h>

#include "../message/helpers.hpp"
#include "zolt_client/records/rich/upload.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// Holds just the seven required members, so the optional ones take their defaults. It must end in
// a closing brace, because upload_with cuts the last character.
const std::string kUpload =
    R"({"tmp":".up-0011223344556677","key":"k","digest":"d","ct":40,"name":"a.txt","mime":"text/plain","size":12})";

// Swaps the closing brace for a comma, the member and a new brace, so "w":0 gives a text ending in
// "size":12,"w":0}. A key that kUpload already has, such as ct, then stands twice; after json_of
// the added value is the one that gets read.
std::string upload_with(std::string_view member) {
  std::string s = kUpload;
  s.pop_back();
  return s.append(",").append(member).append("}");
}

// Members absent on input still come out, as null or, for forwarded, as false, so the written key
// set does not depend on what was read.
TEST(PendingUpload, SmallestFormWritesSeventeenKeys) {
  auto u = PendingUpload::from_value(json_of(kUpload));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->forwarded);
  EXPECT_EQ(
      jsonrec::to_string(*u),
      R"({"tmp":".up-0011223344556677","key":"k","digest":"d","ct":40,"name":"a.txt","mime":"text/plain",)"
      R"("size":12,"thumb":null,"w":null,"h":null,"dur":null,"caption":null,"forwarded":false,"ttl":null,)"
      R"("blob":null,"note":null,"wave":null})");
  PendingUpload full = *u;
  full.thumb = "t";
  full.w = 0;
  // The largest u32; one more, 4294967296, is refused in the table of the next test.
  full.h = 4294967295u;
  full.dur = 7;
  // An empty caption and a width of 0 are present values. The final comparison would fail if
  // either were folded into null on the way through text.
  full.caption = "";
  full.forwarded = true;
  full.ttl = 300;
  // Written as a two-element array, ["b",99], not as an object; the object form is refused on
  // reading.
  full.blob = BlobExpiry{"b", 99};
  full.note = "voice";
  full.wave = "AA==";
  const std::string text = records_test::rewritten(full);
  EXPECT_NE(text.find(R"("blob":["b",99])"), std::string::npos) << text;
  EXPECT_EQ(*PendingUpload::from_value(json_of(text)), full);
}

// Optional members such as blob accept null, but forwarded is a plain boolean and refuses it. A
// record may also be an array in member order: seven elements suffice because size, the last
// required member, is the seventh, six are too few, and eighteen exceed the seventeen members.
TEST(PendingUpload, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {upload_with(R"("blob":null)"), ""},
      {upload_with(R"("blob":["b"])"), "invalid length 1, expected a tuple of size 2"},
      {upload_with(R"("blob":["b",1,2])"), "invalid length 3, expected fewer elements in array"},
      {upload_with(R"("blob":[1,2])"), "invalid type: integer `1`, expected a string"},
      {upload_with(R"("blob":["b",-2])"), "invalid value: integer `-2`, expected u64"},
      {upload_with(R"("blob":{"id":"b","expires":2})"), "invalid type: map, expected a tuple of size 2"},
      {upload_with(R"("w":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {upload_with(R"("w":0)"), ""},
      {upload_with(R"("forwarded":null)"), "invalid type: null, expected a boolean"},
      {upload_with(R"("ct":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {upload_with(R"("caption":7)"), "invalid type: integer `7`, expected a string"},
      {R"({"tmp":"t","key":"k","digest":"d","ct":1,"name":"n","mime":"m"})", "missing field `size`"},
      {R"({"key":"k"})", "missing field `tmp`"},
      {R"(["t","k","d",1,"n","m",2])", ""},
      {R"(["t","k","d",1,"n","m"])", "invalid length 6, expected struct PendingUpload with 17 elements"},
      {R"(["t","k","d",1,"n","m",2,null,null,null,null,null,false,null,null,null,null,1])",
       "invalid length 18, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct PendingUpload"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(PendingUpload::from_value(json_of(text))), error) << text;
  // Read straight from text, where name occurs twice. Through json_of the two would merge before
  // the reader could notice the repetition.
  EXPECT_EQ(error_of(PendingUpload::from_str(upload_with(R"("name":"again")"))), "duplicate field `name`");
}

// Holds the three required members of an item and, like kUpload, must end in the brace that its
// helper removes.
const std::string kItem = R"({"id":"0011223344556677","conversation":"c","created":5})";

// The member text is spliced in verbatim, so it may hold several pairs, such as
// "tries":1,"tries":2.
std::string item_with(std::string_view member) {
  std::string s = kItem;
  s.pop_back();
  return s.append(",").append(member).append("}");
}

// Ten keys are written here although the array form accepts eleven elements. The eleventh must be
// a string, and its key does not appear in this smallest output.
TEST(OutboxItem, SmallestFormWritesTenKeys) {
  auto item = OutboxItem::from_value(json_of(kItem));
  ASSERT_TRUE(item);
  EXPECT_EQ(jsonrec::to_string(*item),
            R"({"id":"0011223344556677","conversation":"c","created":5,"tries":0,"next_try":0,"error":"",)"
            R"("text":null,"reply_to":null,"upload":null,"rich":null})");
  OutboxItem full = *item;
  full.tries = 3;
  full.next_try = 60;
  full.error = "offline";
  full.text = "hi";
  full.reply_to = "r";
  full.upload = *PendingUpload::from_value(json_of(kUpload));
  // A present but empty OutRich differs from an absent one: it is written as an object with null,
  // an empty list and null, not as "rich":null.
  full.rich = OutRich{};
  const std::string text = records_test::rewritten(full);
  EXPECT_NE(text.find(R"("rich":{"thread":null,"mentions":[],"request":null})"), std::string::npos) << text;
  EXPECT_EQ(*OutboxItem::from_value(json_of(text)), full);
}

// An error in tries, text or upload fails the whole item, and the message from inside upload comes
// through unchanged. An error inside rich costs only that member.
TEST(OutboxItem, Cases) {
  struct Case {
    std::string text;
    std::string error;
    // Whether rich is expected to survive. It is compared only when the item was read, so rows
    // with an error leave it at false.
    bool rich = false;
  };
  // The first three rich rows are unreadable for different reasons: a number, null for mentions,
  // and a request with too few members. The short array ["t",["a"]] is accepted, while
  // ["t",[],null,1] has one element too many and is dropped.
  const Case cases[] = {
      {item_with(R"("rich":5)"), ""},
      {item_with(R"("rich":{"mentions":null})"), ""},
      {item_with(R"("rich":{"request":{"title":"x"}})"), ""},
      {item_with(R"("rich":{"thread":"t","mentions":["a"],"request":null,"extra":1})"), "", true},
      {item_with(R"("rich":["t",["a"]])"), "", true},
      {item_with(R"("rich":["t",[],null,1])"), ""},
      {item_with(R"("tries":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"i","conversation":"c","created":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"i","conversation":"c","created":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {item_with(R"("text":null)"), ""},
      {item_with(R"("text":5)"), "invalid type: integer `5`, expected a string"},
      {item_with(R"("upload":{"tmp":"t"})"), "missing field `key`"},
      {item_with(R"("unknown":{"a":[]})"), ""},
      {R"({"id":"i","created":1})", "missing field `conversation`"},
      {R"(["i","c",1])", ""},
      {R"(["i","c"])", "invalid length 2, expected struct OutboxItem with 11 elements"},
      {R"(["i","c",1,0,0,"",null,null,null,null,1])", "invalid type: integer `1`, expected a string"},
      {R"(["i","c",1,0,0,"",null,null,null,null,"",1])",
       "invalid length 12, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct OutboxItem with 11 elements"},
      {"null", "invalid type: null, expected struct OutboxItem"},
  };
  // Discards warnings while unreadable members are fed in. EXPECT checks do not leave the function
  // when they fail, so the reset after the loop is still reached and later tests do not inherit
  // this sink.
  kept::set_warning_sink([](std::string_view) {});
  for (const auto& c : cases) {
    auto r = OutboxItem::from_value(json_of(c.text));
    EXPECT_EQ(error_of(r), c.error) << c.text;
    if (r) {
      EXPECT_EQ(r->rich.has_value(), c.rich) << c.text;
    }
  }
  kept::set_warning_sink(nullptr);
  EXPECT_EQ(error_of(OutboxItem::from_str(item_with(R"("tries":1,"tries":2)"))), "duplicate field `tries`");
  // Unknown keys are skipped both in the item and inside rich, and neither reaches the output.
  auto unknown = OutboxItem::from_value(json_of(item_with(R"("unknown":1,"rich":{"thread":"t","zzz":2})")));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(jsonrec::to_string(*unknown).find("zzz"), std::string::npos);
  EXPECT_EQ(jsonrec::to_string(*unknown).find("unknown"), std::string::npos);
}

// Read on its own, OutRich reports the same null mentions that an item passes over, so the
// tolerance belongs to OutboxItem and not to this reader.
TEST(OutRich, EmptyWritesNullsAndAnEmptyList) {
  EXPECT_EQ(records_test::rewritten(OutRich{}), R"({"thread":null,"mentions":[],"request":null})");
  EXPECT_EQ(error_of(OutRich::from_value(json_of(R"({"mentions":null})"))),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of(OutRich::from_value(json_of("5"))),
            "invalid type: integer `5`, expected struct OutRich");
}

}  // namespace
}  // namespace zolt_client
