/*
 * Checks the written form, reading, validation and merge order of DirEntry. from_value looks only
 * at the shape of the JSON; parse_checked adds the entry rules, such as a hex id, the public flag
 * and limits on name and topic, and drops stamps too far ahead of the given clock. recheck_stored
 * applies the entry rules again to an entry from a map, requires its key to equal its id, and
 * leaves the stamp alone. supersedes decides which of two entries replaces the other.
 */
#include "zolt_client/records/team/dir_entry.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/base/stamps.hpp"

namespace zc = zolt_client;
using team_test::value;
using zc::records::DirEntry;

namespace {
// Exactly 32 lowercase hex digits, the form the entry check demands.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// An entry that passes the check unless the name or stamp spoils it: empty topic, public, not
// archived, not default, three members.
DirEntry entry(std::string name, std::uint64_t ts = 10) {
  return DirEntry{kId, std::move(name), "", true, false, false, 3, ts};
}

// Goes through to_value so that the check starts from parsed JSON, as it would for received data.
// An empty result means the entry was dropped.
std::optional<DirEntry> checked(const DirEntry& e, std::uint64_t now = 1000) {
  return DirEntry::parse_checked(e.to_value(), now);
}

// Used with "é", which takes two bytes in UTF-8, so that a limit counted in bytes would show: 80
// of them are 160 bytes and must still pass.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
}  // namespace

TEST(DirEntry, GoldenText) {
  DirEntry e{kId, "général \"news\"\t", "a/b\x01", true, false, true, 42, 1700000000000};
  const std::string text = jsonrec::to_string(e);
  EXPECT_EQ(text,
            R"({"id":"0123456789abcdef0123456789abcdef","name":"général \"news\"\t","topic":"a/b\u0001",)"
            R"("public":true,"archived":false,"default":true,"members":42,"ts":1700000000000})");
  EXPECT_EQ(DirEntry::list_text({e, e}), "[" + text + "," + text + "]");
  EXPECT_EQ(DirEntry::list_text({}), "[]");
  team_test::expect_stable(e);
  EXPECT_EQ(DirEntry::from_value(e.to_value()).value(), e);
}

// Only id, name and ts are required. Flags default to false, members to 0 and the topic to empty,
// and unknown keys are skipped.
TEST(DirEntry, Reader) {
  auto min = DirEntry::from_value(value(R"({"id":"i","name":"n","ts":1,"extra":{"a":[]}})"));
  ASSERT_TRUE(min);
  EXPECT_EQ(*min, (DirEntry{"i", "n", "", false, false, false, 0, 1}));
  // The second text is searched for inside the message, so a row may give just a part of it. The
  // array form needs all eight elements, because the required ts comes last.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"name":"n","ts":1})", "missing field `id`"},
      {R"({"id":"i","ts":1})", "missing field `name`"},
      {R"({"id":"i","name":"n"})", "missing field `ts`"},
      {R"({"id":"i","name":"n","ts":1,"members":4294967296})", "invalid value"},
      {R"({"id":"i","name":"n","ts":1,"public":"true"})", "invalid type"},
      {R"({"id":"i","name":"n","ts":1.5})", "invalid type"},
      {R"(["i","n","",true,false,false,1])", "invalid length 7, expected struct DirEntry with 8 elements"},
      {R"(["i","n","",true,false,false,1,2,3])", "fewer elements in array"},
      {"null", "expected struct DirEntry"},
  };
  for (auto [t, want] : errors)
    EXPECT_NE(team_test::value_error<DirEntry>(t).find(want), std::string::npos)
        << t << ": " << team_test::value_error<DirEntry>(t);
  EXPECT_EQ(DirEntry::from_value(value(R"(["i","n","t",true,true,true,1,2])")).value(),
            (DirEntry{"i", "n", "t", true, true, true, 1, 2}));
}

TEST(DirEntry, EntryCheck) {
  struct Case {
    DirEntry e;
    bool passes;
  };
  auto with_topic = [](std::string t) {
    auto e = entry("n");
    e.topic = std::move(t);
    return e;
  };
  auto with_id = [](std::string id) {
    auto e = entry("n");
    e.id = std::move(id);
    return e;
  };
  auto not_public = entry("n");
  not_public.public_ = false;
  // Names hold 1 to 80 characters and topics 0 to 250, neither with control characters, which
  // include \x7f and U+0085. A name made only of white space is refused, U+3000 included, but a
  // no-break space between letters is fine. Uppercase hex, 31 or 33 digits and a private entry all
  // fail.
  const Case cases[] = {
      {entry(repeat("é", 80)), true},
      {entry(repeat("é", 81)), false},
      {entry("   "), false},
      {entry("\u3000\u3000"), false},
      {entry(" a"), true},
      {entry("a\tb"), false},
      {entry("a\nb"), false},
      {entry("a\x7f"), false},
      {entry("a\u0085"), false},
      {entry("a\u00a0b"), true},
      {entry(""), false},
      {with_topic(""), true},
      {with_topic(repeat("t", 250)), true},
      {with_topic(repeat("t", 251)), false},
      {with_topic("a\nb"), false},
      {with_id("0123456789ABCDEF0123456789abcdef"), false},
      {with_id(std::string(kId).substr(1)), false},
      {with_id(std::string(kId) + "0"), false},
      {not_public, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.e).has_value(), c.passes) << jsonrec::to_string(c.e);
  // The name is checked but not trimmed; its leading space comes back unchanged.
  EXPECT_EQ(checked(entry(" a"))->name, " a");
  // The stamp as sent up to the lead ahead of the clock; further ahead the entry is dropped.
  EXPECT_EQ(checked(entry("n", 5000))->ts, 5000u);
  EXPECT_EQ(checked(entry("n", 1000 + zc::max_stamp_lead_ms))->ts, 1000 + zc::max_stamp_lead_ms);
  EXPECT_FALSE(checked(entry("n", 1001 + zc::max_stamp_lead_ms)));
  EXPECT_FALSE(checked(entry("n", UINT64_MAX)));
  // Adding the lead to a clock this close to the maximum would wrap to a small number, and a stamp
  // only 1 ahead would wrongly be dropped.
  EXPECT_EQ(checked(entry("n", UINT64_MAX), UINT64_MAX - 1)->ts, UINT64_MAX) << "no overflow near the top";
  EXPECT_EQ(checked(entry("n", 0))->ts, 0u);
  // A missing public reads as false, which the entry rules then refuse; a missing members count is
  // harmless and becomes 0.
  EXPECT_FALSE(
      DirEntry::parse_checked(value(R"({"id":"0123456789abcdef0123456789abcdef","name":"n","ts":1})"), 9))
      << "without public";
  auto defaults = DirEntry::parse_checked(
      value(R"({"id":"0123456789abcdef0123456789abcdef","name":"n","public":true,"ts":1})"), 9);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->members, 0u);
  EXPECT_FALSE(DirEntry::parse_checked(
      value(
          R"({"id":"0123456789abcdef0123456789abcdef","name":"n","public":true,"ts":1,"members":4294967296})"),
      9));
}

// The later stamp wins whatever the names are. With equal stamps the content decides, the greater
// name winning, so "ab" beats "a". An entry does not supersede an identical one.
TEST(DirEntry, MergeOrder) {
  EXPECT_TRUE(DirEntry::supersedes(entry("ab"), entry("a")));
  EXPECT_FALSE(DirEntry::supersedes(entry("a"), entry("ab")));
  EXPECT_FALSE(DirEntry::supersedes(entry("a"), entry("a")));
  EXPECT_TRUE(DirEntry::supersedes(entry("a", 11), entry("z", 10)));
  EXPECT_FALSE(DirEntry::supersedes(entry("z", 10), entry("a", 11)));
  // Bytes compare unsigned: a non-ASCII letter wins over any ASCII one.
  EXPECT_TRUE(DirEntry::supersedes(entry("é"), entry("z")));
  // Entries that differ only in members must still have exactly one winner, so that two sides
  // seeing them in opposite order settle on the same one. Which of them wins is left open here.
  auto a = entry("n"), b = entry("n");
  b.members = 4;
  EXPECT_NE(DirEntry::supersedes(a, b), DirEntry::supersedes(b, a));
}

// The key "k" does not match the id and is still accepted, since read_map checks only the shape
// and recheck_stored compares the key. From a parsed value the result is a map, empty for any
// other type or when one entry is bad; from a text source the read can fail, as malformed text
// does.
TEST(DirEntry, StoredMap) {
  const std::string good = jsonrec::to_string(entry("n"));
  auto map = DirEntry::read_map(value(std::string(R"({"k":)") + good + "}"));
  ASSERT_EQ(map.size(), 1u);
  for (const char* text : {"null", "[]", R"("x")", "5"})
    EXPECT_TRUE(DirEntry::read_map(value(text)).empty()) << text;
  EXPECT_TRUE(DirEntry::read_map(value(R"({"a":)" + good + R"(,"b":{"id":"i","name":"n"}})")).empty());
  const std::string malformed = R"({"a":)";
  auto src = jsonrec::text_source(malformed);
  EXPECT_FALSE(DirEntry::read_map(*src));
  const std::string ok = R"({"a":)" + good + "}";
  auto src2 = jsonrec::text_source(ok);
  EXPECT_EQ(DirEntry::read_map(*src2).value().size(), 1u);

  EXPECT_FALSE(DirEntry::recheck_stored("other", entry("n")));
  // A stored stamp stays as it is, whatever the clock: it is the one every device compares.
  auto ahead = DirEntry::recheck_stored(kId, entry("n", UINT64_MAX));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->second.ts, UINT64_MAX);
  EXPECT_FALSE(DirEntry::recheck_stored(kId, entry(""))) << "the entry rules still hold";
  // Both entries are valid in themselves, but one sits under a key that is not its id. Only that
  // one is dropped, unlike read_map, where a bad entry empties the map.
  DirEntry::Map stored{{kId, entry("n")}, {"bad", entry("n")}};
  EXPECT_EQ(DirEntry::recheck_map(stored).size(), 1u);
}

TEST(DirEntry, CheckOfAChangedValue) {
  const std::string id = "ffeeddccbbaa99887766554433221100";
  // Hides the file-level helper of the same name. It starts from a valid object, overwrites the
  // members named in change and checks the result at clock 10. The call with {} proves the base
  // passes, so each refusal below comes from its one change.
  auto entry = [&](std::string_view change) {
    auto v = value(R"({"id":")" + id +
                   R"(","name":"general","topic":"t","public":true,"archived":false,)"
                   R"("default":false,"members":2,"ts":5})");
    auto c = value(change);
    for (auto it = c.begin(); it != c.end(); ++it) v[it.key()] = it.value();
    return DirEntry::parse_checked(v, 10);
  };
  EXPECT_TRUE(entry("{}"));
  EXPECT_FALSE(entry(R"({"public":false})"));
  EXPECT_FALSE(entry(R"({"id":"FFEEDDCCBBAA99887766554433221100"})"));
  EXPECT_FALSE(entry(R"({"name":" \u00a0"})"));
  EXPECT_FALSE(entry(R"({"name":"a\u0085"})"));
  EXPECT_FALSE(entry(R"({"topic":"a\u007f"})"));
  EXPECT_TRUE(entry(R"({"name":")" + std::string(80, 'n') + R"("})"));
  EXPECT_FALSE(entry(R"({"name":")" + std::string(81, 'n') + R"("})"));
  EXPECT_TRUE(entry(R"({"topic":")" + std::string(250, 't') + R"("})"));
  EXPECT_FALSE(entry(R"({"topic":")" + std::string(251, 't') + R"("})"));
  // One ahead of the clock is within the lead, and the stamp is returned as sent, not pulled back
  // to 10.
  EXPECT_EQ(entry(R"({"ts":11})")->ts, 11u);
  EXPECT_FALSE(entry(R"({"members":-1})"));
  // The refused ids are one digit short and, at the right length, ending in a letter that is not
  // hex.
  EXPECT_TRUE(zc::records::is_hex_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(zc::records::is_hex_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(zc::records::is_hex_id("0123456789abcdef0123456789abcdeg"));
}
