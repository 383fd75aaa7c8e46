/*
 * Pins the JSON of the share records down to the exact text. Payloads built by hand are written
 * with `json` and compared with literal strings, and coordinates are also read back. In the other
 * direction, raw texts go through the reader of `In`, which must accept them or fail with the
 * exact message; `drain_share_in` then makes one payload from a list of such texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/share/records.hpp"
#include "support.hpp"

using app_test::expect_stable;
using app_test::json;
using app_test::read_error;
namespace share = app::share;
using share::In;
using share::SharePayload;
using share::ShareSource;

TEST(SharePayload, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  app::rich::StagedAttachment a{"0123456789abcdef0123456789abcdef", "a.txt", "text/plain", 3};
  struct Case {
    SharePayload payload;
    std::string text;
  };
  // An absent `at` is still written, as null, and whole coordinates keep a decimal part (200
  // becomes 200.0). Infinity and NaN have no JSON number, so each turns to null in its own slot:
  // {1e300, -inf} gives [1e300,null].
  const Case cases[] = {
      {{"hello", {}, ShareSource::share, std::nullopt},
       R"({"text":"hello","items":[],"source":"share","at":null})"},
      {{"", {a}, ShareSource::open, std::nullopt},
       R"({"text":"","items":[{"token":"0123456789abcdef0123456789abcdef","name":"a.txt","mime":"text/plain",)"
       R"("size":3}],"source":"open","at":null})"},
      {{"", {a, a}, ShareSource::drop, share::DropPoint{200, 100}},
       R"({"text":"","items":[)" + json(a) + "," + json(a) + R"(],"source":"drop","at":[200.0,100.0]})"},
      {{"", {}, ShareSource::drop, share::DropPoint{0.1, -12.5}},
       R"({"text":"","items":[],"source":"drop","at":[0.1,-12.5]})"},
      {{"", {}, ShareSource::drop, share::DropPoint{inf, nan}},
       R"({"text":"","items":[],"source":"drop","at":[null,null]})"},
      {{"", {}, ShareSource::paste, share::DropPoint{1e300, -inf}},
       R"({"text":"","items":[],"source":"paste","at":[1e300,null]})"},
      {{"", {}, ShareSource::android, std::nullopt},
       R"({"text":"","items":[],"source":"android","at":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.payload), c.text);
    expect_stable(c.payload);
  }
}

TEST(SharePayload, ShortestRoundTripCoordinates) {
  // These change if written with too few digits: 0.30000000000000004 cut to 0.3 reads back as a
  // different double. 5e-324 is the smallest positive double.
  for (double x : {1.0 / 3.0, 0.30000000000000004, 123456.789, 5e-324}) {
    auto text = json(SharePayload{"", {}, ShareSource::drop, share::DropPoint{x, 2}});
    auto back = SharePayload::from_str(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->at->x, x) << text;
  }
}

TEST(ShareIn, Reader) {
  struct Case {
    const char* text;
    const char* error;  // "ok" when it reads
  };
  // `In` may lack its fields or come as an array, but an item needs all four of its own. Limits
  // are tried on both sides: size 18446744073709551615 reads, while one more no longer fits 64
  // bits and is taken as a floating point number, hence that message.
  const Case cases[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {R"(["only text"])", "ok"},
      {R"({"text":"t","items":[{"fd":3,"name":"a.jpg","mime":"image/jpeg","size":10}],"extra":{}})", "ok"},
      {R"({"items":[[-2147483648,"n","m",0],{"fd":2147483647,"name":"","mime":"","size":18446744073709551615}]})",
       "ok"},
      {R"({"items":[{"fd":3,"name":"a","mime":"m"}]})", "missing field `size`"},
      {R"({"items":[{"fd":3,"name":"a","mime":"m","size":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"items":[{"fd":3,"name":"a","mime":"m","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"items":[{"fd":3,"name":"a","mime":"m","size":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"items":[{"fd":2147483648,"name":"a","mime":"m","size":1}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"items":[{"fd":-2147483649,"name":"a","mime":"m","size":1}]})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"items":[{"name":"a","mime":"m","size":1}]})", "missing field `fd`"},
      {R"({"items":[{"fd":1,"mime":"m","size":1}]})", "missing field `name`"},
      {R"({"items":[{"fd":1,"name":"a","size":1}]})", "missing field `mime`"},
      {R"({"items":[[1,"a","m"]]})", "invalid length 3, expected struct Item with 4 elements"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"text":null})", "invalid type: null, expected a string"},
      {R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {"\"text\"", "invalid type: string \"text\", expected struct In"},
      {R"({"items":[5]})", "invalid type: integer `5`, expected struct Item"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<In>(c.text), c.error) << c.text;

  // The table shows only that a text is accepted; this shows where the values land when an item is
  // an array read by position.
  auto in = In::from_str(R"({"text":"t","items":[[3,"a.jpg","image/jpeg",10]]})");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, (In{"t", {share::Item{3, "a.jpg", "image/jpeg", 10}}}));
  expect_stable(*in);
}

TEST(ShareIn, DrainKeepsTheLastReadableTextWithoutItems) {
  EXPECT_EQ(share::drain_share_in({}), std::nullopt);
  // The second text is valid JSON, but its incomplete item makes the whole text unreadable.
  EXPECT_EQ(share::drain_share_in({"not json", R"({"items":[{"fd":1}]})"}), std::nullopt);
  // The broken last text is passed over, so "second" replaces "first" and stays. Its item reads
  // well and is still left out of the payload.
  auto p = share::drain_share_in(
      {R"({"text":"first"})", R"({"text":"second","items":[{"fd":4,"name":"x","mime":"y","size":1}]})", "{"});
  ASSERT_TRUE(p);
  EXPECT_EQ(json(*p), R"({"text":"second","items":[],"source":"android","at":null})");
}
