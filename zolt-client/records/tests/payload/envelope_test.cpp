// The payload envelope: the tag, the version, key order and the reading rules every variant shares.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using namespace payload_test;

// Puts one table, the smallest valid form of each payload variant, through the rules that the
// variants share. Each test walks the table, rebuilds a variant's JSON text with `object`, changes
// one thing (a key left out, repeated or given another value, or a damaged byte) and checks the
// result or the exact error. The reads go through up to three roads from the helpers: plain text,
// buffered content and a parsed value. The last tests use literal texts instead for tags, the
// array form, trailing characters and nesting. A variant absent from the table would miss all the
// table-driven checks, so the first test compares the table's size with the union's.
struct Member {
  std::string key;
  std::string value;  // JSON text
  bool required = true;
};

// The smallest valid form of each variant and how it is written back.
struct Variant {
  // Written without quotes, since `object` adds them and the tests also compare it with
  // `Payload::tag()`.
  std::string tag;
  // Every required member except the tag, which `object` places. A member that may be absent must
  // not be listed here, because the missing-key test expects an error for each entry.
  std::vector<Member> members;
  // Can hold more than `members` does, because the writer fills in defaults: a `task_tree` read
  // with only `v` and `ts` comes back with an empty `host` and an empty `tasks`.
  std::string written;
};

const std::vector<Variant>& variants() {
  // Built on the first call and then shared by all the tests in the process, so it is const and a
  // test copies `members` before changing them.
  static const std::vector<Variant> all = {
      {"text",
       {{"v", "1"}, {"id", "\"0123456789abcdef\""}, {"ts", "5"}, {"body", "\"b\""}},
       R"({"t":"text","v":1,"id":"0123456789abcdef","ts":5,"body":"b"})"},
      {"meta", {{"v", "1"}, {"title", "\"T\""}}, R"({"t":"meta","v":1,"title":"T"})"},
      {"leave", {{"v", "1"}}, R"({"t":"leave","v":1})"},
      {"recovery", {{"v", "1"}, {"pk", "\"AAAA\""}}, R"({"t":"recovery","v":1,"pk":"AAAA"})"},
      {"call",
       {{"v", "1"}, {"s", R"({"kind":"hangup","call":"c","ts":1})"}},
       R"({"t":"call","v":1,"s":{"kind":"hangup","call":"c","ts":1,"video":false,"rec":false}})"},
      {"call_rec",
       {{"v", "1"}, {"call", "\"c\""}, {"on", "true"}, {"ts", "2"}},
       R"({"t":"call_rec","v":1,"call":"c","on":true,"ts":2})"},
      {"reaction",
       {{"v", "1"}, {"id", "\"m\""}, {"ts", "3"}},
       R"({"t":"reaction","v":1,"id":"m","emoji":null,"ts":3})"},
      {"receipt",
       {{"v", "1"}, {"kind", "\"d\""}, {"ids", "[]"}, {"ts", "4"}},
       R"({"t":"receipt","v":1,"kind":"d","ids":[],"ts":4})"},
      {"settings", {{"v", "1"}, {"ts", "5"}}, R"({"t":"settings","v":1,"ttl":null,"ts":5})"},
      {"profile", {{"v", "1"}, {"ts", "6"}}, R"({"t":"profile","v":1,"avatar":null,"ts":6})"},
      {"own_sync",
       {{"v", "1"}, {"what", "\"read\""}, {"data", "null"}, {"ts", "7"}},
       R"({"t":"own_sync","v":1,"what":"read","data":null,"ts":7})"},
      {"pin",
       {{"v", "1"}, {"id", "\"m\""}, {"on", "false"}, {"ts", "8"}},
       R"({"t":"pin","v":1,"id":"m","on":false,"ts":8})"},
      {"task_reply",
       {{"v", "1"}, {"id", "\"m\""}, {"key", "\"yes\""}, {"ts", "9"}},
       R"({"t":"task_reply","v":1,"id":"m","key":"yes","note":null,"ts":9})"},
      {"team_dir",
       {{"v", "1"}, {"ts", "10"}, {"channels", "[]"}},
       R"({"t":"team_dir","v":1,"ts":10,"channels":[]})"},
      {"team_join",
       {{"v", "1"}, {"channel", "\"c\""}, {"ts", "11"}},
       R"({"t":"team_join","v":1,"channel":"c","ts":11})"},
      {"task_tree", {{"v", "1"}, {"ts", "12"}}, R"({"t":"task_tree","v":1,"ts":12,"host":"","tasks":[]})"},
      {"team_log", {{"v", "1"}, {"recs", "[]"}}, R"({"t":"team_log","v":1,"recs":[],"want":false})"},
      {"msg_edit",
       {{"v", "1"}, {"id", "\"m\""}, {"body", "\"b\""}, {"ts", "13"}},
       R"({"t":"msg_edit","v":1,"id":"m","body":"b","ts":13})"},
      {"msg_delete",
       {{"v", "1"}, {"id", "\"m\""}, {"ts", "14"}},
       R"({"t":"msg_delete","v":1,"id":"m","ts":14})"},
      {"team_profile",
       {{"v", "1"}, {"profile", "null"}, {"ts", "15"}},
       R"({"t":"team_profile","v":1,"profile":null,"ts":15})"},
      {"presence", {{"v", "1"}, {"ts", "16"}}, R"({"t":"presence","v":1,"state":"offline","ts":16})"},
      {"team_ask",
       {{"v", "1"}, {"team", "\"w\""}, {"ts", "17"}},
       R"({"t":"team_ask","v":1,"team":"w","note":"","ts":17})"},
      {"team_ask_fwd",
       {{"v", "1"}, {"account", "\"a@h\""}, {"ts", "18"}},
       R"({"t":"team_ask_fwd","v":1,"account":"a@h","note":"","ts":18})"},
      {"team_ask_done",
       {{"v", "1"}, {"account", "\"a@h\""}, {"approved", "true"}, {"ts", "19"}},
       R"({"t":"team_ask_done","v":1,"account":"a@h","approved":true,"ts":19})"},
      {"team_ask_reply",
       {{"v", "1"}, {"team", "\"w\""}, {"approved", "false"}, {"ts", "20"}},
       R"({"t":"team_ask_reply","v":1,"team":"w","name":"","approved":false,"ts":20})"},
      {"bookmarks", {{"v", "1"}, {"items", "[]"}}, R"({"t":"bookmarks","v":1,"items":[]})"},
  };
  return all;
}

// {"t":tag, members...} with the tag placed first or last and optional extra members.
std::string object(const Variant& v, const std::vector<Member>& members, bool tag_last = false,
                   const std::string& extra = "") {
  // From here on a length above 1 means that something follows the brace, which is how the later
  // lines decide whether a comma is due. With the tag last, the first member finds only the brace
  // and gets no comma.
  std::string out = "{";
  if (!tag_last) out += "\"t\":\"" + v.tag + "\"";
  for (const auto& m : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + m.key + "\":" + m.value;
  }
  // `extra` is raw member text and goes in unchecked, which lets a test repeat a key that is
  // already there.
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  if (tag_last) out += (out.size() > 1 ? ",\"t\":\"" : "\"t\":\"") + v.tag + "\"";
  return out + "}";
}

// Takes the list by value, so the shared table keeps its own values. A key that is not in the list
// changes nothing.
std::vector<Member> with(std::vector<Member> members, const std::string& key, const std::string& value) {
  for (auto& m : members)
    if (m.key == key) m.value = value;
  return members;
}

TEST(PayloadEnvelope, EveryVariantsSmallestFormReadsOnEveryRoadAndWritesBack) {
  // Fails as soon as the union gains an alternative that has no row in the table.
  ASSERT_EQ(variants().size(), std::variant_size_v<Payload::Value>);
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.tag);
    const auto text = object(v, v.members);
    for (auto read : {read_text, read_buffered, read_value}) {
      auto p = read(text);
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->tag(), v.tag);
      // Compared with the full written form rather than the input, so the filled-in defaults and
      // the key order are checked on each road.
      EXPECT_EQ(written(*p), v.written);
    }
    // The tag may come last; write, read and write again is stable.
    auto last = read_text(object(v, v.members, true));
    ASSERT_TRUE(last) << last.error().text();
    auto again = Payload::from_json(last->serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *last);
    // The input had its tag at the end, yet the writer puts it first, so the same expected text
    // holds.
    EXPECT_EQ(written(*again), v.written);
  }
}

TEST(PayloadEnvelope, EachRequiredKeyMissingFails) {
  for (const auto& v : variants()) {
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      SCOPED_TRACE(v.tag + " without " + v.members[i].key);
      auto members = v.members;
      // The cast is there because iterator offsets are signed while `i` is not. The key's name is
      // taken from `v.members`, since the copy no longer has it.
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      const auto text = object(v, members);
      // Only one member is gone, so the message must name exactly that key, whichever road was
      // taken.
      const auto expected = "missing field `" + v.members[i].key + "`";
      EXPECT_EQ(error_of(read_text(text)), expected);
      EXPECT_EQ(error_of(read_buffered(text)), expected);
      EXPECT_EQ(error_of(read_value(text)), expected);
    }
  }
}

TEST(PayloadEnvelope, RepeatedKeyFailsOnTheTextAndBufferedRoads) {
  for (const auto& v : variants()) {
    for (const auto& m : v.members) {
      SCOPED_TRACE(v.tag + " with " + m.key + " twice");
      // The repeat carries the same value as the first, so even an identical repeat is refused:
      // `leave` becomes {"t":"leave","v":1,"v":1}.
      const auto text = object(v, v.members, false, "\"" + m.key + "\":" + m.value);
      const auto expected = "duplicate field `" + m.key + "`";
      EXPECT_EQ(error_of(read_text(text)), expected);
      EXPECT_EQ(error_of(read_buffered(text)), expected);
    }
    EXPECT_EQ(error_of(read_text(object(v, v.members, false, "\"t\":\"" + v.tag + "\""))),
              "duplicate field `t`");
  }
}

TEST(PayloadEnvelope, UnknownKeysAreSkippedInEveryVariant) {
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.tag);
    // The first unknown value is nested and holds a null, so skipping has to step over a whole
    // value and not just one token. The written form then shows that neither key is kept.
    auto p = read_text(object(v, v.members, false, R"("zz":[1,{"a":null}],"colour":"red")"));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(written(*p), v.written);
  }
}

TEST(PayloadEnvelope, VersionIsAnyUnsignedByteAndNothingElse) {
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.tag);
    for (const char* ok : {"0", "7", "255"}) {
      auto p = read_text(object(v, with(v.members, "v", ok)));
      ASSERT_TRUE(p) << ok;
      // Pins the version right after the tag. The opening {"t":" takes 6 characters and the
      // closing quote and comma take 2, so for `leave` the version key starts at 6 + 5 + 2 = 13.
      EXPECT_EQ(written(*p).find(std::string("\"v\":") + ok), v.tag.size() + 8) << ok;
    }
    // 256 is one past the largest byte. 1.0 and 1e0 equal 1 but are written as fractions or
    // exponents, and that alone is enough to refuse them.
    for (const char* bad : {"256", "-1", "\"1\"", "1.0", "1e0", "null", "true"})
      EXPECT_FALSE(read_text(object(v, with(v.members, "v", bad)))) << bad;
  }
}

TEST(PayloadEnvelope, StrictTimesRefuseNegativeFractionsAndText) {
  for (const auto& v : variants()) {
    bool has_ts = false;
    // Looks at top-level members only. `call` has its `ts` inside `s`, so it is passed over here.
    for (const auto& m : v.members) has_ts |= m.key == "ts";
    if (!has_ts) continue;
    SCOPED_TRACE(v.tag);
    EXPECT_TRUE(read_text(object(v, with(v.members, "ts", "0"))));
    // The largest unsigned 64-bit number, which must be read exactly and not by way of a double.
    // The list below holds the number one above it.
    EXPECT_TRUE(read_text(object(v, with(v.members, "ts", "18446744073709551615"))));
    for (const char* bad : {"-1", "1.5", "\"5\"", "18446744073709551616", "null"})
      EXPECT_FALSE(read_text(object(v, with(v.members, "ts", bad)))) << bad;
  }
}

TEST(PayloadEnvelope, TagMustBeOneOfTheTwentySixExactly) {
  // The message lists the tags in the same order as the table, so adding, renaming or moving a
  // variant changes this text too.
  EXPECT_EQ(
      error_of(read_text(R"({"t":"poll","v":1})")),
      "unknown variant `poll`, expected one of `text`, `meta`, `leave`, `recovery`, `call`, `call_rec`, "
      "`reaction`, `receipt`, `settings`, `profile`, `own_sync`, `pin`, `task_reply`, `team_dir`, "
      "`team_join`, `task_tree`, `team_log`, `msg_edit`, `msg_delete`, `team_profile`, `presence`, "
      "`team_ask`, `team_ask_fwd`, `team_ask_done`, `team_ask_reply`, `bookmarks`");
  EXPECT_FALSE(read_text(R"({"t":"Text","v":1,"id":"a","ts":1,"body":""})"));
  EXPECT_EQ(error_of(read_text(R"({"v":1})")), "missing field `t`");
  EXPECT_FALSE(read_text(R"({"t":5,"v":1})"));
  // An escaped tag compares after unescaping.
  EXPECT_TRUE(read_text(R"({"t":"le\u0061ve","v":1})"));
}

TEST(PayloadEnvelope, OnlyAnObjectOrTheTaggedArrayReads) {
  // The text is valid JSON and parses into a string value, so the refusal comes from
  // `Payload::from_value` and not from the parser.
  EXPECT_EQ(error_of(read_value("\"leave\"")),
            "invalid type: string \"leave\", expected internally tagged enum Payload");
  for (const char* bad : {"\"leave\"", "5", "null", "true", "", "   "}) EXPECT_FALSE(read_text(bad)) << bad;
  // The array form (tag, then the fields in order) is accepted; no writer produces it.
  auto leave = read_text(R"(["leave",1])");
  ASSERT_TRUE(leave);
  EXPECT_EQ(written(*leave), R"({"t":"leave","v":1})");
  // The 4 is a count of fields, not of array items. Version, id and key are given, the absent
  // optional note still takes its place, and the fifth field, `ts`, is the one that is missing.
  EXPECT_EQ(error_of(read_buffered(R"(["task_reply",1,"m","k"])")),
            "invalid length 4, expected struct variant Payload::TaskReply with 5 elements");
}

TEST(PayloadEnvelope, OnlyWhiteSpaceMayFollow) {
  EXPECT_TRUE(read_text(" \t\r\n{\"t\":\"leave\",\"v\":1} \t\r\n"));
  // A form feed is not among JSON's four white space characters, so it counts as trailing text.
  // The last case lacks its closing brace.
  for (const char* bad : {R"({"t":"leave","v":1}x)", R"({"t":"leave","v":1}{})", R"({"t":"leave","v":1},)",
                          "{\"t\":\"leave\",\"v\":1}\f", R"({"t":"leave","v":1)"})
    EXPECT_FALSE(read_text(bad)) << bad;
}

TEST(PayloadEnvelope, DeepNestingFails) {
  // The arrays sit under an unknown key, so the depth limit has to hold for skipped values as well
  // as for those that are kept.
  auto nested = [](int depth) {
    return R"({"t":"leave","v":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_text(nested(100)));
  EXPECT_FALSE(read_text(nested(128)));
  // Far deeper than the limit: the reader must give up early with an error instead of recursing
  // until the stack runs out.
  EXPECT_FALSE(read_text(nested(100000)));
}

TEST(PayloadEnvelope, ErrorsOnTheTextRoadHaveAPlace) {
  auto r = read_text("{\"t\":\"leave\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `v`");
  EXPECT_TRUE(r.error().has_place());
  // The missing `ts` belongs to the call signal inside `s`; its error reaches the caller with the
  // message unchanged.
  auto inner = read_text(R"({"t":"call","v":1,"s":{"kind":"ring","call":"c"}})");
  EXPECT_EQ(error_of(inner), "missing field `ts`");
}

TEST(PayloadEnvelope, DamagedPayloadsFailCleanlyOrReadBackStably) {
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '-', '0', '9', 'x', '\\', '\0', '\x80'};
  // Either outcome of the first read is accepted. A changed digit, such as `ts` going from 5 to 9,
  // still gives a valid payload, and then what was read must survive a write and a second read.
  auto check = [](const std::string& text) {
    for (auto read : {read_text, read_buffered}) {
      auto p = read(text);
      if (!p) continue;
      auto again = Payload::from_json(p->serialize());
      // A failed ASSERT leaves only this lambda, so the loops below carry on with the next damaged
      // text.
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(written(*again), written(*p)) << text;
    }
  };
  for (const auto& v : variants()) {
    SCOPED_TRACE(v.tag);
    const auto text = object(v, v.members);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Every proper prefix, starting with the empty text; the complete text is never cut here
      // because `i` stays below its size.
      check(text.substr(0, i));
      for (char c : replacements) {
        // A fresh copy for each replacement, so no more than one byte differs from the valid text
        // at a time.
        auto damaged = text;
        damaged[i] = c;
        check(damaged);
      }
    }
  }
}

}  // namespace
