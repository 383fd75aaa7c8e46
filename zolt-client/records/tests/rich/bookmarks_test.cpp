/*
 * Checks how single bookmarks and the FindState that holds them are read from JSON, judged and
 * written back. A single record is read strictly and reports an exact error text, whereas the
 * state swallows a bad bookmark map and carries on with an empty one. Validity is a separate step:
 * reading checks types and required members, and is_valid() checks the content. The last test
 * follows bookmarks from the nested maps into the sorted answer for one conversation.
 */
#include "zolt_client/records/rich/bookmarks.hpp"

#include <gtest/gtest.h>

#include "../message/helpers.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// The sink is installed through a free function and so outlives the fixture object. Each test
// therefore starts with a silent one, and TearDown takes it out again.
class Bookmarks : public ::testing::Test {
 protected:
  void SetUp() override {
    kept::set_warning_sink([](std::string_view) {});
  }
  void TearDown() override { kept::set_warning_sink(nullptr); }
};

TEST_F(Bookmarks, SmallestFormAndCases) {
  // Only id, title and ts are required. The written form fills in the rest: url and message as
  // null, on as true, by as empty.
  auto b = Bookmark::from_value(json_of(R"({"id":"b1","title":"T","ts":4})"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->on);
  EXPECT_EQ(records_test::rewritten(*b),
            R"({"id":"b1","title":"T","url":null,"message":null,"on":true,"by":"","ts":4})");
  // An empty error means the read succeeds. In the array form the elements stand in the order id,
  // title, url, message, on, by, ts. Missing optional ones are passed over, so ["b","T"] is
  // reported with length 6: url, message, on and by take their defaults, and reading stops at ts,
  // position 6. An empty array already stops at id, position 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"title":"T","ts":1})", "missing field `id`"},
      {R"({"id":"b","ts":1})", "missing field `title`"},
      {R"({"id":"b","title":"T"})", "missing field `ts`"},
      {R"({"id":"b","title":"T","ts":1,"on":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"b","title":"T","ts":1,"by":null})", "invalid type: null, expected a string"},
      {R"({"id":"b","title":"T","ts":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"b","title":"T","ts":1,"url":5})", "invalid type: integer `5`, expected a string"},
      {"[]", "invalid length 0, expected struct Bookmark with 7 elements"},
      {R"(["b"])", "invalid length 1, expected struct Bookmark with 7 elements"},
      {R"(["b","T"])", "invalid length 6, expected struct Bookmark with 7 elements"},
      {R"(["b","T",null,null,true,"u"])", "invalid length 6, expected struct Bookmark with 7 elements"},
      {R"(["b","T",null,"m",false,"u",3])", ""},
      {R"(["b","T",null,"m",false,"u",3,4])", "invalid length 8, expected fewer elements in array"},
      {R"("b")", "invalid type: string \"b\", expected struct Bookmark"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(Bookmark::from_value(json_of(text))), error) << text;
}

TEST_F(Bookmarks, Validity) {
  Bookmark b{"b-1_X", "Title", "https://example.org/a", std::nullopt, true, "u@h", 1};
  EXPECT_TRUE(b.is_valid());
  // Changes a fresh copy each time, so every case departs from the valid bookmark b by its own
  // change only.
  auto with = [&](auto change) {
    Bookmark c = b;
    change(c);
    return c.is_valid();
  };
  EXPECT_FALSE(with([](Bookmark& c) { c.id = ""; }));
  EXPECT_TRUE(with([](Bookmark& c) { c.id = std::string(64, 'a'); }));
  EXPECT_FALSE(with([](Bookmark& c) { c.id = std::string(65, 'a'); }));
  EXPECT_FALSE(with([](Bookmark& c) { c.id = "a b"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.title = " \u3000\u00a0"; }));  // only white space
  // The 80 characters take 160 bytes in UTF-8, which shows that the title limit counts characters
  // and not bytes.
  std::string title80;
  for (int i = 0; i < 80; ++i) title80 += "\u00e9";
  EXPECT_TRUE(with([&](Bookmark& c) { c.title = title80; }));
  EXPECT_FALSE(with([&](Bookmark& c) { c.title = title80 + "x"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.title = "a\u0085b"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.title = "a\tb"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.message = "m"; }));  // both a link and a message
  EXPECT_FALSE(with([](Bookmark& c) { c.url.reset(); }));    // neither
  // Exactly one of url and message must be set. The comma joins both changes into one statement,
  // turning a link bookmark into a message bookmark.
  EXPECT_TRUE(with([](Bookmark& c) { c.url.reset(), c.message = "m1"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.url.reset(), c.message = "m 1"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.url = "ftp://x"; }));
  EXPECT_FALSE(with([](Bookmark& c) { c.url = "https://a b"; }));
  // U+2028 is a line separator outside ASCII, so the check on links must look further than plain
  // spaces.
  EXPECT_FALSE(with([](Bookmark& c) { c.url = "https://a\u2028b"; }));
  const std::string prefix = "https://";
  // The limit of 2048 covers the whole link: the prefix takes 8 characters, leaving 2040 for the
  // rest.
  EXPECT_TRUE(with([&](Bookmark& c) { c.url = prefix + std::string(2048 - prefix.size(), 'a'); }));
  EXPECT_FALSE(with([&](Bookmark& c) { c.url = prefix + std::string(2049 - prefix.size(), 'a'); }));
}

TEST_F(Bookmarks, FindStateReadsLeniently) {
  for (const char* empty : {"{}", "[]"}) {
    auto f = FindState::from_value(json_of(empty));
    ASSERT_TRUE(f);
    EXPECT_EQ(jsonrec::to_string(*f), R"({"bookmarks":{},"sent_roster":{}})");
  }
  const std::string good = R"({"c":{"b1":{"id":"b1","title":"T","ts":1}}})";
  // Bookmark x has null for on, which a record does not accept. That empties the whole map, the
  // good b1 in the other conversation included, while sent_roster keeps its entry.
  auto f = FindState::from_value(
      json_of(R"({"bookmarks":{"c":{"b1":{"id":"b1","title":"T","ts":1}},)"
              R"("d":{"x":{"id":"x","title":"T","ts":1,"on":null}}},"sent_roster":{"c":"r"}})"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->bookmarks.empty());
  EXPECT_EQ(f->sent_roster.size(), 1u);
  EXPECT_TRUE(FindState::deserialize_bookmarks(json_of(R"({"c":[]})")).empty());
  EXPECT_EQ(FindState::deserialize_bookmarks(json_of(good)).size(), 1u);
  // The roster falls back in the same way when one of its values is not a string.
  EXPECT_TRUE(FindState::from_value(json_of(R"({"sent_roster":{"c":1}})"))->sent_roster.empty());
  // Leniency stops at the outer shape: an array longer than the two members, or a plain number, is
  // an error. Only from_value_or_default turns that into an empty state.
  EXPECT_FALSE(FindState::from_value(json_of("[{},{},{}]")));
  EXPECT_EQ(error_of(FindState::from_value(json_of("1"))),
            "invalid type: integer `1`, expected struct FindState");
  EXPECT_TRUE(FindState::from_value_or_default(json_of("1")).bookmarks.empty());
}

TEST_F(Bookmarks, OrderAndAnswer) {
  FindState f;
  auto add = [&](std::string conv, std::string id, std::uint64_t ts, bool on) {
    f.bookmarks[conv][id] = Bookmark{id, "T", "https://x", std::nullopt, on, "u", ts};
  };
  add("c2", "b", 1, true);
  add("c1", "z", 3, true);
  add("c1", "a", 3, true);
  add("c1", "m", 2, false);
  add("c1", "y", 1, true);
  const std::string text = jsonrec::to_string(f);
  // Conversations and ids are written in key order, not in the order they were added.
  EXPECT_LT(text.find(R"("c1")"), text.find(R"("c2")"));
  EXPECT_LT(text.find(R"("a":)"), text.find(R"("m":)"));
  EXPECT_LT(text.find(R"("m":)"), text.find(R"("y":)"));
  EXPECT_EQ(*FindState::from_value(json_of(text)), f);
  // The answer leaves out m, which is off, and sorts by ts and then by id: y with 1 comes first,
  // then a and z, which share 3.
  const auto answer = json_of(f.bookmarks_json("c1"));
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0]["id"], "y");
  EXPECT_EQ(answer[1]["id"], "a");
  EXPECT_EQ(answer[2]["id"], "z");
  EXPECT_EQ(f.bookmarks_json("none"), "[]");
  // Going through to_value gives the keys alphabetically, unlike the field order of the direct
  // writer.
  EXPECT_EQ(jsonrec::dump(f.bookmarks["c2"]["b"].to_value()),
            R"({"by":"u","id":"b","message":null,"on":true,"title":"T","ts":1,"url":"https://x"})");
}

}  // namespace
}  // namespace zolt_client
