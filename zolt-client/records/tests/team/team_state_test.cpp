/*
 * Checks how a `TeamState` is read from JSON and written back, and what becomes of the parts that
 * don't read. `read` goes through a parsed value; the last test also reads straight from text. An
 * unreadable field falls back to its default with a warning, while its original value stays with
 * the state and comes out again in the stored form. The fixture collects the warnings so that a
 * test can count them and look into their text.
 */
#include "zolt_client/records/team/team_state.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/base/kept.hpp"

namespace zc = zolt_client;
using team_test::value;

namespace {
std::vector<std::string> warnings;
void collect(std::string_view w) {
  warnings.emplace_back(w);
}

// The sink stays set until it is replaced, so it is installed before a test and removed after it.
// Clearing the list first keeps one test's warnings out of the next one's count.
struct TeamStateTest : ::testing::Test {
  void SetUp() override {
    warnings.clear();
    zc::kept::set_warning_sink(collect);
  }
  void TearDown() override { zc::kept::set_warning_sink(nullptr); }
};

// The text must be valid JSON, since `value` fails the test on anything else; broken text has to
// go through a text source instead.
zc::TeamState read(std::string_view text) {
  return zc::TeamState::read_or_default(value(text));
}
// Drops the kept input, so that a comparison with a default state is about the fields alone.
zc::TeamState without_kept(zc::TeamState s) {
  s.unread.clear();
  return s;
}
const std::string kJob = R"({"team":"t","channel":"c","account":"a@h","due":5})";
}  // namespace

TEST_F(TeamStateTest, DefaultWrittenForm) {
  const std::string text = jsonrec::to_string(zc::TeamState{});
  const std::string head =
      R"({"pending":{},"jobs":[],"sent_own":{},"sent_roster":{},"log":{"logs":{},"recover":{},"left":{},)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"(,"people":{"profiles":{})"), std::string::npos);
  EXPECT_NE(text.find(R"(,"asks":{"pending":{},"relays":{},"mine":[]},"later":)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"find":)"), std::string::npos);
  for (const char* t : {"null", "5", R"("x")", "{}", "[]", "[{},[],{},{},{},{},{},{},{},{}]"})
    EXPECT_EQ(without_kept(read(t)), zc::TeamState{}) << t;
}

TEST_F(TeamStateTest, ForgivingFields) {
  // The middle job has no `due`, and that one bad element empties the whole list, good jobs
  // included. The unknown key `x` does no harm, and `pending` takes its entry as an array in field
  // order.
  auto s = read(R"({"jobs":[)" + kJob + R"(,{"team":"t","channel":"c","account":"b"},)" + kJob +
                R"(],"sent_roster":{"t":5},"sent_own":{"t":"d"},"x":{"y":1},"pending":{"c":["t",4]}})");
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_TRUE(s.sent_roster.empty());
  EXPECT_EQ(s.sent_own.at("t"), "d");
  EXPECT_EQ(s.pending.at("c"), (zc::records::Pending{"t", 4}));
  EXPECT_EQ(read(R"([{"c":{"team":"t","ts":1}}])").pending.size(), 1u);
  // A parsed object holds one value per key, so of the two `sent_own` the later one counts.
  EXPECT_EQ(read(R"({"sent_own":{"t":"a"},"sent_own":{"t":"b"}})").sent_own.at("t"), "b");
  EXPECT_TRUE(read(R"({"pending":{"c":["t"]}})").pending.empty());
  // Each of these jobs costs the list: `tries` at 256, a fractional or negative `due`, and arrays
  // of 3 or 6 elements.
  for (const char* job :
       {R"({"team":"t","channel":"c","account":"a","due":5,"tries":256})",
        R"({"team":"t","channel":"c","account":"a","due":1.5})",
        R"({"team":"t","channel":"c","account":"a","due":-1})", R"(["t","c","a"])", R"(["t","c","a",1,2,3])"})
    EXPECT_TRUE(read(std::string(R"({"jobs":[)") + job + "]}").jobs.empty()) << job;
  // Only the last element, `tries`, may be left out of the array form: four elements read with
  // `tries` 0, while three are too few.
  auto four = read(R"({"jobs":[["t","c","a",9]]})");
  ASSERT_EQ(four.jobs.size(), 1u);
  EXPECT_EQ(four.jobs[0], (zc::JoinJob{"t", "c", "a", 9, 0}));
  EXPECT_EQ(zc::JoinJob::from_value(value(R"(["t","c"])")).error().message,
            "invalid length 2, expected struct JoinJob with 5 elements");
  EXPECT_EQ(zc::records::Pending::from_value(value(R"(["t"])")).error().message,
            "invalid length 1, expected struct Pending with 2 elements");
}

TEST_F(TeamStateTest, UnreadTextIsKeptForTheNextSave) {
  // The second job lacks three fields, so `jobs` fails as a whole; with `asks` that makes two
  // unreadable fields and two warnings. The good job carries `a@h`, the value the warnings must
  // not show.
  const std::string bad_jobs = R"([)" + kJob + R"(,{"team":"t"}])";
  auto s = read(R"({"jobs":)" + bad_jobs + R"(,"asks":"x"})");
  EXPECT_TRUE(s.jobs.empty());
  EXPECT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_EQ(w.find("a@h"), std::string::npos) << "values are never logged";
  std::string saved = jsonrec::to_string(s, jsonrec::Form::stored);
  const auto saved_value = value(saved);
  EXPECT_EQ(saved_value["jobs"], value(bad_jobs)) << saved;
  EXPECT_EQ(saved_value["asks"], "x") << saved;
  // A new value replaces what was kept.
  s.jobs.push_back({"t", "c", "b@h", 1, 0});
  // The push only touched the vector, so it is the writer that has to prefer the new list over the
  // kept text.
  saved = jsonrec::to_string(s, jsonrec::Form::stored);
  EXPECT_NE(saved.find(R"("jobs":[{"team":"t","channel":"c","account":"b@h","due":1,"tries":0}])"),
            std::string::npos);
  // A whole value of the wrong shape comes back as it was.
  auto whole = read("[1,2,3,4,5,6,7,8,9,10]");
  EXPECT_EQ(jsonrec::to_string(whole, jsonrec::Form::stored), "[1,2,3,4,5,6,7,8,9,10]");
}

TEST_F(TeamStateTest, TextReaderAndRoundTrip) {
  // Text that breaks off gives no state at all, unlike valid JSON of the wrong shape, which gives
  // the defaults.
  const std::string malformed = R"({"jobs":[)";
  auto src = jsonrec::text_source(malformed);
  EXPECT_FALSE(zc::TeamState::read_or_default(*src));
  zc::TeamState s;
  // `c2` goes in before `c1` so that the last check can tell key order from insertion order.
  s.pending["c2"] = {"t", 2};
  s.pending["c1"] = {"t", 1};
  for (int i = 0; i < 600; ++i) s.jobs.push_back({"t", "c" + std::to_string(i), "a@h", 5, 1});
  s.sent_own["t"] = "x";
  s.sent_roster["t"] = "y";
  s.log.wanted["t"] = 1;
  s.people.presence_sent = 3;
  s.asks.relays["t"]["a"] = "c";
  team_test::expect_stable(s);
  const std::string text = jsonrec::to_string(s);
  auto src2 = jsonrec::text_source(text);
  auto back = zc::TeamState::read_or_default(*src2);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->jobs.size(), 600u);
  EXPECT_EQ(*back, s);
  EXPECT_LT(text.find("\"c1\""), text.find("\"c2\""));
}
