/*
 * Covers two records kept per team: people, with their profiles and presence, and requests to
 * join. Both forgive at the level of their own fields, so a bad entry deep inside empties the
 * field that holds it and leaves the others alone. They differ on a wrong outer shape: the people
 * state falls back to its defaults, while the ask store reports a failure. The entries themselves
 * are mostly strict, except for a member profile, which forgives field by field.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/team/asks.hpp"
#include "zolt_client/records/team/people.hpp"

namespace zc = zolt_client;
using team_test::value;

namespace {
void no_warnings(std::string_view) {}
// Installs the silent sink before each test and clears it afterwards, so that no later test
// inherits it.
struct PeopleTest : ::testing::Test {
  void SetUp() override { zc::kept::set_warning_sink(no_warnings); }
  void TearDown() override { zc::kept::set_warning_sink(nullptr); }
};
using AskTest = PeopleTest;

// read_or_default hands back a state and not a result, so a text it cannot read has to be
// recognised by its default values.
zc::PeopleState people(std::string_view text) {
  return zc::PeopleState::read_or_default(value(text));
}
// Works on a copy with unread cleared, so that what a failed read leaves there does not count as a
// difference from a fresh state.
bool is_default(const zc::PeopleState& p) {
  zc::PeopleState stripped = p;
  stripped.unread.clear();
  return stripped == zc::PeopleState{};
}
}  // namespace

TEST_F(PeopleTest, DefaultsAndWholeRecord) {
  EXPECT_EQ(jsonrec::to_string(zc::PeopleState{}),
            R"({"profiles":{},"presence":{},"my_presence":"offline","share_presence":true,"presence_sent":0,)"
            R"("profile_sent_roster":{}})");
  // The array has seven elements for six fields, and it is dropped as a whole: even its valid
  // "away" does not reach my_presence.
  for (const char* text : {"{}", "[]", R"("x")", "5", "null", "[{},{},\"away\",true,0,{},1]", R"({"x":1})"})
    EXPECT_TRUE(is_default(people(text))) << text;
  // An array may also be too short. Its elements fill the fields in written order, here profiles,
  // presence and my_presence, and the rest keep their defaults.
  auto three = people(R"([{},{"t":{"a":{"v":"away","ts":3}}},"dnd"])");
  EXPECT_EQ(three.my_presence, zc::Presence::dnd);
  EXPECT_EQ(three.presence.at("t").at("a"), (zc::Stamped<zc::Presence>{zc::Presence::away, 3}));
  EXPECT_TRUE(three.share_presence);
}

TEST_F(PeopleTest, ForgivingFields) {
  // The default is true, so an unreadable value such as "no" or 0 leaves sharing on. It takes a
  // real JSON false to turn it off.
  EXPECT_TRUE(people(R"({"share_presence":"no"})").share_presence);
  EXPECT_TRUE(people(R"({"share_presence":0})").share_presence);
  EXPECT_FALSE(people(R"({"share_presence":false})").share_presence);
  // Names must match exactly, so "Away" is as unknown as "busy", and both fall back to offline.
  EXPECT_EQ(people(R"({"my_presence":"Away"})").my_presence, zc::Presence::offline);
  EXPECT_EQ(people(R"({"my_presence":"busy"})").my_presence, zc::Presence::offline);
  // A single-key object with null is another accepted way to write a name.
  EXPECT_EQ(people(R"({"my_presence":{"away":null}})").my_presence, zc::Presence::away);
  EXPECT_EQ(people(R"({"presence_sent":-5})").presence_sent, 0u);
  EXPECT_EQ(people(R"({"presence_sent":1.5})").presence_sent, 0u);
  // The largest 64-bit value must survive exactly, which it would not if numbers passed through a
  // double.
  EXPECT_EQ(people(R"({"presence_sent":18446744073709551615})").presence_sent, 18446744073709551615u);
  auto p = people(R"({"presence":{"t":{"a":{"v":"away","ts":1},"b":{"v":"busy","ts":1}}},)"
                  R"("profiles":{"t":{"a":{"v":{"title":"x"},"ts":2}}},"profile_sent_roster":{"t":"d"}})");
  // The unknown "busy" of b empties the whole presence field, a's valid entry included. profiles
  // and profile_sent_roster come from the same text and are kept.
  EXPECT_TRUE(p.presence.empty());
  EXPECT_EQ(p.profiles.at("t").at("a").v.title, "x");
  EXPECT_EQ(p.profile_sent_roster.at("t"), "d");
  // The entry has no ts, and an empty profile in v does not make up for that.
  EXPECT_TRUE(people(R"({"profiles":{"t":{"a":{"v":{}}}}})").profiles.empty());
  EXPECT_TRUE(people(R"({"profile_sent_roster":{"t":5}})").profile_sent_roster.empty());
}

TEST_F(PeopleTest, Stamped) {
  // Stamped requires both fields and reports what is wrong. That strictness is why one bad entry
  // empties the whole field around it in the people state.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"ts":1})", "missing field `v`"},
      {R"({"v":"away"})", "missing field `ts`"},
      {R"(["away"])", "invalid length 1, expected struct Stamped with 2 elements"},
      {R"(["away",1,2])", "fewer elements in array"},
      {R"("away")", "expected struct Stamped"},
      {R"({"v":"away","ts":-1})", "invalid value"},
  };
  for (auto [t, want] : errors) {
    const std::string got = team_test::value_error<zc::Stamped<zc::Presence>>(t);
    EXPECT_NE(got.find(want), std::string::npos) << t << ": " << got;
  }
  // Key order does not matter, and an unknown key is skipped.
  EXPECT_EQ(zc::Stamped<zc::Presence>::from_value(value(R"({"ts":4,"x":1,"v":"dnd"})")).value(),
            (zc::Stamped<zc::Presence>{zc::Presence::dnd, 4}));
  EXPECT_EQ(jsonrec::to_string(zc::Stamped<zc::Presence>{zc::Presence::active, 9}),
            R"({"v":"active","ts":9})");
}

TEST_F(PeopleTest, MemberProfile) {
  EXPECT_EQ(
      jsonrec::to_string(zc::MemberProfile{}),
      R"({"display_name":"","title":"","pronouns":"","time_zone":"","status_emoji":"","status_text":"",)"
      R"("status_until":null})");
  // The title is a number, so that field alone falls back to empty; display_name next to it is
  // kept and the unknown theme is skipped.
  auto p = zc::MemberProfile::from_value(value(R"({"title":5,"display_name":"Ann","theme":1})")).value();
  EXPECT_EQ(p, (zc::MemberProfile{"Ann"}));
  // None of these is an unsigned whole number, so status_until stays unset while the profile
  // itself still reads. The string "5" is not converted.
  for (const char* until : {"null", R"("5")", "-1", "1.5"})
    EXPECT_FALSE(zc::MemberProfile::from_value(value(std::string(R"({"status_until":)") + until + "}"))
                     .value()
                     .status_until)
        << until;
  EXPECT_EQ(zc::MemberProfile::from_value(value(R"({"status_until":7})")).value().status_until, 7u);
  // A short array fills the fields from the front. The next line has eight elements for seven
  // fields and is refused.
  EXPECT_EQ(zc::MemberProfile::from_value(value(R"(["a","b"])")).value(), (zc::MemberProfile{"a", "b"}));
  EXPECT_FALSE(zc::MemberProfile::from_value(value(R"(["","","","","","",null,1])")));
  EXPECT_FALSE(zc::MemberProfile::from_value(value(R"("Ann")")));
  // Every field has its own value, so a mix-up of two fields in just one direction would show.
  const zc::MemberProfile full{"Ann", "CTO", "she", "Europe/Paris", ":)", "away", 99};
  EXPECT_EQ(zc::MemberProfile::from_value(full.to_value()).value(), full);
}

TEST_F(PeopleTest, WrittenInByteOrderAndStable) {
  zc::PeopleState p;
  p.profiles["tb"]["b@h"] = {{"B"}, 2};
  p.profiles["ta"]["a@h"] = {{"A"}, 1};
  // Differs from the entry above only in letter case, which makes it a separate key and not an
  // update.
  p.profiles["ta"]["A@h"] = {{"Z"}, 1};
  p.presence["ta"]["a@h"] = {zc::Presence::away, 5};
  p.my_presence = zc::Presence::active;
  p.share_presence = false;
  p.presence_sent = 77;
  p.profile_sent_roster["ta"] = "d";
  team_test::expect_stable(p);
  const std::string text = jsonrec::to_string(p);
  // The teams were added as tb, then ta. tb occurs only in profiles, the first field written, so
  // the order is compared there.
  EXPECT_LT(text.find("\"ta\""), text.find("\"tb\""));
  // Keys are sorted by byte value: A is 65 and a is 97, so "A@h" comes first. An order that
  // ignores case would not guarantee this.
  EXPECT_LT(text.find("\"A@h\""), text.find("\"a@h\""));
  EXPECT_EQ(people(text), p);
}

TEST_F(AskTest, Store) {
  EXPECT_EQ(jsonrec::to_string(zc::AskStore{}), R"({"pending":{},"relays":{},"mine":[]})");
  const std::string req = R"({"account":"a@h","note":"hi","via":"m@h","ts":5})";
  // Lacks via, which a join request must have.
  const std::string bad = R"({"account":"b@h","note":"hi","ts":5})";
  // A request of one's own in array form: five elements, ending with the state and the time.
  const std::string mine = R"(["t","","c","pending",3])";
  auto s = zc::AskStore::from_value(value(R"({"pending":{"t1":{"a@h":)" + req + R"(},"t2":{"b@h":)" + bad +
                                          R"(}},"relays":{"t1":{"a@h":"c1"}},"mine":[)" + mine + "]}"));
  ASSERT_TRUE(s);
  // The bad request under t2 takes the valid one under t1 with it, because pending is kept or
  // emptied as a whole. relays and mine are not affected.
  EXPECT_TRUE(s->pending.empty());
  EXPECT_EQ(s->relays.at("t1").at("a@h"), "c1");
  ASSERT_EQ(s->mine.size(), 1u);
  EXPECT_EQ(s->mine[0], (zc::MyJoinRequest{"t", "", "c", zc::JoinState::pending, 3}));
  // The entry in mine stops before its time, so the list is emptied. relays still keeps t, even
  // with nothing under it.
  auto short_mine =
      zc::AskStore::from_value(value(R"({"mine":[["t","","c","pending"]],"relays":{"t":{}},"x":1})"));
  ASSERT_TRUE(short_mine);
  EXPECT_TRUE(short_mine->mine.empty());
  EXPECT_EQ(short_mine->relays.size(), 1u);
  EXPECT_TRUE(zc::AskStore::from_value(value(R"({"pending":[]})")).value().pending.empty());
  // One element is enough for the array form and lands in pending. The last line of this test has
  // four elements for three fields and fails.
  EXPECT_TRUE(zc::AskStore::from_value(value(R"([{"t":{"a@h":)" + req + "}}]")).value().pending.size() == 1);
  EXPECT_FALSE(zc::AskStore::from_value(value(R"("x")")));
  EXPECT_FALSE(zc::AskStore::from_value(value("[{},{},[],1]")));
}

TEST_F(AskTest, Requests) {
  // An empty second string means the text must read. Each of the four fields is required, so the
  // array has to have exactly four elements. A time of 5.0 is the wrong type although its value is
  // whole, and -1 is the right type but out of range.
  const std::pair<const char*, const char*> join[] = {
      {R"(["a","n","v",1])", ""},
      {R"(["a","n","v",1,2])", "fewer elements in array"},
      {R"(["a","n","v"])", "invalid length 3, expected struct JoinRequest with 4 elements"},
      {R"({"account":"a","note":"n","ts":1})", "missing field `via`"},
      {R"({"account":"a","note":"n","via":"v","ts":5.0})", "invalid type"},
      {R"({"account":"a","note":"n","via":"v","ts":-1})", "invalid value"},
      {R"({"account":"a","note":"n","via":"v","ts":18446744073709551615})", ""},
      {"5", "expected struct JoinRequest"},
  };
  for (auto [t, want] : join) {
    const std::string got = team_test::value_error<zc::JoinRequest>(t);
    if (*want == 0)
      EXPECT_EQ(got, "") << t;
    else
      EXPECT_NE(got.find(want), std::string::npos) << t << ": " << got;
  }
  // State names are exact as well: "Pending" and "declined" are unknown, while {"denied":null}
  // reads as a known name. Read directly, such an entry gives an error; within the store it would
  // empty the list.
  const std::pair<const char*, const char*> mine[] = {
      {R"(["t","n","c","approved",1])", ""},
      {R"(["t","n","c",{"denied":null},1])", ""},
      {R"(["t","n","c","approved"])", "invalid length 4, expected struct MyJoinRequest with 5 elements"},
      {R"(["t","n","c","Pending",1])", "unknown variant `Pending`"},
      {R"(["t","n","c","declined",1])", "unknown variant `declined`"},
      {R"(["t","n","c","pending",1.5])", "invalid type"},
      {"[]", "struct MyJoinRequest with 5 elements"},
  };
  for (auto [t, want] : mine) {
    const std::string got = team_test::value_error<zc::MyJoinRequest>(t);
    if (*want == 0)
      EXPECT_EQ(got, "") << t;
    else
      EXPECT_NE(got.find(want), std::string::npos) << t << ": " << got;
  }
}

TEST_F(AskTest, AnswersAndOrder) {
  zc::AskStore s;
  // Teams and accounts are added in reverse order, so the checks below show sorting and not the
  // order of insertion.
  s.pending["t2"]["b@h"] = {"b@h", "", "m", 2};
  s.pending["t1"]["z@h"] = {"z@h", "n", "m", 1};
  s.pending["t1"]["a@h"] = {"a@h", "", "m", 3};
  s.relays["t1"]["a@h"] = "c";
  s.mine.push_back({"t9", "Acme", "c", zc::JoinState::approved, 4});
  team_test::expect_stable(s);
  const std::string text = jsonrec::to_string(s);
  EXPECT_LT(text.find("\"t1\""), text.find("\"t2\""));
  // The list follows the account, not the time: a@h with ts 3 stands before z@h with ts 1. The
  // account keys are dropped, since each request carries its account itself.
  EXPECT_EQ(
      s.asks_json("t1"),
      R"([{"account":"a@h","note":"","via":"m","ts":3},{"account":"z@h","note":"n","via":"m","ts":1}])");
  // A team without requests gives an empty list, so a caller can parse the answer either way.
  EXPECT_EQ(s.asks_json("none"), "[]");
  EXPECT_EQ(s.my_asks_json(), R"([{"team":"t9","name":"Acme","via":"c","state":"approved","ts":4}])");
}
