/*
 * Pins down the exact JSON text of team log bodies and operations, the record id computed from
 * that text, and what each reader accepts or refuses. One fixed genesis body and its fixed text
 * anchor the golden checks: the value is written, hashed, prefixed for signing and read back. The
 * remaining tests run tables of texts through the readers and search the error message for a
 * fragment, so a reworded message fails here just as a changed rule does.
 */
#include <gtest/gtest.h>

#include <zolt_proto/labels.hpp>

#include "support.hpp"
#include "zolt_client/records/team/record.hpp"

namespace zc = zolt_client;
using team_test::value;

namespace {

// Every field of the text is fixed: it is what devices sign and hash.
constexpr std::string_view kGenesisText =
    R"({"v":1,"team":"0123456789abcdef0123456789abcdef","prev":"","by":"alice@home.example/d1",)"
    R"("att":{"body":"{\"v\":1}","kid":"k1","sig":"c2ln"},"ts":1700000000000,)"
    R"("op":{"op":"genesis","nonce":"00112233445566778899aabbccddeeff","name":"Acme \"HQ\"\n/é","topic":""}})";
// The id belongs to kGenesisText byte for byte, so any edit to that text, even to key order or
// spacing, needs a new id here.
constexpr std::string_view kGenesisId = "fa39383334bea450e7dbd69f4d1d2df4168eed35daeed0306a2690c807d10d8d";

// Builds the value that must serialize to kGenesisText. The "v":1 of the text is not set here, so
// it has to come from Body itself. The name covers escaping: the quotes and the newline are
// written as escapes, while the slash and the é stay as they are.
zc::Body genesis() {
  zc::Body b;
  b.team = "0123456789abcdef0123456789abcdef";
  b.by = "alice@home.example/d1";
  b.att = {R"({"v":1})", "k1", "c2ln"};
  b.ts = 1700000000000;
  b.op.value = zc::Op::Genesis{"00112233445566778899aabbccddeeff", "Acme \"HQ\"\n/é", ""};
  return b;
}

// Gives an empty string when the text reads, so a case that wrongly reads shows up as a fragment
// not found instead of a call to error() on a value.
std::string op_error(std::string_view text) {
  auto r = zc::Op::from_str(text);
  return r ? std::string() : r.error().message;
}

}  // namespace

TEST(Body, GoldenTextAndRecordId) {
  // The buffer starts with one byte so that appending can be told from overwriting; the comparison
  // skips it with begin() + 1.
  std::vector<std::uint8_t> buf{'x'};
  genesis().serialize(buf);
  EXPECT_EQ(std::string(buf.begin() + 1, buf.end()), kGenesisText) << "serialize appends";
  EXPECT_EQ(zc::SignedRecord::record_id(kGenesisText), kGenesisId);
  const std::string signed_text = zc::SignedRecord::signed_text(kGenesisText);
  // The split at 17 fixes the label's length as well as its content: whatever follows it must be
  // the body text, unchanged.
  EXPECT_EQ(signed_text.substr(0, 17), zolt_proto::labels::kTeamLogLine);
  EXPECT_EQ(signed_text.substr(17), kGenesisText);
  auto back = zc::Body::from_str(kGenesisText);
  // The streamed part of a gtest assertion runs only on failure, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, genesis());
  EXPECT_EQ(back->prev, "");
}

TEST(Body, ReadingRules) {
  const std::string att = R"({"body":"b","kid":"k","sig":"s"})";
  const std::string op = R"({"op":"transfer","to":"b@h"})";
  // Splices v and extra in as raw JSON, so the table can try malformed numbers and add fields
  // after op. The other fields stay valid, which leaves the spliced part as the cause of any
  // error.
  auto obj = [&](std::string v, std::string extra = {}) {
    return R"({"v":)" + v + R"(,"team":"t","prev":"p","by":"d","att":)" + att + R"(,"ts":5,"op":)" + op +
           extra + "}";
  };
  struct Case {
    std::string text;
    std::string error;  // a part of the message; empty: reads
  };
  // Reading does not judge v, since 0 and 2 pass like 1, but 256 and -1 are out of range and 1.0
  // is the wrong type. ts takes 18446744073709551615, the largest 64-bit value, and refuses one
  // more. Unknown fields are skipped, even nested ones, while a repeated known field fails. An
  // array of the seven fields in order is a body too: six elements give a length error, and an
  // eighth counts as trailing characters.
  const std::vector<Case> cases = {
      {obj("1"), ""},
      {obj("0"), ""},
      {obj("2"), ""},
      {obj("256"), "invalid value"},
      {obj("-1"), "invalid value"},
      {obj("1.0"), "invalid type"},
      {obj("1", R"(,"x":[{"y":[1,{}]}])"), ""},
      {obj("1", R"(,"v":1)"), "duplicate field `v`"},
      {"  \n" + obj("1") + "\t\r\n ", ""},
      {obj("1") + "x", "trailing characters"},
      {R"({"ts":18446744073709551615,"op":)" + op + R"(,"att":)" + att +
           R"(,"by":"d","prev":"","team":"t","v":1})",
       ""},
      {R"({"v":1,"team":"t","prev":"","by":"d","att":)" + att + R"(,"ts":18446744073709551616,"op":)" + op +
           "}",
       "expected u64"},
      {R"({"v":1,"prev":"","by":"d","att":)" + att + R"(,"ts":1})", "missing field `team`"},
      {R"({"team":"t","prev":"","by":"d","att":)" + att + R"(,"ts":1,"op":)" + op + "}", "missing field `v`"},
      {R"({"v":1,"team":null,"prev":"","by":"d","att":)" + att + R"(,"ts":1,"op":)" + op + "}",
       "invalid type"},
      {R"({"v":1,"team":"t","prev":"","by":"d","att":null,"ts":1,"op":)" + op + "}", "invalid type"},
      {R"({"v":1,"team":"t","prev":"","by":"d","att":{"body":"b","kid":"k"},"ts":1,"op":)" + op + "}",
       "missing field `sig`"},
      {R"([1,"t","","d",)" + att + "," + "5," + op + "]", ""},
      {R"([1,"t","","d",)" + att + ",5]", "invalid length 6, expected struct Body with 7 elements"},
      {R"([1,"t","","d",)" + att + ",5," + op + ",1]", "trailing characters"},
      {R"("body")", "expected struct Body"},
      {"null", "expected struct Body"},
  };
  for (const auto& c : cases) {
    auto r = zc::Body::from_str(c.text);
    // Both entry points must agree on whether a text reads; the message is compared for from_str
    // alone.
    auto bytes = zc::Body::from_json(crypto::view(c.text));
    EXPECT_EQ(r.has_value(), bytes.has_value()) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      // ASSERT ends the whole test here, because the lines below need an error to look at, so
      // later cases in the table do not run after such a failure.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
      EXPECT_TRUE(r.error().has_place()) << c.text;
    }
  }
}

TEST(Body, SizeLimitWhenMade) {
  // 73728 is 72 * 1024 and still passes, one byte more does not. The filler is no JSON, so the
  // check goes by size alone.
  EXPECT_TRUE(zc::Body::check_text_size(std::string(73728, 'x')));
  auto refused = zc::Body::check_text_size(std::string(73729, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "that change is too big");
  EXPECT_TRUE(genesis().text_for_record());
}

TEST(Op, WrittenForms) {
  using O = zc::Op;
  // Unset optional fields are written as null, not left out: Set with just a name gives
  // "topic":null and "settings":null. Plain fields are written even when they hold false or an
  // empty list.
  const std::pair<O, std::string_view> cases[] = {
      {{O::Role{"a@h", zc::TeamRole::admin}}, R"({"op":"role","account":"a@h","role":"admin"})"},
      {{O::Transfer{"b@h"}}, R"({"op":"transfer","to":"b@h"})"},
      {{O::Set{"N", {}, {}}}, R"({"op":"set","name":"N","topic":null,"settings":null})"},
      {{O::Set{{}, {}, zc::TeamSettings{}}},
       R"({"op":"set","name":null,"topic":null,"settings":{"invite":"everyone","create_public":"everyone",)"
       R"("create_private":"everyone","default_ttl":null,"default_channels":[],"icon":null}})"},
      {{O::Ban{"a@h", false}}, R"({"op":"ban","account":"a@h","on":false})"},
      {{O::Channel{"c", false, {}, true, zc::Allowed::admins}},
       R"({"op":"channel","id":"c","created":false,"public":null,"archived":true,"posting":"admins"})"},
      {{O::ChannelAdmin{"c", "a@h", true}},
       R"({"op":"channel_admin","channel":"c","account":"a@h","on":true})"},
      {{O::Group{"ops", {}}}, R"({"op":"group","handle":"ops","members":[]})"},
  };
  for (const auto& [op, text] : cases) {
    EXPECT_EQ(jsonrec::to_string(op), text);
    // Reading each text back ties the two directions together, so null has to come back as an
    // unset optional.
    auto back = O::from_str(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, op) << text;
  }
}

TEST(Op, ReadingRules) {
  using O = zc::Op;
  // ASSERT_TRUE returns from the lambda only, so a text that fails to read marks the test as
  // failed and the next reads_as line still runs.
  auto reads_as = [](std::string_view text, const O& want) {
    auto r = O::from_str(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, want) << text;
  };
  // The tag may come last, so a reader cannot count on knowing the operation before it meets the
  // fields.
  reads_as(R"({"account":"a@h","on":true,"op":"ban"})", {O::Ban{"a@h", true}});
  reads_as(R"({"op":"genesis","nonce":"n","name":"x"})", {O::Genesis{"n", "x", ""}});
  // Only the id is required for a channel. The same holds for the array form, which may stop early
  // and leave the rest at their defaults.
  reads_as(R"({"op":"channel","id":"c"})", {O::Channel{"c"}});
  reads_as(R"(["channel","c"])", {O::Channel{"c"}});
  reads_as(R"(["set"])", {O::Set{}});
  // nonce is not a field of role, so repeating it is harmless, whereas the table below refuses a
  // repeated account in a ban. The {"guest":{}} form reads inside an operation, though a role read
  // on its own refuses {} in place of null.
  reads_as(R"({"op":"role","nonce":"n","nonce":"m","account":"a","role":{"guest":{}}})",
           {O::Role{"a", zc::TeamRole::guest}});
  reads_as(R"({"op":"channel","id":"c","posting":{"admins":null}})",
           {O::Channel{"c", false, {}, {}, zc::Allowed::admins}});
  // The settings array holds one element, which lands in invite; the other settings keep their
  // defaults.
  reads_as(R"({"op":"set","settings":["admins"]})", {O::Set{{}, {}, zc::TeamSettings{zc::Allowed::admins}}});

  // The unknown variant message lists the operations in this order, so adding or renaming one
  // changes this string too.
  const std::string tags =
      "one of `genesis`, `role`, `transfer`, `set`, `ban`, `channel`, `channel_admin`, `group`";
  // The lengths in these messages leave out the tag: ["ban","a"] is reported as length 1 of 2, and
  // ["transfer"] as length 0 of 1. created refuses null because it is a plain flag, unlike public,
  // which is written as null when unset.
  const std::pair<std::string_view, std::string> errors[] = {
      {R"({"op":"ban","op":"ban","account":"a","on":true})", "duplicate field `op`"},
      {R"({"account":"a"})", "missing field `op`"},
      {"[]", "missing field `op`"},
      {R"({"op":"Genesis","nonce":"n","name":"x"})", "unknown variant `Genesis`, expected " + tags},
      {R"({"op":"genesis","nonce":"n"})", "missing field `name`"},
      {R"({"op":"channel","id":"c","created":null})", "invalid type: null"},
      {R"({"op":"ban","account":"a","on":true,"account":"b"})", "duplicate field `account`"},
      {R"({"op":"group","handle":"g"})", "missing field `members`"},
      {R"({"op":"group","handle":"g","members":["a",1]})", "invalid type"},
      {R"({"op":"role","account":"a","role":{"guest":{},"admin":null}})", "map with a single key"},
      {R"({"op":"set","settings":"x"})", "expected struct TeamSettings"},
      {R"(["ban","a"])", "invalid length 1, expected struct variant Op::Ban with 2 elements"},
      {R"(["genesis","n"])", "invalid length 1, expected struct variant Op::Genesis with 3 elements"},
      {R"(["transfer"])", "invalid length 0, expected struct variant Op::Transfer with 1 element"},
      {R"(["role","a"])", "struct variant Op::Role with 2 elements"},
      {R"(["channel"])", "struct variant Op::Channel with 5 elements"},
      {R"(["channel_admin","c","a"])", "struct variant Op::ChannelAdmin with 3 elements"},
      {R"(["group","g"])", "struct variant Op::Group with 2 elements"},
      {R"(["transfer","a","b"])", "invalid length"},
      {R"("genesis")", "expected internally tagged enum Op"},
      {"5", "expected internally tagged enum Op"},
      {"true", "expected internally tagged enum Op"},
      {"null", "expected internally tagged enum Op"},
  };
  for (const auto& [text, want] : errors) {
    const std::string got = op_error(text);
    EXPECT_NE(got.find(want), std::string::npos) << text << ": " << got;
  }
}

TEST(SignedRecord, Forms) {
  // The record carries the body as a string, so its quotes are escaped on the way out. It must
  // come back byte for byte, or id() would no longer give kGenesisId.
  const zc::SignedRecord rec{std::string(kGenesisText), "c2ln"};
  std::string text;
  rec.serialize(text);
  auto back = zc::SignedRecord::from_value(value(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, kGenesisText);
  EXPECT_EQ(back->id(), kGenesisId);
  EXPECT_EQ(rec.to_value(), value(text));
  // "b" is no valid body, yet the record reads: from_value does not parse the body it carries.
  EXPECT_EQ(zc::SignedRecord::from_value(value(R"(["b","s"])")).value(), (zc::SignedRecord{"b", "s"}));
  // A repeated sig is no error here, unlike a repeated field in Body or Op. The last one wins, so
  // the result holds "t".
  EXPECT_EQ(zc::SignedRecord::from_value(value(R"({"sig":"s","body":"b","x":1,"sig":"t"})")).value(),
            (zc::SignedRecord{"b", "t"}));
  const std::pair<const char*, const char*> errors[] = {
      {R"(["b","s","t"])", "invalid length"},
      {R"(["b"])", "invalid length 1, expected struct SignedRecord with 2 elements"},
      {R"({"body":"b"})", "missing field `sig`"},
      {R"({})", "missing field `body`"},
      {R"({"body":"b","sig":5})", "expected a string"},
      {R"(["b",5])", "expected a string"},
      {"5", "expected struct SignedRecord"},
  };
  for (auto [t, want] : errors)
    EXPECT_NE(team_test::value_error<zc::SignedRecord>(t).find(want), std::string::npos) << t;
  // Either part alone can break the limits: 73729 bytes of body or 201 of signature. The last line
  // sets both to their largest allowed size, and the body limit equals that of check_text_size.
  EXPECT_FALSE((zc::SignedRecord{std::string(73729, 'x'), "s"}.within_limits()));
  EXPECT_FALSE((zc::SignedRecord{"b", std::string(201, 's')}.within_limits()));
  EXPECT_TRUE((zc::SignedRecord{std::string(73728, 'x'), std::string(200, 's')}.within_limits()));
}
