/*
 * Checks that RichState can be built from whatever was stored: from_value returns a record
 * directly, with defaults in place of unreadable members, and from_str fails only on malformed
 * text. What could not be read is kept with the record and written back by serialize, for a single
 * member or for the whole value, until the record is changed. SavedItem is the strict counterpart,
 * with exact errors for each bad input. Its tests also cover how make prepares a message for
 * saving and how list_json orders and masks the saved items.
 */
#include "zolt_client/records/rich/rich_state.hpp"

#include <gtest/gtest.h>

#include "../message/helpers.hpp"
#include "zolt_client/records/message/saved.hpp"

namespace zolt_client {
namespace {

using records_test::error_of;
using records_test::json_of;

// Discards the warnings that unreadable input may cause, since most tests here feed such input on
// purpose. The SavedItem tests do not use this fixture.
class RichStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kept::set_warning_sink([](std::string_view) {});
  }
  void TearDown() override { kept::set_warning_sink(nullptr); }
};

// The eight keys in the order serialize writes them. The comparison is verbatim, so adding,
// renaming or reordering a written member, here or in the nested records, changes this text.
const std::string kDefault =
    R"({"saved":{},"receipts":{"settings":{"delivered":true,"read":false,"conversations":{},"updated":0},)"
    R"("pending_delivered":{},"pending_read":{}},"profile":{"mine":null,"from_home":null,"others":{},)"
    R"("announced":{},"removed_at":0},"blob_expiries":[],"blob_deletes":[],"ttl_announced":{},"gaps":{},"outbox":[]})";

// Spliced into larger texts that are compared with written output, so its keys must stay in the
// order the message writer uses.
const std::string kMessage = R"({"id":"m1","from":"a@h/d","body":"b","ts":1,"mine":true})";

TEST_F(RichStateTest, DefaultWritesAllEightKeys) {
  std::string out;
  RichState{}.serialize(out);
  EXPECT_EQ(out, kDefault);
  // No shape of parsed value is an error. Even an array of nine elements, one more than there are
  // members, gives the default record instead of a length message.
  for (const char* v : {"{}", "[]", R"("x")", "5", "[{},{},{},[],[],{},{},[],1]"}) {
    const RichState r = RichState::from_value(json_of(v));
    EXPECT_TRUE(r.saved.empty() && r.outbox.empty()) << v;
    EXPECT_TRUE(r.receipts.settings.delivered && !r.receipts.settings.read) << v;
  }
  EXPECT_FALSE(RichState::from_str("{"));  // malformed text is the only failure
}

// The expected result is given per member: a flag says whether that member should still have
// content after the read.
TEST_F(RichStateTest, OneBadEntryEmptiesOnlyItsMember) {
  // Valid neighbours that have to survive whatever the tested member contains. The braces are
  // added in the loop. Two rows bring their own gaps, which repeats the key; the later value
  // replaces this one, as the row with 4294967296 shows by expecting gaps to be empty.
  const std::string base = R"("blob_deletes":["b1","b2"],"gaps":{"c":3},"ttl_announced":{"c":"d"})";
  struct Case {
    const char* member;
    bool expiries;
    bool gaps;
    bool outbox;
  };
  // One bad entry takes its good neighbours with it: ["b",5] is lost because the next pair has
  // three elements or a fractional time, and the first outbox item is lost because the second has
  // a negative created. For gaps the limit is the largest u32: 4294967295 is kept, and one more
  // empties the map.
  const Case cases[] = {
      {R"("blob_expiries":[["b",5],["c",6]])", true, true, false},
      {R"("blob_expiries":[["b",5],["c",6,7]])", false, true, false},
      {R"("blob_expiries":[["b",5],["c",1.5]])", false, true, false},
      {R"("blob_expiries":[["b",5]],"gaps":{"c":4294967296})", true, false, false},
      {R"("blob_expiries":[["b",5]],"gaps":{"c":4294967295})", true, true, false},
      {R"("outbox":[{"id":"i","conversation":"c","created":1},{"id":"j","conversation":"c","created":-1}])",
       false, true, false},
      {R"("outbox":[{"id":"i","conversation":"c","created":1}])", false, true, true},
  };
  for (const auto& c : cases) {
    const RichState r = RichState::from_value(json_of("{" + base + "," + c.member + "}"));
    EXPECT_EQ(!r.blob_expiries.empty(), c.expiries) << c.member;
    EXPECT_EQ(!r.gaps.empty(), c.gaps) << c.member;
    EXPECT_EQ(!r.outbox.empty(), c.outbox) << c.member;
    EXPECT_EQ(r.blob_deletes.size(), 2u) << c.member;
    EXPECT_EQ(r.ttl_announced.size(), 1u) << c.member;
  }
}

// The text spells out each key in written order, nulls included, because the output is compared
// with it character by character.
TEST_F(RichStateTest, FullRecordRoundTripsAndSkipsUnknownKeys) {
  const std::string text =
      R"({"saved":{"m1":{"conversation":"c","title":"T","saved_at":3,"message":)" + kMessage +
      R"(}},"receipts":{"settings":{"delivered":false,"read":true,"conversations":{"c":{"delivered":null,"read":false}},"updated":4},)"
      R"("pending_delivered":{"c":["a","b"]},"pending_read":{}},"profile":{"mine":{"b64":"QQ==","ts":2},)"
      R"("from_home":null,"others":{"u@h":{"b64":"Qg==","ts":1}},"announced":{"c":"x"},"removed_at":0},)"
      R"("blob_expiries":[["b",5]],"blob_deletes":["d"],"ttl_announced":{"c":"r"},"gaps":{"c":2},)"
      R"("outbox":[{"id":"i","conversation":"c","created":1,"tries":0,"next_try":0,"error":"","text":"hi",)"
      R"("reply_to":null,"upload":null,"rich":null}]})";
  auto parsed = json_of(text);
  // A key this record does not know neither fails the read nor shows up in the output, which must
  // still equal the text without it.
  parsed["newer"] = 1;
  const RichState r = RichState::from_value(parsed);
  std::string out;
  r.serialize(out);
  EXPECT_EQ(out, text);
  EXPECT_EQ(RichState::from_str(out)->outbox.front().text, std::optional<std::string>("hi"));
}

// The second item has only an id, so the outbox reads as empty. The stored array is kept all the
// same and written back; otherwise the next save would erase the readable first item too.
TEST_F(RichStateTest, UnreadableStoredMembersGoBackUnchanged) {
  const std::string bad_outbox = R"([{"id":"i","conversation":"c","created":1},{"id":"j"}])";
  const RichState r = RichState::from_value(json_of(R"({"outbox":)" + bad_outbox + R"(,"gaps":{"c":1}})"));
  EXPECT_TRUE(r.outbox.empty());
  std::string out;
  r.serialize(out);
  // The rich member is read from a parsed value, so the kept text lists its keys in order.
  EXPECT_NE(out.find(R"("outbox":[{"conversation":"c","created":1,"id":"i"},{"id":"j"}])"), std::string::npos)
      << out;
  // A rich member that is not a record at all is kept whole.
  const RichState whole = RichState::from_value(json_of(R"(["x",1,2,3,4,5,6,7,8])"));
  out.clear();
  whole.serialize(out);
  EXPECT_EQ(out, R"(["x",1,2,3,4,5,6,7,8])");
  // Once the program changes the record, its own content is written.
  RichState changed = whole;
  changed.blob_deletes.push_back("b");
  out.clear();
  changed.serialize(out);
  EXPECT_NE(out.find(R"("blob_deletes":["b"])"), std::string::npos) << out;
}

// An empty title and a saved_at of 0 are valid, but a missing title is not. Errors from the nested
// message come through unchanged, as with the missing from. The array form works on both levels at
// once, with the message as an inner array.
TEST(SavedItem, Cases) {
  const std::string item = R"({"conversation":"c","title":"","saved_at":0,"message":)" + kMessage + "}";
  const std::pair<std::string, std::string> cases[] = {
      {item, ""},
      {R"({"conversation":"c","saved_at":0,"message":)" + kMessage + "}", "missing field `title`"},
      {R"({"conversation":"c","title":"t","saved_at":1.5,"message":)" + kMessage + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"conversation":"c","title":"t","saved_at":-1,"message":)" + kMessage + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"conversation":"c","title":"t","saved_at":1,"message":{"id":"x"}})", "missing field `from`"},
      {R"(["c","t",1,["m1","a@h/d","b",1,true]])", ""},
      {R"(["c","t",1])", "invalid length 3, expected struct SavedItem with 4 elements"},
      {R"(["c","t",1,)" + kMessage + ",2]", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct SavedItem"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(error_of(SavedItem::from_value(json_of(text))), error) << text;
  // Cutting the opening brace off item lets an unknown key be placed first. The output must equal
  // item again, so x is skipped without disturbing the members after it.
  auto extra = SavedItem::from_value(json_of(R"({"x":1,)" + item.substr(1)));
  ASSERT_TRUE(extra);
  EXPECT_EQ(jsonrec::to_string(*extra), item);
  // The map keeps the outer key, "other", even though the message inside has the id m1.
  auto map = SavedItem::read_map(json_of(R"({"other":)" + item + "}"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->begin()->first, "other");
  // One unreadable entry fails the whole map instead of being left out of it.
  EXPECT_FALSE(SavedItem::read_map(json_of(R"({"a":)" + item + R"(,"b":1})")));
}

TEST(SavedItem, MakeDropsTheTimerAndListOrdersNewestFirst) {
  Message m = *Message::from_str(kMessage);
  // The timer fields are set only so that make has something to clear; a saved copy must not carry
  // an expiry along.
  m.ttl = 60;
  m.expires_ms = 61000;
  m.att = Attachment{};
  m.att->id = "f";
  m.att->key = "secret-key";
  const SavedItem item = SavedItem::make("c", "T", 9, m);
  EXPECT_FALSE(item.message.ttl || item.message.expires_ms);
  const std::string text = jsonrec::to_string(item);
  EXPECT_EQ(text.find("ttl"), std::string::npos);
  EXPECT_EQ(text.find("expires_ms"), std::string::npos);
  // A round trip through the parsed value must keep the attachment and its key, since storage
  // needs the real one.
  EXPECT_EQ(*SavedItem::from_value(item.to_value()), item);

  SavedItem::Map saved;
  // Each message takes the map key as its id, so the order of the list can be read off the ids
  // below.
  auto add = [&](std::string id, std::uint64_t at) {
    Message copy = m;
    copy.id = id;
    saved[id] = SavedItem::make("c", "T", at, copy);
  };
  add("b", 5);
  add("a", 5);
  add("c", 7);
  // Newest first gives c with time 7. The tie at 5 is settled by key, a before b, although b was
  // added first.
  const auto list = json_of(SavedItem::list_json(saved));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["message"]["id"], "c");
  EXPECT_EQ(list[1]["message"]["id"], "a");
  EXPECT_EQ(list[2]["message"]["id"], "b");
  // The listing blanks the attachment key in its own output only; the stored item still has it, as
  // the next check shows.
  EXPECT_EQ(list[0]["message"]["att"]["key"], "");
  EXPECT_EQ(saved.at("c").message.att->key, "secret-key");
}

}  // namespace
}  // namespace zolt_client
