/*
 * Pins down how a Message reads from and writes to JSON, as text, as a parsed value and as an
 * array. Many cases splice one member into a minimal message, read it, and compare either the
 * exact error or the field that results. Strict members fail the whole read, while lenient ones
 * fall back to a default. The stored form differs from the page form: the conversation map keeps
 * the text of members it could not read and writes it back. Two tests install a global sink before
 * the read and remove it before they check what it collected.
 */
#include "zolt_client/records/message/message.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "zolt_client/base/log.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// Holds just the five required keys, in the order they are written, so a message with nothing else
// set must produce exactly this text.
const std::string kMinimal =
    R"({"id":"0123456789abcdef","from":"alice@home/laptop","body":"hi","ts":5,"mine":true})";

// Drops the closing brace and appends the member, so `"ttl":5` ends the text with
// `"mine":true,"ttl":5}`. The member goes in unchecked, which lets a case repeat a key or pass
// malformed JSON.
std::string with(std::string_view member) {
  std::string s = kMinimal;
  s.pop_back();
  return s.append(",").append(member).append("}");
}

// Gives all 26 members a value that gets written. A false flag or a zero count on an optional
// member would leave its key out of the golden text.
Message full_message() {
  Message m;
  m.id = "0123456789abcdef";
  m.from = "alice@home/laptop";
  m.body = "hi \"there\"\n\u00e9/";
  m.ts = 1700000000000;
  m.mine = true;
  m.ttl = 3600;
  m.expires_ms = 1700003600000;
  // The initializer is positional, so its values depend on the field order of Attachment. The
  // trailing empty braces leave the rest unset, and the two needed ones are then set by name.
  m.att = Attachment{"f", "k", "d", "a.png", "image/png", 10, 50, {}, {}, {}, {}, {}, {}, {}};
  m.att->expires = 9;
  m.att->downloaded = true;
  m.reply = ReplyRef{"r1", "bob@home", "hey"};
  m.forwarded = true;
  m.reactions["bob@home"] = Reaction{"\xF0\x9F\x91\x8D", 5};
  m.delivered["bob@home"] = 6;
  m.read_by["bob@home"] = 7;
  m.system = "sys";
  m.read = true;
  m.thread = "root";
  m.replies = 2;
  m.mentions = {"bob@home", "*"};
  m.mentions_me = true;
  m.request = TaskRequest{"t", "T", {TaskOption{"y", "Yes", "primary"}}, std::nullopt, false};
  m.answer = TaskAnswer{"bob@home/phone", "y", std::nullopt, 8};
  m.request_blocked = "rb";
  m.edited = 9;
  m.deleted = true;
  m.deleted_by = "carol@home";
  m.undelivered = "nobody got it";
  return m;
}

// Fixes key order and escaping: quotes and the newline are escaped, while the accented letter and
// the slash go out as they are. Empty options inside `request` and `answer` are written as null,
// and the attachment's `owner` is written even when false.
TEST(Message, GoldenBytesOfAFullMessage) {
  const std::string expected =
      "{\"id\":\"0123456789abcdef\",\"from\":\"alice@home/laptop\",\"body\":\"hi \\\"there\\\"\\n\xC3\xA9/\","
      "\"ts\":1700000000000,\"mine\":true,\"ttl\":3600,\"expires_ms\":1700003600000,"
      "\"att\":{\"id\":\"f\",\"key\":\"k\",\"digest\":\"d\",\"name\":\"a.png\",\"mime\":\"image/"
      "png\",\"size\":10,"
      "\"ct\":50,\"expires\":9,\"downloaded\":true,\"owner\":false},"
      "\"reply\":{\"id\":\"r1\",\"from\":\"bob@home\",\"preview\":\"hey\"},\"forwarded\":true,"
      "\"reactions\":{\"bob@home\":{\"emoji\":\"\xF0\x9F\x91\x8D\",\"ts\":5}},\"delivered\":{\"bob@home\":6},"
      "\"read_by\":{\"bob@home\":7},\"system\":\"sys\",\"read\":true,\"thread\":\"root\",\"replies\":2,"
      "\"mentions\":[\"bob@home\",\"*\"],\"mentions_me\":true,"
      "\"request\":{\"task\":\"t\",\"title\":\"T\",\"options\":[{\"key\":\"y\",\"label\":\"Yes\",\"style\":"
      "\"primary\"}],"
      "\"expires\":null,\"free_text\":false},"
      "\"answer\":{\"by\":\"bob@home/"
      "phone\",\"key\":\"y\",\"note\":null,\"ts\":8},\"request_blocked\":\"rb\","
      "\"edited\":9,\"deleted\":true,\"deleted_by\":\"carol@home\",\"undelivered\":\"nobody got it\"}";
  // The same record must come out of the direct writer, a write-read-write cycle, a read of the
  // text and a read of the parsed value.
  const Message m = full_message();
  EXPECT_EQ(message_json(m), expected);
  EXPECT_EQ(records_test::rewritten(m), expected);
  auto back = Message::from_str(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // The parsed-value form carries the same members.
  auto from_value = Message::from_value(m.to_value());
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, m);
}

TEST(Message, SmallestFormWritesFiveKeys) {
  auto m = Message::from_str(kMinimal);
  ASSERT_TRUE(m);
  EXPECT_EQ(message_json(*m), kMinimal);
  // Setting the flags to false and the count to zero by hand must look the same as never setting
  // them: no extra keys appear.
  Message falsy = *m;
  falsy.forwarded = falsy.read = falsy.mentions_me = falsy.deleted = false;
  falsy.replies = 0;
  EXPECT_EQ(message_json(falsy), kMinimal);
}

// Takes out one required key at a time. The text road and the parsed-value road must report it in
// the same words.
TEST(Message, RequiredKeys) {
  const char* keys[] = {"id", "from", "body", "ts", "mine"};
  for (const char* key : keys) {
    auto v = json_of(kMinimal);
    v.erase(key);
    const std::string text = jsonrec::dump(v);
    EXPECT_EQ(error_of(Message::from_str(text)), std::string("missing field `") + key + "`");
    EXPECT_EQ(error_of(Message::from_value(v)), std::string("missing field `") + key + "`");
  }
  // Both `id` and `mine` are absent here, and the error names the first of them in member order.
  EXPECT_EQ(error_of(Message::from_str(R"({"from":"f","body":"","ts":1})")), "missing field `id`");
  auto e = Message::from_str(R"({"from":"f","body":"","ts":1})");
  // An error from reading text also carries a place in that text.
  EXPECT_TRUE(e.error().has_place());
}

struct Case {
  const char* member;
  const char* error;  // "" when the message reads
};

// A bad value in a strict member fails the whole message. `ttl` accepts null but `forwarded` does
// not, and unknown members are skipped however deep they go. Duplicates are found by key, not by
// value, so even two nulls for the otherwise lenient `att` fail.
TEST(Message, StrictFields) {
  const Case cases[] = {
      {R"("ttl":null)", ""},
      {R"("ttl":"5")", "invalid type: string \"5\", expected u64"},
      {R"("ttl":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("forwarded":null)", "invalid type: null, expected a boolean"},
      {R"("read":1)", "invalid type: integer `1`, expected a boolean"},
      {R"("unknown":{"deep":[1,2,{"x":null}]})", ""},
      {R"("id":"again")", "duplicate field `id`"},
      {R"("ttl":5,"ttl":5)", "duplicate field `ttl`"},
      {R"("att":null,"att":null)", "duplicate field `att`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(Message::from_str(with(c.member))), c.error) << c.member;
  // `ts` is already in the minimal text, so adding it through with() would fail as a duplicate
  // before its value mattered. These cases spell out the whole message.
  EXPECT_EQ(error_of(Message::from_str(R"({"id":"1","from":"f","body":"b","ts":-1,"mine":true})")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(Message::from_str(R"({"id":"1","from":"f","body":"b","ts":1.5,"mine":true})")),
            "invalid type: floating point `1.5`, expected u64");
}

// A value of the wrong type or range in these members must not cost the reader the message: the
// read succeeds and the field holds its default.
TEST(Message, LenientFieldsTakeTheirDefaults) {
  // On a failed read this reports the member and returns an empty Message, so the remaining checks
  // still run.
  auto read = [](std::string_view member) {
    auto m = Message::from_str(with(member));
    EXPECT_TRUE(m) << member;
    return m ? *m : Message{};
  };
  EXPECT_FALSE(read(R"("expires_ms":"5")").expires_ms);
  EXPECT_FALSE(read(R"("edited":-1)").edited);
  EXPECT_FALSE(read(R"("deleted":null)").deleted);
  EXPECT_FALSE(read(R"("mentions_me":1)").mentions_me);
  // The count has to fit in 32 bits: 4294967296 is one too many and becomes 0, while 4294967295
  // below is kept.
  EXPECT_EQ(read(R"("replies":4294967296)").replies, 0u);
  EXPECT_EQ(read(R"("replies":-1)").replies, 0u);
  EXPECT_EQ(read(R"("replies":null)").replies, 0u);
  EXPECT_EQ(read(R"("replies":4294967295)").replies, 4294967295u);
  // One element of the wrong type empties the whole list instead of being skipped. The `delivered`
  // map below behaves the same way for one negative time.
  EXPECT_TRUE(read(R"("mentions":["a",1])").mentions.empty());
  EXPECT_EQ(read(R"("mentions":["a","*"])").mentions.size(), 2u);
  EXPECT_FALSE(read(R"("att":[])").att);
  EXPECT_FALSE(read(R"("system":5)").system);
  EXPECT_FALSE(read(R"("thread":null)").thread);
  EXPECT_TRUE(read(R"("delivered":{"a":1,"b":-2})").delivered.empty());
  EXPECT_EQ(read(R"("read_by":{"a":1,"b":2})").read_by.size(), 2u);
  EXPECT_FALSE(read(R"("request":{"title":"no task"})").request);
  // Nested records take the array form too. A request reads with only its first two elements, but
  // an answer of three lacks its time and is dropped.
  EXPECT_TRUE(read(R"("request":["t","T"])").request);
  EXPECT_FALSE(read(R"("answer":["by","key",null])").answer);
  // A lenient value that is not well-formed JSON still fails the read.
  EXPECT_FALSE(Message::from_str(with(R"("replies":01)")));
  EXPECT_FALSE(Message::from_str(with(R"("mentions":[1,])")));
  // In a parsed value the last of repeated keys counts.
  auto v = Message::from_value(json_of(with(R"("body":"second")")));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->body, "second");
}

// Array elements stand for the members in written order. The first five are required, and later
// ones may be left off the end.
TEST(Message, ArrayForm) {
  auto five = Message::from_str(R"(["1","f","b",2,true])");
  ASSERT_TRUE(five);
  EXPECT_EQ(message_json(*five), R"({"id":"1","from":"f","body":"b","ts":2,"mine":true})");
  EXPECT_EQ(error_of(Message::from_str(R"(["1","f","b",2])")),
            "invalid length 4, expected struct Message with 26 elements");
  auto six = Message::from_value(json_of(R"(["1","f","b",2,false,60])"));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->ttl, std::optional<std::uint64_t>(60));
  // Elements six to eight are `ttl`, `expires_ms` and `att`: null is a valid `ttl`, and the two
  // wrong types fall back to unset.
  auto lenient = Message::from_str(R"(["1","f","b",2,false,null,"x",5])");
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->expires_ms || lenient->att);
  std::string all = R"(["1","f","b",2,false)";
  // Fills positions 5 to 25, which makes 26 elements in all, so the failure comes from a value and
  // not from the length.
  for (int i = 5; i < 26; ++i) all += ",null";
  EXPECT_FALSE(Message::from_str(all + "]"));  // null is not a boolean for `forwarded`
  // Here each of the 26 positions has a value its member accepts. A 27th element then fails on
  // both roads.
  all =
      R"(["1","f","b",2,false,null,null,null,null,false,{},{},{},null,false,null,0,[],false,null,null,null,null,false,null,null)";
  EXPECT_TRUE(Message::from_str(all + "]"));
  EXPECT_FALSE(Message::from_str(all + ",1]"));
  EXPECT_FALSE(Message::from_value(json_of(all + ",1]")));
  EXPECT_EQ(error_of(Message::from_str("5")), "invalid type: integer `5`, expected struct Message");
}

// Unlike a lenient list member, a list of messages fails as a whole when one message is bad, and
// null is not taken as an empty list.
TEST(Message, ListsAndTheConversationMap) {
  auto read_list = [](std::string_view text) {
    auto src = jsonrec::text_source(text);
    return Message::deserialize_list(*src);
  };
  EXPECT_EQ(read_list("[" + kMinimal + "," + kMinimal + "]")->size(), 2u);
  EXPECT_FALSE(read_list("null"));
  EXPECT_FALSE(read_list("[" + kMinimal + R"(,{"id":"x"}])"));
  // A repeated conversation id is accepted, whereas a repeated member inside a message is an
  // error.
  auto map = Message::map_from_str(R"({"c2":[],"c1":[)" + kMinimal + R"(],"c2":[)" + kMinimal + "]}");
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("c2").size(), 1u);  // the later list of a repeated id
  std::string out;
  Message::serialize_map(*map, out);
  // Conversations are written in key order, so `c1` comes first although `c2` led the input.
  EXPECT_EQ(out, R"({"c1":[)" + kMinimal + R"(],"c2":[)" + kMinimal + "]}");
  EXPECT_FALSE(Message::map_from_str(R"({"c1":null})"));
  EXPECT_FALSE(Message::map_from_str("[]"));
  out.clear();
  Message::serialize_map({}, out);
  EXPECT_EQ(out, "{}");
}

TEST(Message, StoredTextOfUnreadableMembersIsWrittenBackOnSave) {
  std::vector<std::string> warnings;
  // The sink lambda captures nothing, so it reaches this test's vector through a static pointer.
  static std::vector<std::string>* sink_target;
  sink_target = &warnings;
  kept::set_warning_sink([](std::string_view w) { sink_target->emplace_back(w); });
  // The negative time in entry `b` spoils the whole reactions map, and `replies` is a string where
  // a number belongs. That makes two unreadable members and so two warnings.
  const std::string stored =
      with(R"("reactions":{"a":{"emoji":"x","ts":1},"b":{"emoji":"y","ts":-1}},"replies":"2")");
  auto map = Message::map_from_str(R"({"c":[)" + stored + "]}");
  // Must come before the first ASSERT, which can leave the test early and would otherwise leave
  // the sink pointing at a destroyed vector.
  kept::set_warning_sink(nullptr);
  ASSERT_TRUE(map);
  const Message& m = map->at("c").front();
  EXPECT_TRUE(m.reactions.empty());
  EXPECT_EQ(m.replies, 0u);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "stored Message member `reactions` could not be read; its stored value is kept unchanged");
  // The page sees the record's defaults; the state file gets the stored values back.
  EXPECT_EQ(message_json(m), kMinimal);
  std::string saved;
  Message::serialize_map(*map, saved);
  EXPECT_EQ(saved, R"({"c":[)" + stored + "]}");
  // Once the member holds a value of its own, that value is written.
  Message changed = m;
  changed.replies = 3;
  saved.clear();
  Message::serialize_map({{"c", {changed}}}, saved);
  EXPECT_NE(saved.find(R"("replies":3)"), std::string::npos);
}

// With the separate warning sink cleared, the same warning arrives in the client log at warning
// level, under the state target.
TEST(Message, KeptValueWarningsGoThroughTheClientLog) {
  std::vector<std::string> lines;
  log::set_sink([&](log::Level level, std::string_view target, std::string_view text) {
    EXPECT_EQ(level, log::Level::warning);
    lines.push_back(std::string(target) + ": " + std::string(text));
  });
  auto map = Message::map_from_str(R"({"c":[)" + with(R"("replies":"2")") + "]}");
  // The sink holds a reference to the local `lines`, so it is removed before anything can end the
  // test.
  log::set_sink(nullptr);
  ASSERT_TRUE(map);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "zolt_client::state: stored Message member `replies` could not be read; its "
                       "stored value is kept unchanged"});
}

}  // namespace
}  // namespace zolt_client

// A missing `style` defaults to empty text, but a null that is present is a type error.
TEST(TaskOptionRecord, MissingStyleReadsEmptyButNullFails) {
  auto plain = zolt_client::TaskOption::from_str(R"({"key":"y","label":"Yes"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->style, "");
  EXPECT_FALSE(zolt_client::TaskOption::from_str(R"({"key":"y","label":"Yes","style":null})"));
}
