/*
 * Checks reading, writing and derived answers for receipt and profile records, along with the
 * roster digest and the picture signature test. Tolerance differs by level: Avatar and
 * ReceiptSettings report an error for a bad required or plain member, while ReceiptsState and
 * ProfileState replace an unreadable member with its default and keep the rest. Maps are read as a
 * unit, so one bad entry empties the map it is in. ProfileState::from_value_or_default goes
 * further and turns a value that is no record at all into a default one, with the stored value
 * held in unread.
 */
#include <gtest/gtest.h>

#include "../message/helpers.hpp"
#include "zolt_client/records/rich/profile.hpp"
#include "zolt_client/records/rich/receipts.hpp"
#include "zolt_client/records/rich/roster.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// Discards warnings during a test. GoogleTest runs TearDown even after a failed ASSERT has
// returned early, so the sink does not leak into the next test. Receipts and Profile are aliases
// of this class, which lets TEST_F report two suites that share one fixture.
class Quiet : public ::testing::Test {
 protected:
  void SetUp() override {
    kept::set_warning_sink([](std::string_view) {});
  }
  void TearDown() override { kept::set_warning_sink(nullptr); }
};

using Receipts = Quiet;

// An empty object is a full record of defaults: delivered on, read off, no overrides. For a single
// conversation both answers start as null, meaning no override, which is distinct from false.
TEST_F(Receipts, DefaultsAndWrittenForms) {
  auto s = ReceiptSettings::from_value(json_of("{}"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->delivered);
  EXPECT_FALSE(s->read);
  EXPECT_EQ(jsonrec::to_string(*s), R"({"delivered":true,"read":false,"conversations":{},"updated":0})");
  for (const char* empty : {"{}", "[]"}) {
    auto c = ConversationReceipts::from_value(json_of(empty));
    ASSERT_TRUE(c);
    EXPECT_EQ(jsonrec::to_string(*c), R"({"delivered":null,"read":null})");
  }
  // The state also has a last_flush field, but no key for it appears in the text.
  EXPECT_EQ(jsonrec::to_string(ReceiptsState{}),
            R"({"settings":{"delivered":true,"read":false,"conversations":{},"updated":0},)"
            R"("pending_delivered":{},"pending_read":{}})");
  // The parsed-value form lists keys alphabetically.
  EXPECT_EQ(jsonrec::dump(ReceiptSettings{}.to_value()),
            R"({"conversations":{},"delivered":true,"read":false,"updated":0})");
}

TEST_F(Receipts, SettingsCases) {
  struct Case {
    const char* text;
    const char* error;
    // How many per-conversation overrides should remain after a successful read; rows with an
    // error do not use it.
    std::size_t overrides;
  };
  // A bad override does not fail the record but empties the whole map: "read":"yes" under a also
  // loses the valid b, so the count is 0. An array in place of the map likewise gives no
  // overrides. In contrast, null for delivered or a negative updated fails the record. The array
  // form takes up to four elements, so five are refused.
  const Case cases[] = {
      {R"({"delivered":null})", "invalid type: null, expected a boolean", 0},
      {R"({"updated":-1})", "invalid value: integer `-1`, expected u64", 0},
      {R"({"updated":1.5})", "invalid type: floating point `1.5`, expected u64", 0},
      {R"({"read":true,"conversations":{"a":{"read":"yes"},"b":{"read":true}},"updated":4})", "", 0},
      {R"({"conversations":{"b":{"read":true},"a":[false]}})", "", 2},
      {R"({"conversations":[]})", "", 0},
      {R"([false,true])", "", 0},
      {R"([true,false,{},0,1])", "invalid length 5, expected fewer elements in array", 0},
      {R"("x")", "invalid type: string \"x\", expected struct ReceiptSettings", 0},
      {R"({"conversations":{"a":{"delivered":1}}})", "", 0},
  };
  for (const auto& c : cases) {
    auto s = ReceiptSettings::from_value(json_of(c.text));
    EXPECT_EQ(error_of(s), c.error) << c.text;
    if (s) {
      EXPECT_EQ(s->conversations.size(), c.overrides) << c.text;
    }
  }
  // Array elements follow the member order, delivered first and read second, and the missing two
  // take their defaults.
  auto two = *ReceiptSettings::from_value(json_of("[false,true]"));
  EXPECT_FALSE(two.delivered);
  EXPECT_TRUE(two.read);
  // The conversations are written in key order, so a comes before b although the input had them
  // reversed. The short array [false] sets delivered only and leaves read null.
  auto overrides =
      *ReceiptSettings::from_value(json_of(R"({"conversations":{"b":{"read":true},"a":[false]}})"));
  EXPECT_EQ(jsonrec::to_string(overrides),
            R"({"delivered":true,"read":false,"conversations":{"a":{"delivered":false,"read":null},)"
            R"("b":{"delivered":null,"read":true}},"updated":0})");
}

// An override that is set wins over the general setting; an unset one falls back to it. Thus "on"
// is true against a general false, while "off", which sets only delivered, takes read from the
// general setting.
TEST_F(Receipts, EffectiveSettings) {
  ReceiptSettings s;
  s.read = false;
  s.conversations["on"] = ConversationReceipts{std::nullopt, true};
  s.conversations["off"] = ConversationReceipts{false, std::nullopt};
  s.conversations["unset"] = ConversationReceipts{};
  EXPECT_TRUE(s.read_for("on"));
  EXPECT_FALSE(s.read_for("off"));
  EXPECT_FALSE(s.read_for("unset"));
  EXPECT_FALSE(s.delivered_for("off"));
  EXPECT_TRUE(s.delivered_for("on"));
  EXPECT_TRUE(s.delivered_for("other"));
  // The same rule in the other direction: the general setting is now true, the override false
  // still wins, and a conversation without an entry gets true.
  s.read = true;
  s.conversations["on"].read = false;
  EXPECT_FALSE(s.read_for("on"));
  EXPECT_TRUE(s.read_for("other"));
}

// Each member is judged alone. The null for delivered spoils settings, and the number 1 in the
// list of c empties pending_read including the valid d, but pending_delivered stays. Its repeated
// "b" folds into one because the ids are held in a set.
TEST_F(Receipts, StateMembersFallBackOneByOne) {
  auto r = ReceiptsState::from_value(json_of(
      R"({"settings":{"delivered":null,"read":true,"updated":9},"pending_delivered":{"c":["b","a","b"]},)"
      R"("pending_read":{"c":["a",1],"d":["x"]}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings, ReceiptSettings{});  // unreadable settings: all of them default
  EXPECT_EQ(r->pending_delivered.at("c"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(r->pending_read.empty());
  EXPECT_EQ(r->last_flush, 0u);
  EXPECT_TRUE(ReceiptsState::from_value(json_of("[]")));
  // Four elements are one more than the three members that are written. Too long an array fails
  // the record as a whole, even though single members are forgiven.
  EXPECT_FALSE(ReceiptsState::from_value(json_of("[{},{},{},{}]")));
  EXPECT_EQ(error_of(ReceiptsState::from_value(json_of("1"))),
            "invalid type: integer `1`, expected struct ReceiptsState");
  ReceiptsState clean;
  // Given as b, a but written as a, b: the set fixes the order, so equal states give equal text.
  clean.pending_delivered["c"] = {"b", "a"};
  EXPECT_EQ(records_test::rewritten(clean),
            R"({"settings":{"delivered":true,"read":false,"conversations":{},"updated":0},)"
            R"("pending_delivered":{"c":["a","b"]},"pending_read":{}})");
}

using Profile = Quiet;

// Both members are required in either form, and a missing one is named in member order, so {}
// complains about b64. A stamp of 5.0 is refused although it is a whole number, because the reader
// takes integers only.
TEST_F(Profile, AvatarReads) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b64":"QQ==","ts":5,"more":1})", ""},
      {R"(["QQ==",5])", ""},
      {R"(["QQ=="])", "invalid length 1, expected struct Avatar with 2 elements"},
      {R"([])", "invalid length 0, expected struct Avatar with 2 elements"},
      {R"(["QQ==",5,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"b64":"QQ==","ts":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"ts":5})", "missing field `b64`"},
      {R"({"b64":"QQ=="})", "missing field `ts`"},
      {R"({})", "missing field `b64`"},
      {R"(7)", "invalid type: integer `7`, expected struct Avatar"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(Avatar::from_value(json_of(text))), error) << text;
  EXPECT_EQ(*Avatar::from_value(json_of(R"(["QQ==",5])")), (Avatar{"QQ==", 5}));
  // The two lenient entry points give no error: deserialize_option yields nothing for null as well
  // as for a broken avatar, and deserialize_map returns an empty map here because "b":5 is bad,
  // although a is readable.
  EXPECT_FALSE(Avatar::deserialize_option(json_of("null")));
  EXPECT_FALSE(Avatar::deserialize_option(json_of(R"({"b64":"x"})")));
  EXPECT_TRUE(Avatar::deserialize_map(json_of(R"({"a":["x",1],"b":5})")).empty());
}

TEST_F(Profile, StateFieldsAreLenient) {
  for (const char* empty : {"{}", "[]"}) {
    auto p = ProfileState::from_value(json_of(empty));
    ASSERT_TRUE(p);
    EXPECT_EQ(jsonrec::to_string(*p),
              R"({"mine":null,"from_home":null,"others":{},"announced":{},"removed_at":0})");
  }
  // mine lacks ts and becomes absent, and the number under c empties others together with the
  // valid a and b. The remaining three members are read as given.
  auto p = ProfileState::from_value(json_of(
      R"({"mine":{"b64":"x"},"from_home":"aGk=","others":{"b":{"b64":"x","ts":1},"a":{"b64":"y","ts":2},"c":3},)"
      R"("announced":{"c":"d"},"removed_at":7})"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->mine);
  EXPECT_EQ(p->from_home, std::optional<std::string>("aGk="));
  EXPECT_TRUE(p->others.empty());
  EXPECT_EQ(p->announced.size(), 1u);
  EXPECT_EQ(p->removed_at, 7u);
  // Negative, fractional, string and null values all become 0 here, whereas the strict u64 readers
  // report such input as an error.
  for (const char* removed : {"-5", "1.5", "\"3\"", "null"})
    EXPECT_EQ(ProfileState::from_value(json_of(std::string(R"({"removed_at":)") + removed + "}"))->removed_at,
              0u);
  for (const char* others : {"[]", "null"})
    EXPECT_TRUE(
        ProfileState::from_value(json_of(std::string(R"({"others":)") + others + "}"))->others.empty());
  // Keys sort by byte value, which puts "B" before "b". The avatar given as an array is written
  // back as an object.
  auto sorted = ProfileState::from_value(json_of(R"({"others":{"b":{"b64":"x","ts":1},"B":["y",2]}})"));
  EXPECT_EQ(jsonrec::to_string(*sorted),
            R"({"mine":null,"from_home":null,"others":{"B":{"b64":"y","ts":2},"b":{"b64":"x","ts":1}},)"
            R"("announced":{},"removed_at":0})");
  // A value that is no ProfileState gives the default record, keeping the stored value whole.
  auto bad = ProfileState::from_value_or_default(json_of(R"("x")"));
  EXPECT_FALSE(bad.mine);
  EXPECT_EQ(bad.unread.at(""), json_of(R"("x")"));
  // Six elements for five members make the whole value unreadable, so this also ends in the
  // default record.
  auto six = ProfileState::from_value_or_default(json_of("[null,null,{},{},0,1]"));
  EXPECT_FALSE(six.mine);
  EXPECT_TRUE(six.others.empty());
}

// Identities are sorted before hashing, so the order in which a caller lists them does not change
// the digest. The 32 bytes of a SHA-256 make 44 base64 characters with padding.
TEST(Roster, DigestOfSortedIdentities) {
  // SHA-256 of "a@h/1,b@h/2", standard padded base64.
  const std::string d = roster_digest({"b@h/2", "a@h/1"});
  EXPECT_EQ(d.size(), 44u);
  EXPECT_EQ(d, roster_digest({"a@h/1", "b@h/2"}));
  EXPECT_EQ(roster_digest({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");  // SHA-256 of ""
  ProfileState p;
  // The announce digest also covers the picture state, passed as the second argument: the stamp of
  // mine, or 0 without a picture, then removed_at, each followed by a bar. A stamp of 12 and a
  // removal at 3 give "12|3|", so a changed picture changes the digest even when the roster stays
  // the same.
  EXPECT_EQ(p.announce_digest({"x"}), roster_digest({"x"}, "0|0|"));
  p.mine = Avatar{"QQ==", 12};
  p.removed_at = 3;
  EXPECT_EQ(p.announce_digest({"y", "x"}), roster_digest({"x", "y"}, "12|3|"));
}

// The decision rests on the leading bytes. RIFF alone is not enough, since that container also
// carries audio: the four letters at offset 8 must be WEBP, and WAVE is refused. Input too short
// for a signature, down to an empty list, gives false.
TEST(Picture, Signatures) {
  EXPECT_TRUE(is_picture_file({0xFF, 0xD8, 0xFF, 0xE0}));
  EXPECT_TRUE(is_picture_file({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
  EXPECT_TRUE(is_picture_file({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}));
  EXPECT_FALSE(is_picture_file({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}));
  EXPECT_FALSE(is_picture_file({0xFF, 0xD8}));
  EXPECT_FALSE(is_picture_file({}));
}

}  // namespace
}  // namespace zolt_client
