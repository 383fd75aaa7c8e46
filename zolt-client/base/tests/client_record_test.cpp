// Records kept in the MLS store beside the groups, read and written through their typed record:
// the bytes of each form, the keyed names, what an empty list, an unreadable record and a missing
// engine do.

#include "zolt_client/base/client_record.hpp"

#include <gtest/gtest.h>

#include "../../tests/support/fake_mls.hpp"

namespace zolt_client {
namespace {

constexpr log::Target kTestTarget("records_test");
constexpr ClientRecord<std::vector<std::string>> kList("leaving", kTestTarget, "pending leaves");
constexpr ClientRecord<std::vector<std::string>> kKeyed("held/", kTestTarget, "held messages");
constexpr ClientRecord<std::uint64_t, CountRecordCodec> kCount("sync.reached", kTestTarget, "items reached");
constexpr ClientRecord<RecordMark, MarkRecordCodec> kMark("sync.unacked", kTestTarget, "unacknowledged mark");

// Reads the fake's map directly, past the typed record, so the tests see the raw stored bytes. A
// missing record shows as "(none)".
std::string text_of(const testing::FakeMls& engine, const std::string& name) {
  auto it = engine.records.find(name);
  return it == engine.records.end() ? "(none)" : std::string(it->second.begin(), it->second.end());
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::Level, std::string_view target, std::string_view text) {
      lines.push_back(std::string(target) + ": " + std::string(text));
    });
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed, or a
  // later log line would write into a dead object.
  void TearDown() override { log::set_sink(nullptr); }
  testing::FakeMls engine;
  std::vector<std::string> lines;
};

TEST_F(Records, EachFormWritesTheBytesTheStateFileHoldsAndReadsThemBack) {
  kList.write(&engine, {"c1", "c\"2"});
  EXPECT_EQ(text_of(engine, "leaving"), R"(["c1","c\"2"])");
  EXPECT_EQ(kList.read(&engine), (std::vector<std::string>{"c1", "c\"2"}));

  kCount.write(&engine, 0x0102030405060708ULL);
  // The count is stored as eight bytes, highest first. The sample value has no zero byte, as one
  // would end the expected C string early.
  EXPECT_EQ(text_of(engine, "sync.reached"), "\x01\x02\x03\x04\x05\x06\x07\x08");
  EXPECT_EQ(kCount.read(&engine), 0x0102030405060708ULL);

  EXPECT_FALSE(kMark.stored(&engine));
  kMark.write(&engine, RecordMark{});
  EXPECT_EQ(text_of(engine, "sync.unacked"), "1");
  EXPECT_TRUE(kMark.stored(&engine));
  kMark.erase(&engine);
  EXPECT_FALSE(kMark.stored(&engine));
  // Successful writes, reads and erases log nothing.
  EXPECT_TRUE(lines.empty());
}

TEST_F(Records, AKeyCompletesTheNameAndAnEmptyListErases) {
  kKeyed.write(&engine, {"a"}, "bob@home.test");
  kKeyed.write(&engine, {"b"}, "carol@home.test");
  EXPECT_EQ(text_of(engine, "held/bob@home.test"), R"(["a"])");
  EXPECT_EQ(kKeyed.read_or_empty(&engine, "carol@home.test"), std::vector<std::string>{"b"});
  EXPECT_FALSE(kKeyed.stored(&engine));  // the prefix alone names no record

  // Writing an empty list removes bob's record instead of storing "[]", so a later read gives
  // nullopt. Carol's record, under the same prefix, must stay.
  kKeyed.write(&engine, {}, "bob@home.test");
  EXPECT_EQ(text_of(engine, "held/bob@home.test"), "(none)");
  EXPECT_TRUE(kKeyed.stored(&engine, "carol@home.test"));
  EXPECT_EQ(kKeyed.read(&engine, "bob@home.test"), std::nullopt);
}

TEST_F(Records, ARecordThatDoesNotReadCountsAsAbsentAndSaysSo) {
  struct Case {
    const char* name;
    // Three ways to be unreadable: a JSON list cut short, valid JSON of the wrong shape, and seven
    // bytes where a count takes eight.
    std::string bytes;
  } cases[] = {{"leaving", "[\"c1\","}, {"leaving", "{\"c1\":1}"}, {"sync.reached", "1234567"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.bytes);
    // Drops the lines of the previous case, so that lines[0] belongs to this one.
    lines.clear();
    engine.records[c.name] = crypto::SecretBytes(c.bytes.begin(), c.bytes.end());
    if (std::string_view(c.name) == "leaving") {
      EXPECT_EQ(kList.read(&engine), std::nullopt);
      // The same unreadable record gives nullopt through read and an empty list here, so a caller
      // of this form sees the failure only in the log.
      EXPECT_TRUE(kList.read_or_empty(&engine).empty());
    } else {
      EXPECT_EQ(kCount.read(&engine), std::nullopt);
    }
    ASSERT_FALSE(lines.empty());
    // The log puts "zolt_client::" before the target's own name, and the message must name the
    // record in parentheses.
    EXPECT_TRUE(lines[0].starts_with("zolt_client::records_test: ")) << lines[0];
    EXPECT_NE(lines[0].find(std::string("(") + c.name + ") could not be read: "), std::string::npos)
        << lines[0];
    EXPECT_EQ(text_of(engine, c.name), c.bytes);  // left as it was
  }
}

// A null engine is a valid argument: writes and erases do nothing, reads find nothing, and no line
// is logged, unlike for an unreadable record.
TEST_F(Records, WithoutAnEngineNothingIsStored) {
  kList.write(nullptr, {"c1"});
  kList.erase(nullptr);
  EXPECT_FALSE(kList.stored(nullptr));
  EXPECT_EQ(kList.read(nullptr), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zolt_client
