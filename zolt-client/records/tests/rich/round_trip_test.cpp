// Every rich record written, read back and written again gives the same text.
#include <gtest/gtest.h>

#include "../message/helpers.hpp"
#include "zolt_client/records/rich/bookmarks.hpp"
#include "zolt_client/records/rich/bundle_rich.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_client/records/rich/rich_state.hpp"

namespace zolt_client {
namespace {

using records_test::expect_stable;

// Records are built from the inside out and reused: the avatar goes into the profile, the settings
// into the receipts, and those with the saved item into the full state. A failure in a small
// record therefore tends to repeat in the larger ones, so look at the first failing check first.
TEST(RoundTrip, RichRecords) {
  // The largest u64. It has to travel as an integer, since a double cannot hold it exactly.
  Avatar avatar{"QQ==", 18446744073709551615u};
  expect_stable(avatar);
  ProfileState profile{avatar, "aGk=", {{"u@h", Avatar{"Qg==", 1}}}, {{"c", "digest"}}, 4, {}};
  expect_stable(profile);
  ReceiptSettings settings{false, true, {{"c", ConversationReceipts{true, std::nullopt}}}, 9, {}};
  expect_stable(settings);
  expect_stable(ConversationReceipts{false, true});
  ReceiptsState receipts{settings, {{"c", {"m1", "m2"}}}, {{"d", {"m3"}}}, 0, {}};
  expect_stable(receipts);
  Message m;
  m.id = "m1";
  // A quote and a control character force the writer to escape and the reader to undo it.
  m.body = "text with \"quotes\" and \x01";
  SavedItem item{"c", "title", 5, m};
  expect_stable(item);
  expect_stable(Reminder{"r", "c", "m", 1, "note \u00e9", true, false, 2});
  expect_stable(Scheduled{"s", "c", "text", "root", 1, "dev", true, true, "failed", 2});
  LaterState later;
  later.reminders["r"] = Reminder{"r", "c", "m", 1, "", false, false, 2};
  later.scheduled["s"] = Scheduled{"s", "c", "t", std::nullopt, 1, "d", false, false, std::nullopt, 2};
  expect_stable(later);
  FindState find;
  find.bookmarks["c"]["b"] = Bookmark{"b", "T", std::nullopt, "m", false, "u@h", 3};
  find.sent_roster["c"] = "r";
  expect_stable(find);
  RichState rich;
  rich.saved["m1"] = item;
  rich.receipts = receipts;
  rich.profile = profile;
  rich.blob_expiries = {{"b", 1}, {"c", 2}};
  rich.blob_deletes = {"d"};
  rich.ttl_announced["c"] = "x";
  rich.gaps["c"] = 4294967295u;
  OutboxItem out{"i",
                 "c",
                 1,
                 2,
                 3,
                 "e",
                 "network",
                 "t",
                 "r",
                 std::nullopt,
                 OutRich{"th", {"a"}, TaskRequest{"t", "T", {}, {}, false}},
                 {}};
  rich.outbox = {out};
  // The full state is written by appending to a string, so both passes are spelled out. Equal
  // texts alone would not reveal a member that the writer leaves out, which is why the records are
  // compared as well.
  std::string first;
  rich.serialize(first);
  std::string second;
  RichState::from_str(first)->serialize(second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*RichState::from_str(first), rich);
  WorkspacePrefs prefs;
  prefs.updated = 1;
  // The bundle is built from the state and the preferences, and its from_value returns the record
  // directly, with no failure to check.
  BundleRich bundle = BundleRich::build(rich, prefs);
  std::string b1, b2;
  bundle.serialize(b1);
  BundleRich::from_value(records_test::json_of(b1)).serialize(b2);
  EXPECT_EQ(b1, b2);
}

// The text goes through a parsed value first, so the second gaps replaces the first: the result is
// d alone, neither a merge with c nor a duplicate field error.
TEST(RoundTrip, ARepeatedKeyInTheStoredTextCountsOnceOnTheValueRoad) {
  const RichState r = *RichState::from_str(R"({"gaps":{"c":1},"gaps":{"d":2},"blob_deletes":["x"]})");
  EXPECT_EQ(r.gaps, (std::map<std::string, std::uint32_t>{{"d", 2}}));
  EXPECT_EQ(r.blob_deletes.size(), 1u);
  // The first reminders has an unreadable entry, but the later empty one has already taken its
  // place when the reader runs.
  auto later = LaterState::from_value(records_test::json_of(R"({"reminders":{"a":1},"reminders":{}})"));
  EXPECT_TRUE(later);
}

}  // namespace
}  // namespace zolt_client
