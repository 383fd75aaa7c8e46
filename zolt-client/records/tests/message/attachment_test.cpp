/*
 * Pins down how attachments are read and written in JSON. Most cases start from one minimal object
 * and add or remove a key, then compare the result or the exact error text. The same input is also
 * sent through different roads (direct text, buffered content, a parsed value, or a surrounding
 * message), because they differ on repeated keys and on whether a bad attachment is an error.
 */
#include "zolt_client/records/message/attachment.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "zolt_client/records/message/message.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// The seven required keys without braces, so that the tests can splice them into larger objects
// and expected output.
const std::string kRequired =
    R"("id":"ab","key":"k","digest":"d","name":"n.txt","mime":"text/plain","size":5,"ct":45)";

std::string object_with(std::string_view extra) {
  std::string s = "{" + kRequired;
  // An empty extra adds no comma, which would make the object malformed.
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

TEST(Attachment, SmallestObjectReadsWithDefaultsAndWritesTenKeys) {
  auto a = Attachment::from_str(object_with(""));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->thumb || a->w || a->h || a->dur || a->caption || a->note || a->wave);
  EXPECT_EQ(a->expires, 0u);
  EXPECT_FALSE(a->downloaded || a->owner);
  // Seven required keys plus three that are written even at their defaults make ten; unset
  // optional keys are left out.
  EXPECT_EQ(jsonrec::to_string(*a), "{" + kRequired + R"(,"expires":0,"downloaded":false,"owner":false})");
}

TEST(Attachment, FullRecordKeepsKeyOrderAndRoundTrips) {
  Attachment a{"i", "k", "d", "n", "m", 1, 2, "t", 3, 4, 5, "", "voice", "w", 6, true, true};
  EXPECT_EQ(
      jsonrec::to_string(a),
      R"({"id":"i","key":"k","digest":"d","name":"n","mime":"m","size":1,"ct":2,"thumb":"t","w":3,"h":4,)"
      R"("dur":5,"caption":"","note":"voice","wave":"w","expires":6,"downloaded":true,"owner":true})");
  // Equality after a round trip covers the empty caption too, which must not turn into an unset
  // one.
  EXPECT_EQ(records_test::rewritten(a), jsonrec::to_string(a));
  EXPECT_EQ(*Attachment::from_value(a.to_value()), a);
}

TEST(Attachment, EachRequiredKeyMissingIsNamed) {
  const char* keys[] = {"id", "key", "digest", "name", "mime", "size", "ct"};
  for (const char* missing : keys) {
    auto v = json_of(object_with(""));
    // A fresh copy per round means exactly one key is missing each time.
    v.erase(missing);
    EXPECT_EQ(error_of(Attachment::from_value(v)), std::string("missing field `") + missing + "`");
  }
  // The first missing in declaration order is the one named.
  auto v = json_of(object_with(""));
  // Erased in reverse of declaration order, so the error must follow the declaration and not the
  // order of removal.
  v.erase("size");
  v.erase("name");
  EXPECT_EQ(error_of(Attachment::from_value(v)), "missing field `name`");
  // Keys differ by letter case: unknown, then missing.
  EXPECT_EQ(error_of(Attachment::from_str(
                R"({"ID":"x","key":"k","digest":"d","name":"n","mime":"m","size":1,"ct":2})")),
            "missing field `id`");
}

struct ShapeCase {
  const char* extra;
  bool reads;
};

TEST(Attachment, ValueShapes) {
  // The limits show that `w` holds 32 bits (4294967295 is its largest value) and `dur` 64. Null
  // suits `thumb`, which can be unset, but not `expires` or `downloaded`, whose defaults stand in
  // for a missing key alone. 1e3 fails although it equals a whole number.
  const ShapeCase cases[] = {
      {R"("w":4294967295)", true},
      {R"("w":4294967296)", false},
      {R"("h":-1)", false},
      {R"("dur":18446744073709551615)", true},
      {R"("dur":18446744073709551616)", false},
      {R"("thumb":null)", true},
      {R"("caption":"")", true},
      {R"("expires":null)", false},
      {R"("downloaded":null)", false},
      {R"("owner":1)", false},
      {R"("note":5)", false},
      {R"("expires":1e3)", false},
      {R"("unknown":[[[{}]]])", true},
  };
  for (const auto& c : cases) {
    auto a = Attachment::from_str(object_with(c.extra));
    EXPECT_EQ(a.has_value(), c.reads) << c.extra;
    // Inside a stored message the same value never fails the message: it drops the attachment.
    auto m = Message::from_str(std::string(R"({"id":"1","from":"f","body":"","ts":1,"mine":false,"att":)") +
                               object_with(c.extra) + "}");
    ASSERT_TRUE(m) << c.extra;
    EXPECT_EQ(m->att.has_value(), c.reads) << c.extra;
  }
  // `size` is required and the other six required keys are present, so the bad size alone causes
  // each failure.
  for (const char* size : {"1.5", "-1", "\"5\""}) {
    auto a =
        Attachment::from_str(R"({"id":"ab","key":"k","digest":"d","name":"n","mime":"m","ct":4,"size":)" +
                             std::string(size) + "}");
    EXPECT_FALSE(a) << size;
  }
  // Null and the empty string part ways here: thumb becomes unset and its key disappears on
  // writing, while caption stays set and is written as `""`.
  auto a = Attachment::from_str(object_with(R"("thumb":null,"caption":"")"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->thumb);
  EXPECT_EQ(a->caption, std::optional<std::string>(""));
  EXPECT_EQ(jsonrec::to_string(*a).find("thumb"), std::string::npos);
  EXPECT_NE(jsonrec::to_string(*a).find(R"("caption":"")"), std::string::npos);
}

TEST(Attachment, ArrayForm) {
  // Array elements are matched by position. Six stop short of `ct`, the seventh and last required
  // one.
  EXPECT_EQ(error_of(Attachment::from_str(R"(["i","k","d","n","m",1])")),
            "invalid length 6, expected struct Attachment with 17 elements");
  auto seven = Attachment::from_str(R"(["i","k","d","n","m",1,2])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->ct, 2u);
  EXPECT_EQ(seven->expires, 0u);
  // All 17 elements but no closing bracket, so an eighteenth can be appended below and must be
  // refused.
  const std::string full = R"(["i","k","d","n","m",1,2,"t",3,4,5,"c","gif","w",6,true,false)";
  EXPECT_TRUE(Attachment::from_str(full + "]"));
  EXPECT_FALSE(Attachment::from_str(full + ",1]"));
  EXPECT_FALSE(Attachment::from_value(json_of(full + ",1]")));
  EXPECT_EQ(error_of(Attachment::from_str(R"("x")")),
            "invalid type: string \"x\", expected struct Attachment");
}

TEST(Attachment, RepeatedKeyOnEachRoad) {
  // `mime` is already among the required keys, so this is its second occurrence.
  const std::string text = object_with(R"("mime":"image/png")");
  EXPECT_EQ(error_of(Attachment::from_str(text)), "duplicate field `mime`");
  EXPECT_EQ(error_of(records_test::from_content_text<Attachment>(text)), "duplicate field `mime`");
  auto v = Attachment::from_value(json_of(text));  // a parsed value keeps the last
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mime, "image/png");
  // Unlike a direct read of the same text, the message accepts the repeated key and takes the last
  // value.
  auto m = Message::from_str(R"({"id":"1","from":"f","body":"","ts":1,"mine":false,"att":)" + text + "}");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->att);
  EXPECT_EQ(m->att->mime, "image/png");
}

TEST(Attachment, StrictAndLenientOptionalReads) {
  // In the strict read null means no attachment, but an object lacking a required key is an error.
  auto read_strict = [](std::string_view text) {
    auto c = jsonrec::parse_content(text);
    auto src = jsonrec::content_source(*c);
    return Attachment::read_strict_option(*src);
  };
  EXPECT_FALSE(read_strict("null").value());
  EXPECT_EQ(error_of(read_strict(R"({"id":"i","key":"k","name":"n","mime":"m","size":1,"ct":2})")),
            "missing field `digest`");
  // In the lenient read a well-formed value that is no attachment gives an empty option instead of
  // an error.
  auto read_lenient = [](std::string_view text) {
    auto src = jsonrec::text_source(text);
    return Attachment::deserialize_option(*src);
  };
  for (const char* v : {"null", "{}", "\"x\"", "5", "true", "[]"}) {
    auto r = read_lenient(v);
    // Two layers are checked: the read itself succeeds, and the option inside it is empty.
    ASSERT_TRUE(r) << v;
    EXPECT_FALSE(*r) << v;
  }
  EXPECT_FALSE(read_lenient("{\"id\":"));  // malformed text still fails
  auto seven = read_lenient(R"(["i","k","d","n","m",1,2])");
  ASSERT_TRUE(seven && *seven);
  std::string out;
  jsonrec::Writer w(out);
  // serialize_field writes the `att` key as well as the value, so it needs an open object around
  // it.
  w.begin_object();
  Attachment::serialize_field(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(out, R"({"att":null})");
}

}  // namespace
}  // namespace zolt_client
