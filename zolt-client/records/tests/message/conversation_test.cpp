/*
 * Pins down the stored form of conversations, their kind and their preferences, and the clean-up
 * applied to stored ones. A minimal conversation is extended by one member at a time to show which
 * fields reject a bad value and which fall back to a default. Further tests cover the array form,
 * maps of conversations, newest-first sorting, and values that could not be read yet must survive
 * a rewrite. The fixture silences warnings, since many inputs are bad on purpose.
 */
#include "zolt_client/records/message/conversation.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "zolt_client/base/text.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// Holds just the six required keys; tests erase from it or append to it.
const std::string kConversation =
    R"({"id":"00112233445566778899aabbccddeeff","title":"T","members":["a@h","b@h"],"created":1,"last_ts":2,"unread":3})";
// What a default ConvPrefs writes: unset options appear as null instead of being left out.
const std::string kDefaultPrefs =
    R"({"hidden":false,"starred":false,"section":null,"notify":null,"mute_until":null,"people":{},"updated":0})";

std::string conversation_with(std::string_view member) {
  std::string s = kConversation;
  // Drops the closing brace so the member can follow after a comma. A key that is already in the
  // base object therefore ends up repeated, which one case below relies on.
  s.pop_back();
  return s.append(",").append(member).append("}");
}

class Conversation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink outlives a single test, so TearDown has to clear it again.
    kept::set_warning_sink([](std::string_view) {});
  }
  void TearDown() override { kept::set_warning_sink(nullptr); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // read the test goes on with a default conversation.
  static ConversationInfo read(std::string_view text) {
    auto c = ConversationInfo::from_str(text);
    EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().text());
    return c ? *c : ConversationInfo{};
  }
};

TEST_F(Conversation, SixRequiredKeysReadAndWriteTwentyOneKeys) {
  const ConversationInfo c = read(kConversation);
  const std::string expected =
      R"({"id":"00112233445566778899aabbccddeeff","title":"T","members":["a@h","b@h"],"created":1,"last_ts":2,)"
      R"("unread":3,"ttl":null,"ttl_set_at":0,"alert":null,"active":false,"last_refresh":0,"recovery":{},)"
      R"("kind":"direct","topic":"","archived":false,"prefs":)" +
      kDefaultPrefs + R"(,"pins":[],"mentions":0,"meta_ts":{},"team":null,"tree_ts":0})";
  EXPECT_EQ(jsonrec::to_string(c), expected);
  // Counts top-level keys, so the nested prefs count as one. The array form knows 23 fields;
  // `public` and `team_dir` are the two not written here.
  EXPECT_EQ(json_of(expected).size(), 21u);
  EXPECT_EQ(records_test::rewritten(c), expected);
}

TEST_F(Conversation, PublicAndDirectoryAreWrittenOnlyWhenSet) {
  ConversationInfo c = read(kConversation);
  c.public_ = true;
  c.team_dir["ffeeddccbbaa99887766554433221100"] =
      records::DirEntry{"ffeeddccbbaa99887766554433221100", "general", "", true, false, true, 4, 9};
  c.ttl = 300;
  c.alert = "you were removed from this conversation";
  c.team = "00112233445566778899aabbccddeeff";
  c.kind = ConvKind::team;
  const std::string text = records_test::rewritten(c);
  // Both optional keys must sit between `team` and `tree_ts`, and the directory entry must write
  // its own keys in this exact order.
  EXPECT_NE(
      text.find(
          R"("team":"00112233445566778899aabbccddeeff","public":true,"team_dir":{"ffeeddccbbaa99887766554433221100":)"
          R"({"id":"ffeeddccbbaa99887766554433221100","name":"general","topic":"","public":true,)"
          R"("archived":false,"default":true,"members":4,"ts":9}},"tree_ts":0})"),
      std::string::npos)
      << text;
  EXPECT_EQ(read(text), c);
}

TEST_F(Conversation, RequiredAndStrictFields) {
  const char* keys[] = {"id", "title", "members", "created", "last_ts", "unread"};
  for (const char* key : keys) {
    auto v = json_of(kConversation);
    v.erase(key);
    // Dumped back to text so that the read takes the text road.
    EXPECT_EQ(error_of(ConversationInfo::from_str(jsonrec::dump(v))),
              std::string("missing field `") + key + "`");
  }
  // With two keys gone, the one declared first is named. `Title` does not count as `title` because
  // keys are case-sensitive.
  auto v = json_of(kConversation);
  v.erase("title");
  v.erase("members");
  v["Title"] = "x";
  EXPECT_EQ(error_of(ConversationInfo::from_str(jsonrec::dump(v))), "missing field `title`");
  // An empty error text means the read succeeds. The first case repeats `unread`, and the
  // duplicate is reported even though the value is also too large, which is why the range of
  // `unread` gets its own object further down.
  const std::pair<const char*, const char*> cases[] = {
      {R"("unread":4294967296)", "duplicate field `unread`"},
      {R"("active":null)", "invalid type: null, expected a boolean"},
      {R"("ttl":"5")", "invalid type: string \"5\", expected u64"},
      {R"("alert":5)", "invalid type: integer `5`, expected a string"},
      {R"("recovery":{"a":1})", "invalid type: integer `1`, expected a string"},
      {R"("recovery":[])", "invalid type: sequence, expected a map"},
      {R"("ttl_set_at":null)", "invalid type: null, expected u64"},
      {R"("last_refresh":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("ttl":null,"alert":null,"team":null)", ""},
  };
  for (const auto& [member, error] : cases)
    EXPECT_EQ(error_of(ConversationInfo::from_str(conversation_with(member))), error) << member;
  EXPECT_EQ(error_of(ConversationInfo::from_str(
                R"({"id":"i","title":"t","members":[],"created":1,"last_ts":2,"unread":4294967296})")),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of(ConversationInfo::from_str(
                R"({"id":"i","title":"t","members":[],"created":-1,"last_ts":2,"unread":0})")),
            "invalid value: integer `-1`, expected u64");
}

TEST_F(Conversation, LenientFieldsTakeTheirDefaults) {
  // One above the 32-bit maximum falls back to 0, while the maximum itself is kept. The same
  // excess in the strict `unread` is an error.
  EXPECT_EQ(read(conversation_with(R"("mentions":4294967296)")).mentions, 0u);
  EXPECT_EQ(read(conversation_with(R"("mentions":4294967295)")).mentions, 4294967295u);
  EXPECT_EQ(read(conversation_with(R"("tree_ts":1.5)")).tree_ts, 0u);
  EXPECT_FALSE(read(conversation_with(R"("archived":null)")).archived);
  // The object form of a kind needs exactly one key with a null value, so a payload of 1 or two
  // keys falls back to direct, as do wrong case and unknown words.
  for (const char* kind :
       {"null", "\"Channel\"", "\"other\"", "3", R"({"channel":1})", R"({"channel":null,"team":null})"})
    EXPECT_EQ(read(conversation_with(std::string(R"("kind":)") + kind)).kind, ConvKind::direct) << kind;
  EXPECT_EQ(read(conversation_with(R"("kind":{"channel":null})")).kind, ConvKind::channel);
  EXPECT_EQ(read(conversation_with(R"("kind":"team")")).kind, ConvKind::team);
  // One wrong element empties the whole list; the good ones are not kept.
  EXPECT_TRUE(read(conversation_with(R"("pins":["a",1,"b"])")).pins.empty());
  EXPECT_TRUE(read(conversation_with(R"("meta_ts":{"title":1,"kind":-1})")).meta_ts.empty());
  // The entry lacks its stamp `ts`, and that alone empties the directory.
  EXPECT_TRUE(read(conversation_with(R"("team_dir":{"x":{"id":"x","name":"n"}})")).team_dir.empty());
  // An entry needs only its id, name and stamp; one bad entry empties the whole directory.
  const auto dir =
      read(conversation_with(
               R"("team_dir":{"x":{"id":"x","name":"n","ts":3},"y":["y","m","t",true,true,true,2,4]})"))
          .team_dir;
  // The second entry came in array form, and both forms can stand side by side in one directory.
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir.at("x"), (records::DirEntry{"x", "n", "", false, false, false, 0, 3}));
  EXPECT_EQ(dir.at("y"), (records::DirEntry{"y", "m", "t", true, true, true, 2, 4}));
  EXPECT_TRUE(
      read(conversation_with(R"("team_dir":{"x":{"id":"x","name":"n","ts":3},"y":{"id":"y","ts":4}})"))
          .team_dir.empty());
  // Read from a parsed value: a key repeated inside an entry keeps its last value.
  EXPECT_EQ(read(conversation_with(R"("team_dir":{"x":{"id":"x","name":"a","name":"b","ts":3}})"))
                .team_dir.at("x")
                .name,
            "b");
  EXPECT_FALSE(read(conversation_with(R"("team":5)")).team);
  EXPECT_EQ(read(conversation_with(R"("topic":7)")).topic, "");
  EXPECT_EQ(read(conversation_with(R"("prefs":5)")).prefs, ConvPrefs{});
  // Prefs may be an array too: the second position is `starred`, after `hidden`.
  EXPECT_TRUE(read(conversation_with(R"("prefs":[true,true])")).prefs.starred);
  EXPECT_FALSE(ConversationInfo::from_str(conversation_with(R"("pins":[,])")));  // malformed text still fails
}

TEST_F(Conversation, ArrayForm) {
  // The shortest array accepted: the six required values in declaration order.
  const ConversationInfo six = read(R"(["i","t",[],1,2,3])");
  EXPECT_EQ(six.unread, 3u);
  EXPECT_EQ(error_of(ConversationInfo::from_str(R"(["i","t",[],1,2])")),
            "invalid length 5, expected struct ConversationInfo with 23 elements");
  EXPECT_EQ(error_of(ConversationInfo::from_str("true")),
            "invalid type: boolean `true`, expected struct ConversationInfo");
  // All 23 values without the closing bracket. The `"x"` stands in the place of `archived`, which
  // is lenient by position as well and reads as false.
  std::string all = R"(["i","t",[],1,2,3,null,0,null,true,0,{},"group","","x",{},[],0,{},null,true,{},0)";
  EXPECT_EQ(read(all + "]").kind, ConvKind::group);
  EXPECT_FALSE(read(all + "]").archived);
  EXPECT_FALSE(ConversationInfo::from_str(all + ",1]"));
}

TEST_F(Conversation, MapAndList) {
  std::string a = kConversation, b = conversation_with(R"("title":"second")");
  b = R"({"id":"b","title":"B","members":[],"created":1,"last_ts":2,"unread":0})";
  // A conversation id repeated in the map keeps the last entry, whereas a repeated key inside a
  // conversation is an error.
  auto map = ConversationInfo::map_from_str(R"({"x":)" + a + R"(,"x":)" + b + R"(,"w":)" + a + "}");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("x").title, "B");
  std::string out;
  ConversationInfo::serialize_map(*map, out);
  // `w` came last in the input but is written first, so output follows key order.
  EXPECT_LT(out.find(R"("w":)"), out.find(R"("x":)"));
  // Leniency does not reach a missing required key: one such entry fails the whole map.
  EXPECT_FALSE(ConversationInfo::map_from_str(R"({"x":{"id":"x"}})"));
  ConversationInfo::Map m;
  // Two conversations share stamp 5, so the order has to be b (9) first, then a before c by id.
  for (auto [id, ts] : {std::pair{"c", 5}, {"a", 5}, {"b", 9}}) {
    ConversationInfo c;
    c.id = id;
    c.last_ts = ts;
    m[id] = c;
  }
  const auto sorted = conversations_newest_first(m);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].id, "b");
  EXPECT_EQ(sorted[1].id, "a");
  EXPECT_EQ(sorted[2].id, "c");
  EXPECT_EQ(json_of(conversation_list_json(sorted)).size(), 3u);
}

TEST_F(Conversation, UnreadableMembersAreKeptForTheStateFile) {
  auto map = ConversationInfo::map_from_str(R"({"x":)" + conversation_with(R"("pins":["a",1])") + "}");
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->at("x").pins.empty());
  // Written on its own, the conversation shows the emptied list.
  EXPECT_NE(jsonrec::to_string(map->at("x")).find(R"("pins":[])"), std::string::npos);
  std::string out;
  ConversationInfo::serialize_map(*map, out);
  // The map writer puts the original unreadable value back, so rewriting the state does not
  // destroy it.
  EXPECT_NE(out.find(R"("pins":["a",1])"), std::string::npos) << out;
}

TEST_F(Conversation, KindOnItsOwn) {
  std::string out;
  jsonrec::Writer w(out);
  w.begin_array();
  conv_kind::serialize(ConvKind::channel, w);
  // An absent kind still takes its place in the array, as null.
  conv_kind::serialize_entry(std::nullopt, w);
  conv_kind::serialize_entry(ConvKind::team, w);
  w.end_array();
  EXPECT_EQ(out, R"(["channel",null,"team"])");
  EXPECT_EQ(*conv_kind::deserialize(json_of(R"({"group":null})")), ConvKind::group);
  // Read on its own, an unknown kind is an error; inside a conversation it would become direct.
  EXPECT_EQ(error_of(conv_kind::deserialize(json_of(R"("Group")"))),
            "unknown variant `Group`, expected one of `direct`, `group`, `channel`, `team`");
  EXPECT_FALSE(conv_kind::deserialize(json_of("1")));
}

TEST_F(Conversation, NormalizeStored) {
  ConversationInfo c = read(kConversation);
  std::string topic;
  // Each round adds one character of three bytes, 900 bytes in all. The result of 250 counts
  // characters, so the cut never splits one.
  for (int i = 0; i < 300; ++i) topic += "\xE2\x82\xAC";
  c.topic = topic;
  for (int i = 0; i < 150; ++i) c.pins.push_back("p" + std::to_string(i));
  // Of these four the 64-character pin alone survives; 65 characters, a space and an empty pin are
  // refused. They sit in front to show the order of steps: capping at 100 before removing them
  // would leave just 97 pins.
  c.pins.insert(c.pins.begin(), {"has space", std::string(65, 'a'), std::string(64, 'a'), ""});
  // Three members turn the direct conversation into a group; the two-member one at the end stays
  // direct.
  c.members = {"a@h", "b@h", "c@h"};
  // Capital hex digits do not make a valid team id here, so the team is dropped.
  c.team = "00112233445566778899AABBCCDDEEFF";
  c.prefs.section = "  Work  ";
  // A mute time of 0 is cleared to unset.
  c.prefs.mute_until = MuteUntil{0};
  const std::string good = "ffeeddccbbaa99887766554433221100";
  c.team_dir[good] = records::DirEntry{good, "general", "", true, false, false, 3, 5000};
  // Dropped because its key differs from the id inside the entry.
  c.team_dir["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"] =
      records::DirEntry{good, "other key", "", true, false, false, 3, 1};
  // Key and id agree here, but the entry is not public, so it is dropped.
  c.team_dir["bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"] =
      records::DirEntry{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "private", "", false, false, false, 3, 1};
  c.normalize_stored();
  EXPECT_EQ(text::scalar_count(c.topic), 250u);
  ASSERT_EQ(c.pins.size(), 100u);
  EXPECT_EQ(c.pins[0], std::string(64, 'a'));
  EXPECT_EQ(c.pins[1], "p0");
  EXPECT_FALSE(c.team);
  EXPECT_EQ(c.kind, ConvKind::group);
  EXPECT_EQ(c.prefs.section, std::optional<std::string>("Work"));
  EXPECT_FALSE(c.prefs.mute_until);
  ASSERT_EQ(c.team_dir.size(), 1u);
  EXPECT_EQ(c.team_dir.at(good).ts, 5000u);  // stamps stay as stored
  ConversationInfo two = read(kConversation);
  two.normalize_stored();
  EXPECT_EQ(two.kind, ConvKind::direct);
}

TEST(ConvPrefs, Reading) {
  EXPECT_EQ(jsonrec::to_string(ConvPrefs{}), kDefaultPrefs);
  auto read = [](std::string_view text) { return ConvPrefs::from_value(json_of(text)); };
  EXPECT_EQ(read(R"({"notify":{"mentions":null}})")->notify, NotifyLevel::mentions);
  // The two-key object fails although both words are valid levels.
  for (const char* n : {R"("Mentions")", R"("loud")", R"({"all":null,"none":null})", "1"})
    EXPECT_FALSE(read(std::string(R"({"notify":)") + n + "}")->notify) << n;
  // This equals 2^64, one above the largest 64-bit value, so it is clamped and not rejected.
  EXPECT_EQ(read(R"({"mute_until":1.8446744073709552e19})")->mute_until, MuteUntil{UINT64_MAX});
  EXPECT_EQ(read(R"({"mute_until":18446744073709552000})")->mute_until, MuteUntil{UINT64_MAX});
  // Fractions are cut off, not rounded, while negative numbers and strings leave the mute unset.
  EXPECT_EQ(read(R"({"mute_until":12.9})")->mute_until, MuteUntil{12});
  EXPECT_FALSE(read(R"({"mute_until":-3})")->mute_until);
  EXPECT_FALSE(read(R"({"mute_until":"5"})")->mute_until);
  EXPECT_EQ(read(R"({"updated":1700000000000})")->updated, 1700000000000u);
  // `updated` takes no exponent form, even for a whole number, unlike `mute_until` above.
  EXPECT_EQ(read(R"({"updated":1.7e12})")->updated, 0u);
  // One unknown word empties the whole map, including the valid entry for `a`.
  EXPECT_TRUE(read(R"({"people":{"a":"always","b":"sometimes"}})")->people.empty());
  EXPECT_EQ(read(R"({"people":{"a":"always","b":"never"}})")->people.size(), 2u);
  EXPECT_FALSE(read(R"({"hidden":"true","starred":1})")->hidden);
  EXPECT_TRUE(read(R"([true,true])")->hidden);
  // Eight values are one more than the seven keys.
  EXPECT_FALSE(read(R"([1,2,3,4,5,6,7,8])"));
  EXPECT_FALSE(read("5"));
  ConvPrefs p;
  p.mute_until = MuteUntil{UINT64_MAX};
  EXPECT_NE(jsonrec::to_string(p).find(R"("mute_until":18446744073709551615)"), std::string::npos);
  // Adding 10000 keeps the keys at five digits, so text order equals number order. They run from
  // u10000 to u12000, and the cap of 2000 removes the last.
  for (int i = 0; i < 2001; ++i) p.people["u" + std::to_string(10000 + i)] = PersonNotify::always;
  // One character over the limit of 40, so the section is dropped instead of shortened.
  p.section = std::string(41, 's');
  const ConvPrefs n = p.normalize();
  EXPECT_EQ(n.people.size(), 2000u);
  EXPECT_EQ(n.people.rbegin()->first, "u11999");
  EXPECT_FALSE(n.section);
  // Surrounding whitespace is trimmed before the length is judged, so 40 characters still fit.
  p.section = " \t" + std::string(40, 's') + "\n";
  EXPECT_EQ(p.normalize().section, std::optional<std::string>(std::string(40, 's')));
  // U+0090 is a control character, and one inside the name discards the whole section.
  p.section = "a\u0090b";
  EXPECT_FALSE(p.normalize().section);
}

}  // namespace
}  // namespace zolt_client
