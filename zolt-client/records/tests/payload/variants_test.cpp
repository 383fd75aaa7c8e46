// Special readings of the other variants, and the receivers' checks the variants carry.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zolt_proto/encoding.hpp>

#include "helpers.hpp"

namespace {

using namespace payload_test;
using zolt_client::Payload;

// Reads text and hands back the alternative T. A failed read is recorded as a test failure, but
// the helper still returns T{}, because gtest's fatal assertions only work in functions returning
// void.
template <class T>
T read_as(const std::string& text) {
  auto p = read_text(text);
  // The streamed part runs only when the check fails, so error() is not called on a successful
  // read.
  EXPECT_TRUE(p) << text << ": " << p.error().text();
  // A text that reads as another variant gives T{} without recording a failure here, so the
  // caller's own comparison has to notice it.
  if (!p || !std::holds_alternative<T>(p->value)) return T{};
  return std::get<T>(p->value);
}

// Replaces one member of a complete meta text at a time and compares the result with the full
// reading, so a bad value must cost its own field and nothing else.
TEST(PayloadMeta, TolerantKeysReadAsAbsentAndKeepTheRest) {
  // The order matters: the written form expected below lists the members in this same order, after
  // t and v.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"title", "\"T\""}, {"kind", "\"channel\""}, {"topic", "\"x\""}, {"archived", "true"},
      {"ts", "5"},        {"set", "[\"title\"]"},  {"team", "\"w\""},  {"public", "false"}};
  // Swaps in value for the one member named key. A key that matches no member, such as the empty
  // one used for the baseline, leaves the text complete.
  auto text = [&](const std::string& key, const std::string& value) {
    std::string s = R"({"t":"meta","v":1)";
    for (const auto& [k, v] : members) s += ",\"" + k + "\":" + (k == key ? value : v);
    return s + "}";
  };
  const auto full = read_as<Payload::Meta>(text("", ""));
  EXPECT_EQ(full.kind, zolt_client::ConvKind::channel);
  EXPECT_EQ(written(Payload{full}),
            R"({"t":"meta","v":1,"title":"T","kind":"channel","topic":"x","archived":true,)"
            R"("ts":5,"set":["title"],"team":"w","public":false})");
  // Title is left out on purpose, since a bad title fails the whole read, as the end of this test
  // shows.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"kind", "\"weird\""}, {"kind", "null"},        {"kind", "{\"team\":1}"},
      {"topic", "5"},        {"archived", "\"yes\""}, {"ts", "-5"},
      {"ts", "1.5"},         {"ts", "\"5\""},         {"set", "\"title\""},
      {"set", "[\"a\",1]"},  {"team", "null"},        {"public", "\"yes\""}};
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key + "=" + value);
    auto m = read_as<Payload::Meta>(text(key, value));
    // Starting from the full reading and clearing one field means the comparison also covers the
    // seven members that were not touched. A list with one bad element, [“a”,1], must come back
    // empty and not as the single good entry.
    Payload::Meta expected = full;
    if (key == "kind") expected.kind.reset();
    if (key == "topic") expected.topic.reset();
    if (key == "archived") expected.archived.reset();
    if (key == "ts") expected.ts.reset();
    if (key == "set") expected.set.clear();
    if (key == "team") expected.team.reset();
    if (key == "public") expected.public_.reset();
    EXPECT_EQ(m, expected);
  }
  // A kind may also be an object with the variant name as its key and null as its value. The same
  // object with 1 instead of null is among the bad values above.
  EXPECT_EQ(read_as<Payload::Meta>(text("kind", "{\"team\":null}")).kind, zolt_client::ConvKind::team);
  // Title has no tolerance: a wrong type or an explicit null rejects the payload instead of
  // leaving the field absent.
  EXPECT_FALSE(read_text(R"({"t":"meta","v":1,"title":5})"));
  EXPECT_FALSE(read_text(R"({"t":"meta","v":1,"title":null})"));
}

TEST(PayloadMeta, ReceiverChecksOfTitleTopicAndTeam) {
  Payload::Meta m;
  // The input holds 79 letters, the controls U+0001 and U+0085, and two é. Without the controls 81
  // characters remain, so the cut at 80 keeps one é. Cutting before removing the controls would
  // lose both.
  m.title = std::string(79, 'a') + "\x01\xc2\x85" + "\xc3\xa9\xc3\xa9";  // controls removed, then 80 kept
  EXPECT_EQ(m.clean_title(), std::string(79, 'a') + "\xc3\xa9");
  m.title = std::string(80, 'b');
  EXPECT_EQ(m.clean_title(), std::string(80, 'b'));
  // The last entry is U+2003, a white space character outside ASCII. Blank titles, and titles
  // holding nothing but controls, give no title at all instead of an empty string.
  for (const char* blank : {"", " \t", "\x01\x02", "\xe2\x80\x83"}) {
    m.title = blank;
    EXPECT_EQ(m.clean_title(), std::nullopt) << blank;
  }
  // A topic is judged, not repaired: 250 characters pass, 251 fail, and a line break fails instead
  // of being removed as in a title. The empty topic is usable.
  m.topic = std::string(250, 'x');
  EXPECT_TRUE(m.topic_usable());
  m.topic = std::string(251, 'x');
  EXPECT_FALSE(m.topic_usable());
  m.topic = "line\nbreak";
  EXPECT_FALSE(m.topic_usable());
  m.topic = "";
  EXPECT_TRUE(m.topic_usable());
  // A team is either empty or exactly 32 lower-case hex digits. The cases miss by one digit on
  // both sides, by upper case, and by a single g at the end.
  for (const auto& [team, ok] :
       std::vector<std::pair<std::string, bool>>{{"", true},
                                                 {std::string(32, 'a'), true},
                                                 {std::string(31, 'a'), false},
                                                 {std::string(33, 'a'), false},
                                                 {std::string(32, 'A'), false},
                                                 {std::string(31, 'a') + "g", false}}) {
    m.team = team;
    EXPECT_EQ(m.team_usable(), ok) << team;
  }
  // With an empty set list, sets() answers true for title and archived but false for team and
  // public. Once the list has entries, title counts only if it is named.
  m.set.clear();
  EXPECT_TRUE(m.sets("title") && m.sets("archived") && !m.sets("team") && !m.sets("public"));
  m.set = {"team"};
  EXPECT_TRUE(m.sets("team") && !m.sets("title"));
}

TEST(PayloadVariants, ListsOfValuesAndTolerantTextLists) {
  // Channels may hold any JSON value, so all four elements stay, null included. The text lists are
  // all or nothing: the 5 in added empties that list, while removed keeps its entry.
  auto dir = read_as<Payload::TeamDir>(R"({"t":"team_dir","v":1,"ts":1,"channels":[7,"x",{"id":1},null],)"
                                       R"("added":["a@h",5],"removed":["b@h"]})");
  EXPECT_EQ(dir.channels.size(), 4u);
  EXPECT_EQ(dir.channels[0], 7);
  EXPECT_TRUE(dir.added.empty());
  EXPECT_EQ(dir.removed, std::vector<std::string>{"b@h"});
  // An added member that is no list at all, even a plain string, reads as empty and does not fail
  // the payload.
  for (const char* added : {"5", "null", "\"a@h\""})
    EXPECT_TRUE(read_as<Payload::TeamDir>(
                    std::string(R"({"t":"team_dir","v":1,"ts":1,"channels":[],"added":)") + added + "}")
                    .added.empty());
  // When writing, an empty removed list is left out, whereas an empty channels list is still
  // written.
  dir.added = {"c@h"};
  dir.removed.clear();
  dir.channels.clear();
  EXPECT_EQ(written(Payload{dir}), R"({"t":"team_dir","v":1,"ts":1,"channels":[],"added":["c@h"]})");
  // Tolerance ends at the container: channels accepts odd elements but must itself be an array.
  EXPECT_FALSE(read_text(R"({"t":"team_dir","v":1,"ts":1,"channels":{}})"));
  EXPECT_FALSE(read_text(R"({"t":"team_dir","v":1,"ts":1,"channels":null})"));

  auto marks = read_as<Payload::Bookmarks>(R"({"t":"bookmarks","v":1,"items":[1,"x"]})");
  EXPECT_EQ(marks.items.size(), 2u);
  EXPECT_FALSE(read_text(R"({"t":"bookmarks","v":1,"items":{}})"));

  // Receipt ids have no tolerance, unlike added and removed above: one number among them, or null
  // in place of the list, rejects the payload.
  EXPECT_FALSE(read_text(R"({"t":"receipt","v":1,"kind":"d","ids":["a",1],"ts":1})"));
  EXPECT_FALSE(read_text(R"({"t":"receipt","v":1,"kind":"d","ids":null,"ts":1})"));
}

TEST(PayloadVariants, FlagsAndTextsAreStrictWhereTheyHaveNoTolerance) {
  // Most cases give a member the wrong type or null. The last two lack something instead: call_rec
  // has nothing besides call and ts, and own_sync has no data.
  for (const char* bad :
       {R"({"t":"pin","v":1,"id":"m","on":"true","ts":1})", R"({"t":"team_log","v":1,"recs":[],"want":1})",
        R"({"t":"team_log","v":1,"recs":[],"want":"yes"})", R"({"t":"team_log","v":1,"recs":[],"want":null})",
        R"({"t":"team_ask","v":1,"team":"w","note":null,"ts":1})",
        R"({"t":"team_ask_reply","v":1,"team":"w","name":null,"approved":true,"ts":1})",
        R"({"t":"settings","v":1,"ttl":"5","ts":1})", R"({"t":"reaction","v":1,"id":"m","emoji":5,"ts":1})",
        R"({"t":"call_rec","v":1,"call":"c","ts":1})", R"({"t":"own_sync","v":1,"what":"read","ts":1})"})
    EXPECT_FALSE(read_text(bad)) << bad;
  EXPECT_TRUE(read_as<Payload::TeamLog>(R"({"t":"team_log","v":1,"recs":[],"want":true})").want);
  // Data is kept as a JSON value, so the comparison ignores the order in which the object's keys
  // were written.
  EXPECT_EQ(
      read_as<Payload::OwnSync>(R"({"t":"own_sync","v":1,"what":"nine","data":{"b":1,"a":[2]},"ts":1})").data,
      nlohmann::json::parse(R"({"a":[2],"b":1})"));
  EXPECT_EQ(read_as<Payload::TeamProfile>(R"({"t":"team_profile","v":1,"profile":17,"ts":1})").profile, 17);
}

TEST(PayloadVariants, PresenceStateIsTolerant) {
  using zolt_client::Presence;
  // Only a known name, or an object with that name as its single key and null as its value, is
  // accepted. Everything else, including other letter case, two keys or a missing state, falls
  // back to offline.
  const std::pair<const char*, Presence> cases[] = {
      {R"("state":"dnd",)", Presence::dnd},
      {R"("state":{"away":null},)", Presence::away},
      {"", Presence::offline},
      {R"("state":"busy",)", Presence::offline},
      {R"("state":"Away",)", Presence::offline},
      {R"("state":3,)", Presence::offline},
      {R"("state":null,)", Presence::offline},
      {R"("state":{"away":1},)", Presence::offline},
      {R"("state":{"away":null,"dnd":null},)", Presence::offline},
  };
  // Each state text brings its own trailing comma, so the empty case yields valid JSON without the
  // member.
  for (const auto& [state, expected] : cases) {
    auto p = read_as<Payload::Presence>(std::string(R"({"t":"presence","v":1,)") + state + R"("ts":5})");
    EXPECT_EQ(p.state, expected) << state;
  }
  EXPECT_EQ(written(Payload{Payload::Presence{.state = Presence::dnd, .ts = 5}}),
            R"({"t":"presence","v":1,"state":"dnd","ts":5})");
  // The tolerance covers state alone; a missing ts still fails the read.
  EXPECT_FALSE(read_text(R"({"t":"presence","v":1,"state":"dnd"})"));
}

TEST(PayloadVariants, TaskTreeListKeepsGoodTasksOfTheFirstThousand) {
  // An object where the task list belongs gives an empty list, and a number as host gives an empty
  // host; the payload itself still reads.
  auto tree = read_as<Payload::TaskTree>(R"({"t":"task_tree","v":1,"ts":1,"host":42,"tasks":{"id":"a"}})");
  EXPECT_EQ(tree.host, "");
  EXPECT_TRUE(tree.tasks.tasks.empty());
  // Puts the bad entries, which lack a title, before the good ones, so that they use up places
  // within the limit.
  auto list = [](int bad, int good) {
    std::string s = R"({"t":"task_tree","v":1,"ts":1,"host":"ci","tasks":[)";
    for (int i = 0; i < bad + good; ++i) {
      if (i) s += ",";
      s += i < bad ? R"({"id":"x"})" : R"({"id":"t)" + std::to_string(i) + R"(","title":"T"})";
    }
    return s + "]}";
  };
  // The limit counts entries before the bad ones are dropped. Of 10 bad and 1190 good entries the
  // first 1000 are looked at, and 990 good ones remain. Filtering first would have given 1000.
  EXPECT_EQ(read_as<Payload::TaskTree>(list(0, 1500)).tasks.tasks.size(), 1000u);
  EXPECT_EQ(read_as<Payload::TaskTree>(list(10, 1190)).tasks.tasks.size(), 990u);
  // An entry that repeats a key is dropped, as is one that is not an object, and the good task
  // after them survives.
  auto two = read_as<Payload::TaskTree>(
      R"({"t":"task_tree","v":1,"ts":1,"tasks":[{"id":"a","id":"b","title":"T"},7,{"id":"c","title":"C"}]})");
  ASSERT_EQ(two.tasks.tasks.size(), 1u);
  EXPECT_EQ(two.tasks.tasks[0].id, "c");
  // Members absent from the input are written out with their defaults, the host and the task's
  // status and times included.
  EXPECT_EQ(
      written(Payload{two}),
      R"({"t":"task_tree","v":1,"ts":1,"host":"","tasks":[{"id":"c","title":"C","status":"","created":0,"updated":0}]})");
}

TEST(PayloadChecks, ReactionReceiptSettingsAndEdits) {
  Payload::Reaction r{.id = "m"};
  EXPECT_TRUE(r.emoji_usable());
  std::string twelve;
  // Twelve copies of one four-byte character make 48 bytes, the longest emoji text accepted here.
  for (int i = 0; i < 12; ++i) twelve += "\xf0\x9f\x98\x80";
  // U+00A0 is usable alone, so the third case fails only through its length of thirteen
  // characters. U+009F and U+00A0 mark the lower boundary from both sides, and ASCII letters lie
  // below it.
  for (const auto& [emoji, ok] : std::vector<std::pair<std::string, bool>>{{"\xf0\x9f\x91\x8d", true},
                                                                           {twelve, true},
                                                                           {twelve + "\xc2\xa0", false},
                                                                           {"", false},
                                                                           {"a", false},
                                                                           {"\xc2\x9f", false},
                                                                           {"\xc2\xa0", true}}) {
    r.emoji = emoji;
    EXPECT_EQ(r.emoji_usable(), ok) << emoji;
  }

  // 400 ids are the most a receipt may carry. Repeated ids do not matter to this check, since all
  // of them are the same here.
  Payload::Receipt receipt{.kind = "r", .ids = std::vector<std::string>(400, "m")};
  EXPECT_TRUE(receipt.usable());
  receipt.ids.push_back("m");
  EXPECT_FALSE(receipt.usable());
  receipt.ids.clear();
  receipt.kind = "x";
  EXPECT_FALSE(receipt.usable());

  Payload::Settings s;
  // The timer is on from 1 to 31'536'000, both included. Zero counts as off, and a larger value
  // gives no timer instead of being cut to the maximum.
  for (const auto& [ttl, on] : std::vector<std::pair<std::optional<std::uint64_t>, bool>>{
           {std::nullopt, false}, {0, false}, {1, true}, {31'536'000, true}, {31'536'001, false}}) {
    s.ttl = ttl;
    EXPECT_EQ(s.timer().has_value(), on);
  }

  // The edit body may be 16'384 characters long, and one more is refused. White space alone is
  // refused at any length.
  Payload::MsgEdit e{.id = "m", .body = std::string(16'384, 'x')};
  EXPECT_TRUE(e.body_usable());
  e.body += "x";
  EXPECT_FALSE(e.body_usable());
  e.body = " \n\t";
  EXPECT_FALSE(e.body_usable());

  // A message reference has 1 to 64 characters; letters, digits, hyphen and underscore pass, a dot
  // does not.
  EXPECT_TRUE(zolt_client::is_message_ref(std::string(64, 'A')));
  EXPECT_FALSE(zolt_client::is_message_ref(std::string(65, 'A')));
  EXPECT_FALSE(zolt_client::is_message_ref(""));
  EXPECT_FALSE(zolt_client::is_message_ref("a.b"));
  EXPECT_TRUE(zolt_client::is_message_ref("a-b_C9"));
  // The second argument is the exact length wanted, so 15 valid digits fail against 16.
  EXPECT_TRUE(zolt_proto::is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(zolt_proto::is_lower_hex("0123456789ABCDEF", 16));
  EXPECT_FALSE(zolt_proto::is_lower_hex("0123456789abcde", 16));
}

TEST(PayloadChecks, RecoveryKeyAndAvatar) {
  // A key comes back only when the text is base64 for exactly 32 bytes; a shorter key and
  // undecodable text both give none.
  EXPECT_TRUE(Payload::Recovery{.pk = zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 7))}.key());
  EXPECT_FALSE(Payload::Recovery{.pk = zolt_proto::b64_encode(std::vector<std::uint8_t>(31, 7))}.key());
  EXPECT_FALSE(Payload::Recovery{.pk = "not base64"}.key());

  // Builds base64 of the eight-byte PNG signature followed by zeros. The size must be at least 8,
  // or the copy would run past the buffer. The result is no complete image, so the check can
  // depend on little more than signature and size.
  auto png = [](std::size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(std::begin(sig), std::end(sig), b.begin());
    return zolt_proto::b64_encode(b);
  };
  // A profile without an avatar passes; the rules apply only once a picture is given.
  EXPECT_TRUE(Payload::Profile{}.avatar_usable());
  // 49'152 bytes encode to 65'536 base64 characters and still pass; one byte more is refused.
  EXPECT_TRUE(Payload::Profile{.avatar = png(49'152)}.avatar_usable());
  EXPECT_FALSE(Payload::Profile{.avatar = png(49'153)}.avatar_usable());
  // This decodes well and is small enough, but does not begin with the PNG signature.
  EXPECT_FALSE(
      Payload::Profile{.avatar = zolt_proto::b64_encode(std::vector<std::uint8_t>(64, 1))}.avatar_usable());
  EXPECT_FALSE(Payload::Profile{.avatar = "%%%"}.avatar_usable());
}

}  // namespace
