/*
 * Checks how the store of team logs is written and read, and how far damage in its JSON spreads.
 * The store forgives: a field that cannot be read becomes empty while its neighbours survive, and
 * its original text is kept for the next stored write. The records inside it are strict and report
 * an error, which is what makes the field around them count as unreadable. The last test covers
 * the size cap on audit lists.
 */
#include "zolt_client/records/team/log_store.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/base/kept.hpp"

namespace zc = zolt_client;
using team_test::value;
using team_test::value_error;

namespace {
// Swallows the warnings, since the tests below feed in unreadable fields as a matter of course.
void quiet(std::string_view) {}

// The sink does not belong to the fixture object, so TearDown has to reset it; otherwise quiet
// would stay installed for whatever test runs next.
struct QuietWarnings : ::testing::Test {
  void SetUp() override { zc::kept::set_warning_sink(quiet); }
  void TearDown() override { zc::kept::set_warning_sink(nullptr); }
};
using LogStoreTest = QuietWarnings;

// Written form of a default LogState. It is also spliced into larger texts as a state that is
// known to read, so it must name all seven fields.
const char* kEmptyState =
    R"({"name":"","topic":"","roles":{},"settings":{"invite":"everyone","create_public":"everyone",)"
    R"("create_private":"everyone","default_ttl":null,"default_channels":[],"icon":null},"bans":[],"channels":{},"groups":{}})";
}  // namespace

TEST_F(LogStoreTest, EmptyForms) {
  EXPECT_EQ(jsonrec::to_string(zc::LogStore{}),
            R"({"logs":{},"recover":{},"left":{},"strikes":{},"audit":{},"log_sent_roster":{},"wanted":{}})");
  EXPECT_EQ(jsonrec::to_string(zc::LogState{}), kEmptyState);
  for (const char* text : {"{}", "[]"})
    EXPECT_EQ(zc::LogStore::from_value(value(text)).value(), zc::LogStore{});
  auto log = zc::TeamLog::from_value(value("{}"));
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, zc::TeamLog{});
  EXPECT_EQ(log->head(), "");
  // The last text is an array of eight elements, one more than the store has fields. A wrong shape
  // fails the read as a whole instead of giving an empty store.
  for (const char* text : {"null", "5", R"("x")", "[{},{},{},{},{},{},{},{}]"})
    EXPECT_FALSE(zc::LogStore::from_value(value(text))) << text;
}

TEST_F(LogStoreTest, ForgivingFieldsEmptyOnlyThemselves) {
  const std::string good_log = std::string(R"({"recs":{},"chain":["r1"],"state":)") + kEmptyState + "}";
  // The state here has no bans, a field LogState requires, so this one log cannot be read.
  const std::string bad_log =
      R"({"state":{"name":"","topic":"","roles":{},"settings":{},"channels":{},"groups":{}}})";
  const std::string text = R"({"logs":{"t1":)" + good_log + R"(,"t2":)" + bad_log +
                           R"(},"strikes":{"c a":-1},"wanted":{"t1":7},"x":1})";
  auto s = zc::LogStore::from_value(value(text));
  ASSERT_TRUE(s);
  // Forgiveness works per field of the store, not per entry: the broken t2 empties logs as a
  // whole, the good t1 included. strikes is lost to its -1 in the same way, while wanted keeps its
  // entry.
  EXPECT_TRUE(s->logs.empty());
  EXPECT_TRUE(s->strikes.empty());
  EXPECT_EQ(s->wanted, (std::map<std::string, std::uint64_t>{{"t1", 7}}));
  // 4294967296 is 2^32, one more than a 32-bit count can hold, so strikes reads as empty. left is
  // a set per key, so b, a, b becomes a, b.
  auto big = zc::LogStore::from_value(value(R"({"strikes":{"c a":4294967296},"left":{"c":["b","a","b"]}})"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->strikes.empty());
  EXPECT_EQ(big->left.at("c"), (std::set<std::string>{"a", "b"}));
  // The text of an unreadable field survives the next save.
  {
    // strikes is empty in memory, yet the stored form puts its original text back. left was
    // readable and is therefore written from memory, sorted and without the duplicate.
    EXPECT_EQ(jsonrec::to_string(*big, jsonrec::Form::stored),
              R"({"logs":{},"recover":{},"left":{"c":["a","b"]},"strikes":{"c a":4294967296},"audit":{},)"
              R"("log_sent_roster":{},"wanted":{}})");
  }
  EXPECT_EQ(jsonrec::to_string(*big).find("4294967296"), std::string::npos) << "only storage writes restore";
}

TEST_F(LogStoreTest, StrictRecords) {
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing, and it lets
    // one table mix four record types.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;  // a part of the message; "" reads
  };
  auto rules = [](std::string_view t) { return value_error<zc::ChannelRules>(t); };
  auto audit = [](std::string_view t) { return value_error<zc::AuditEntry>(t); };
  auto recover = [](std::string_view t) { return value_error<zc::Recover>(t); };
  auto state = [](std::string_view t) { return value_error<zc::LogState>(t); };
  // A ChannelRules array of two elements is reported as length 4: the third and fourth have
  // defaults, so reading stops at the fifth, creator, which has none. AuditEntry and Recover may
  // likewise omit just their last element. In a state, settings may be empty but not a number, and
  // one unknown role fails the whole record.
  const Case cases[] = {
      {rules, R"({"public":true,"creator":"a","x":[1]})", ""},
      {rules, R"({"public":true})", "missing field `creator`"},
      {rules, R"({"creator":"a"})", "missing field `public`"},
      {rules, R"([true,false])", "invalid length 4, expected struct ChannelRules with 5 elements"},
      {rules, R"([true,false,"admins",["a","a"],"c"])", ""},
      {rules, R"([true,false,"admins",[],"c",1])", "fewer elements in array"},
      {rules, R"({"public":1,"creator":"a"})", "invalid type"},
      {rules, R"({"public":true,"creator":"a","posting":"Admins"})", "unknown variant"},
      {rules, R"("x")", "expected struct ChannelRules"},
      {audit, R"({"ts":1,"by":"a","action":"recovered","detail":"d"})", ""},
      {audit, R"([1,"a","recovered","d"])", ""},
      {audit, R"([1,"a","recovered"])", "struct AuditEntry with 5 elements"},
      {audit, R"({"by":"a","action":"x","detail":"d"})", "missing field `ts`"},
      {audit, R"({"ts":-1,"by":"a","action":"x","detail":"d"})", "invalid value"},
      {recover, R"({"re_add":["x"],"drop":[],"offender":"o","due":5})", ""},
      {recover, R"({"re_add":[],"drop":[],"offender":"o","due":5,"tries":256})", "invalid value"},
      {recover, R"({"re_add":[],"drop":[],"offender":"o","due":5,"tries":1.0})", "invalid type"},
      {recover, R"([[],[],"o"])", "struct Recover with 5 elements"},
      {recover, R"({"re_add":[],"drop":[1],"offender":"o","due":5})", "invalid type"},
      {state, kEmptyState, ""},
      {state, R"(["","",{},{}])", "struct LogState with 7 elements"},
      {state,
       R"({"name":"","topic":"","roles":{"a":"member"},"settings":[],"bans":[],"channels":{},"groups":{}})",
       ""},
      {state,
       R"({"name":"","topic":"","roles":{"a":"boss"},"settings":[],"bans":[],"channels":{},"groups":{}})",
       "unknown variant"},
      {state, R"({"name":"","topic":"","roles":{},"settings":5,"bans":[],"channels":{},"groups":{}})",
       "expected struct TeamSettings"},
      {state, R"({"name":"","topic":"","roles":{},"settings":{},"channels":{},"groups":{}})",
       "missing field `bans`"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    if (*c.error == 0)
      EXPECT_EQ(got, "") << c.text;
    else
      EXPECT_NE(got.find(c.error), std::string::npos) << c.text << ": " << got;
  }
  // The three fields left out become false, everyone and an empty list.
  auto rules_read = zc::ChannelRules::from_value(value(R"({"public":true,"creator":"a"})")).value();
  EXPECT_EQ(rules_read, (zc::ChannelRules{true, false, zc::Allowed::everyone, {}, "a"}));
  // With four elements given, conversation is the one missing, and it reads as empty.
  EXPECT_EQ(zc::AuditEntry::from_value(value(R"([1,"a","b","c"])")).value().conversation, "");
  EXPECT_EQ(zc::Recover::from_value(value(R"([["b","a","b"],[],"o",5])")).value().re_add,
            (std::set<std::string>{"a", "b"}));
}

TEST_F(LogStoreTest, WrittenAndReadBack) {
  zc::LogStore s;
  zc::TeamLog log;
  log.recs["r1"] = {"{}", "sig"};
  log.chain = {"r1"};
  log.state.name = "Acme";
  // Keys go in out of order here and below. Roles, bans and logs must come out sorted, while a
  // group's member list keeps both its order and its duplicate.
  log.state.roles = {{"b@h", zc::TeamRole::admin}, {"a@h", zc::TeamRole::owner}};
  log.state.bans = {"z@h", "y@h"};
  log.state.channels["c1"] = {true, false, zc::Allowed::admins, {"b", "a", "b"}, "a@h"};
  log.state.groups["ops"] = {"b", "a", "b"};
  s.logs["t2"] = log;
  s.logs["t1"] = {};
  s.recover["c1"] = {{"d2", "d1"}, {}, "o@h", 15000, 3};
  s.left["c1"] = {"x@h"};
  s.strikes["c1 o@h"] = 2;
  s.push_audit("t1", {1, "a@h", "member_added", "added b@h", "c1"});
  s.log_sent_roster["t1"] = "digest=";
  s.wanted["t1"] = 60000;
  team_test::expect_stable(s);
  const std::string text = jsonrec::to_string(s);
  EXPECT_NE(text.find(R"("roles":{"a@h":"owner","b@h":"admin"})"), std::string::npos);
  EXPECT_NE(text.find(R"("bans":["y@h","z@h"])"), std::string::npos);
  EXPECT_NE(text.find(R"("groups":{"ops":["b","a","b"]})"), std::string::npos);
  // logs is the first field written, so both searches hit there first and the line compares the
  // order of the two logs, although t1 was added last.
  EXPECT_LT(text.find(R"("t1":)"), text.find(R"("t2":)"));
  EXPECT_EQ(zc::LogStore::from_value(value(text)).value(), s);
  EXPECT_EQ(zc::AuditEntry::list_json(s.audit["t1"]),
            R"([{"ts":1,"by":"a@h","action":"member_added","detail":"added b@h","conversation":"c1"}])");
}

TEST_F(LogStoreTest, AuditKeepsTheNewest2000) {
  zc::LogStore s;
  auto& list = s.audit["t"];
  // The entries are pushed straight into the list, past push_audit, to get above the cap. Writing
  // and reading keep all 2500 of them.
  for (std::uint64_t i = 0; i < 2500; ++i) list.push_back({i, "a", "recovered", "d", ""});
  auto back = zc::LogStore::from_value(value(jsonrec::to_string(s))).value();
  EXPECT_EQ(back.audit["t"].size(), 2500u);
  // The cut happens on a push, and one push removes as many entries as needed. It makes 2501
  // entries with ts 0 to 2500, so the oldest 501 go and the front is left with ts 501.
  back.push_audit("t", {2500, "a", "recovered", "d", ""});
  ASSERT_EQ(back.audit["t"].size(), 2000u);
  EXPECT_EQ(back.audit["t"].front().ts, 501u);
  EXPECT_EQ(back.audit["t"].back().ts, 2500u);
}
