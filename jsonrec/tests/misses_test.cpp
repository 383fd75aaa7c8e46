// Lenient fields of stored records that did not read: reported once, kept, and written back
// only by storage writes while the member still holds its default.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jsonrec/jsonrec.hpp"

namespace {

using jsonrec::field;

// Shared by the tests in this file and filled by `note_miss`, in the order the misses are told.
// Whoever checks it must first clear what earlier reads left behind.
std::vector<std::string> reports;
// Copies both views into one string such as `Shelf.tags`, so the entry does not depend on how long
// the views stay valid.
void note_miss(std::string_view record, std::string_view key) {
  reports.push_back(std::string(record).append(".").append(key));
}

// Mixes the kinds of field the tests need: a required `id`, two lenient ones and a defaulted
// `note`. `misses` has no entry of its own in the table, so it never appears as a key, but the
// defaulted comparison does include it.
struct Shelf {
  std::string id;
  std::vector<std::string> tags;
  // A default other than zero lets the tests tell a member left at its default from one that was
  // merely zeroed.
  std::uint32_t count = 7;
  std::string note;
  jsonrec::Misses misses;

  // The order of the fields fixes both the order of writing and the positions in the array form.
  // `keep_misses` names the member that holds unread values, and `on_miss` names the function told
  // about them.
  static constexpr auto json_table() {
    return jsonrec::record<Shelf>("Shelf", field("id", &Shelf::id), field("tags", &Shelf::tags).lenient(),
                                  field("count", &Shelf::count).lenient(),
                                  field("note", &Shelf::note).or_default())
        .keep_misses(&Shelf::misses)
        .on_miss(note_miss);
  }
  JSONREC_METHODS(Shelf)
  bool operator==(const Shelf&) const = default;  // a member of Rack below
};

// Reports its misses but keeps nothing.
struct Told {
  std::uint32_t count = 7;
  static constexpr auto json_table() {
    return jsonrec::record<Told>("Told", field("count", &Told::count).lenient()).on_miss(note_miss);
  }
};

// Writes with the stored form, the one that puts kept values back. `jsonrec::to_string` gives the
// plain form for comparison.
std::string stored_text(const Shelf& s) {
  std::string out;
  jsonrec::serialize(s, out, jsonrec::Form::stored);
  return out;
}

// Reads `text` on the text, value and buffered roads; every road must agree.
std::vector<jsonrec::Result<Shelf>> on_all_roads(const std::string& text) {
  std::vector<jsonrec::Result<Shelf>> out;
  out.push_back(jsonrec::from_str<Shelf>(text));
  auto value = jsonrec::parse_value(text);
  // A parse error is passed on as this road's result, so the list has one entry per road and the
  // caller sees the failure instead of a gap.
  out.push_back(value ? jsonrec::from_value<Shelf>(*value) : std::unexpected(value.error()));
  auto content = jsonrec::parse_content(text);
  out.push_back(content ? jsonrec::from_content<Shelf>(*content) : std::unexpected(content.error()));
  return out;
}

class Misses : public ::testing::Test {
 protected:
  // `reports` outlives each test, so without this a test could see the entries of the one before
  // it.
  void SetUp() override { reports.clear(); }
};

// Separates the three effects of a miss: it is reported, the member keeps its default, and the
// original value returns only in a stored write.
TEST_F(Misses, AreReportedKeptAndWrittenBackByStorageWritesOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> reported;  // in reading order
    std::string written;                // by any writer
    std::string stored;                 // inside a storage write
  };
  // Reports follow the order of the input, while output follows the table: in the third row
  // `count` comes first in the text and is reported first, yet `tags` is written first. In the
  // array row the elements match by position, so null goes to `tags` and 4294967296, one above the
  // u32 maximum, to `count`.
  const Case cases[] = {
      {R"({"id":"a","tags":["x"],"count":5})",
       {},
       R"({"id":"a","tags":["x"],"count":5,"note":""})",
       R"({"id":"a","tags":["x"],"count":5,"note":""})"},
      {R"({"id":"a","tags":["x",1],"count":5})",
       {"Shelf.tags"},
       R"({"id":"a","tags":[],"count":5,"note":""})",
       R"({"id":"a","tags":["x",1],"count":5,"note":""})"},
      {R"({"count":-1,"id":"a","tags":{"b":[true]}})",
       {"Shelf.count", "Shelf.tags"},
       R"({"id":"a","tags":[],"count":7,"note":""})",
       R"({"id":"a","tags":{"b":[true]},"count":-1,"note":""})"},
      {R"(["a",null,4294967296])",
       {"Shelf.tags", "Shelf.count"},
       R"({"id":"a","tags":[],"count":7,"note":""})",
       R"({"id":"a","tags":null,"count":4294967296,"note":""})"},
      {R"({"id":"a","count":1.5,"note":"n"})",
       {"Shelf.count"},
       R"({"id":"a","tags":[],"count":7,"note":"n"})",
       R"({"id":"a","tags":[],"count":1.5,"note":"n"})"},
  };
  for (const auto& c : cases) {
    // The three reads have finished before the body runs for the first time. The body checks what
    // each record holds, not what was reported.
    for (const auto& r : on_all_roads(c.text)) {
      reports.clear();
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(jsonrec::to_string(*r), c.written) << c.text;
      EXPECT_EQ(stored_text(*r), c.stored) << c.text;
      EXPECT_EQ(r->misses.size(), c.reported.size()) << c.text;
    }
    // The roads above have each reported the same misses. A single fresh read shows that a miss is
    // told once, and in which order.
    reports.clear();
    ASSERT_TRUE(Shelf::from_str(c.text));
    EXPECT_EQ(reports, c.reported) << c.text;
  }
}

// Leniency forgives a value that does not convert, and nothing else. A wrong `id`, broken syntax
// inside a lenient value, a repeated lenient key and a missing required key each fail the record.
TEST_F(Misses, ErrorsOutsideLenientFieldsStillFail) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":5,"tags":[1]})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","tags":[1,],"count":5})", "trailing comma at line 1 column 21"},
      {R"({"id":"a","tags":[1],"tags":[2]})", "duplicate field `tags` at line 1 column 28"},
      {R"({"tags":[1]})", "missing field `id` at line 1 column 12"},
  };
  for (auto [text, error] : cases) {
    auto r = Shelf::from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), error);
  }
}

// Holds Shelves: leniently one, strictly a list.
struct Rack {
  Shelf top;
  std::vector<Shelf> rows;
  // A Shelf that fails under `top` becomes a miss of Rack, while one that fails in `rows` fails
  // the Rack. Rack reports its misses but keeps none.
  static constexpr auto json_table() {
    return jsonrec::record<Rack>("Rack", field("top", &Rack::top).lenient(), field("rows", &Rack::rows))
        .on_miss(note_miss);
  }
};

// A miss inside a record that then fails as a whole is not told: the record is what did not read.
TEST_F(Misses, AreToldOnlyWhenTheirRecordReads) {
  // In the second row the Shelf has no `id`, so its `count` miss is dropped and only `Rack.top` is
  // told. In the fourth, two Shelves read with or without misses before the last one fails the
  // Rack, so nothing is told. Reports must therefore wait until the outermost record has read.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"top":{"id":"a","count":-1},"rows":[]})", {"Shelf.count"}},
      {R"({"top":{"count":-1},"rows":[]})", {"Rack.top"}},
      {R"({"top":{"count":-1,"id":"a","tags":1,"x":[}]},"rows":[]})", {}},
      {R"({"top":{"id":"a"},"rows":[{"id":"b","count":-1},{"count":-1}]})", {}},
      {R"({"top":[{"id":"a","count":-1}],"rows":[{"id":"b","count":-1}]})", {"Rack.top", "Shelf.count"}},
  };
  for (const auto& [text, told] : cases) {
    reports.clear();
    (void)jsonrec::from_str<Rack>(text);
    EXPECT_EQ(reports, told) << text;
  }
  reports.clear();
  // The same rule without nesting: `count` misses, then the missing `id` fails the record, and the
  // miss goes untold.
  EXPECT_FALSE(Shelf::from_str(R"({"count":-1})"));
  EXPECT_EQ(reports, std::vector<std::string>{});
}

// Assigning to a plain member cannot touch `misses`, so the choice falls at the time of writing:
// the kept value is used only while the member equals its default.
TEST_F(Misses, AKeptValueYieldsToANewValue) {
  auto r = Shelf::from_str(R"({"id":"a","tags":"old","count":"old"})");
  ASSERT_TRUE(r);
  r->tags = {"new"};
  r->count = 7;  // set back to the default: the kept value still stands in for it
  EXPECT_EQ(stored_text(*r), R"({"id":"a","tags":["new"],"count":"old","note":""})");
  // 8 differs from the default 7, so the member wins over the kept "old".
  r->count = 8;
  EXPECT_EQ(stored_text(*r), R"({"id":"a","tags":["new"],"count":8,"note":""})");
}

TEST_F(Misses, AWholeRecordKeptUnderTheEmptyKey) {
  Shelf s;
  // A value under this key stands for the record as a whole. The stored form writes it in place of
  // the object while the members are untouched; once `note` changes, the object is written
  // instead.
  s.misses[""] = nlohmann::json::array({1, "two"});
  EXPECT_EQ(stored_text(s), R"([1,"two"])");
  EXPECT_EQ(jsonrec::to_string(s), R"({"id":"","tags":[],"count":7,"note":""})");
  s.note = "changed";
  EXPECT_EQ(stored_text(s), R"({"id":"","tags":[],"count":7,"note":"changed"})");
}

// The form must travel with the writer. If it were global or per-thread state, the plain writes
// made while `w` is open would pick up the stored form, or reset it for the second element.
TEST_F(Misses, TheStoredFormBelongsToItsWriterAlone) {
  auto r = Shelf::from_str(R"({"id":"a","count":true})");
  ASSERT_TRUE(r);
  const std::string kept = R"({"id":"a","tags":[],"count":true,"note":""})";
  const std::string plain = R"({"id":"a","tags":[],"count":7,"note":""})";
  // A stored write on another thread and plain writes around it do not affect each other.
  std::string stored, plain_before, plain_after, other;
  {
    jsonrec::Writer w(stored, jsonrec::Form::stored);
    w.begin_array();
    jsonrec::Codec<Shelf>::write(w, *r);
    plain_before = jsonrec::to_string(*r);
    // Joined at once, so `other` is complete before it is read and no two threads write at the
    // same time.
    std::thread([&] { jsonrec::serialize(*r, other, jsonrec::Form::stored); }).join();
    jsonrec::Codec<Shelf>::write(w, *r);
    w.end_array();
    plain_after = jsonrec::to_string(*r);
  }
  EXPECT_EQ(stored, "[" + kept + "," + kept + "]");
  EXPECT_EQ(other, kept);
  EXPECT_EQ(plain_before, plain);
  EXPECT_EQ(plain_after, plain);
}

// Told has nowhere to keep a value, so the miss is reported and then lost: even the stored form
// writes the default 7 and not "x".
TEST_F(Misses, AnObserverAloneKeepsNothing) {
  auto r = jsonrec::from_str<Told>(R"({"count":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(reports, std::vector<std::string>{"Told.count"});
  std::string stored;
  jsonrec::serialize(*r, stored, jsonrec::Form::stored);
  EXPECT_EQ(stored, R"({"count":7})");
}

}  // namespace
