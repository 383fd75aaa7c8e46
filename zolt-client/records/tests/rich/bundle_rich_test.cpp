/*
 * Checks the bundle that carries saved items, settings, profile pictures and workspace preferences
 * from one state to another. Reading never fails as a whole in these cases: each unusable member
 * falls back to its default by itself. build() gathers the bundle from a RichState and the
 * preferences, and merge_into() then settles each part against what the receiving state already
 * holds.
 */
#include "zolt_client/records/rich/bundle_rich.hpp"

#include <gtest/gtest.h>

#include "../message/helpers.hpp"

namespace zolt_client {
namespace {

using records_test::json_of;

const std::string kSettings = R"({"delivered":true,"read":false,"conversations":{},"updated":0})";

TEST(BundleRich, DefaultFormAndLenientMembers) {
  std::string out;
  BundleRich{}.serialize(out);
  EXPECT_EQ(out, R"({"saved":{},"settings":)" + kSettings + R"(,"profiles":{},"my_avatar":null,"ws":null})");
  // Even a number, or an array with one element too many, reads as the default bundle.
  for (const char* v : {"{}", "[]", "5", "[{},{},{},null,null,1]"})
    EXPECT_EQ(BundleRich::from_value(json_of(v)), BundleRich{}) << v;
  // One bad entry discards its whole map: v has a number for b64, so the well-formed u is lost
  // too. The avatar lacks ts and becomes absent, yet the settings next to it are still read.
  const BundleRich b = BundleRich::from_value(json_of(
      R"({"saved":{"m":1},"settings":{"read":true,"updated":3},"profiles":{"u":["QQ==",1],"v":{"b64":1}},)"
      R"("my_avatar":{"b64":"QQ=="},"ws":"x","zzz":1})"));
  EXPECT_TRUE(b.saved.empty());
  EXPECT_TRUE(b.settings.read);
  EXPECT_TRUE(b.profiles.empty());
  EXPECT_FALSE(b.my_avatar);
  EXPECT_FALSE(b.ws);
  // An avatar may also be an array of b64 and ts; it is written back as an object.
  const BundleRich with_ws =
      BundleRich::from_value(json_of(R"({"ws":{"updated":4},"my_avatar":["QQ==",2]})"));
  ASSERT_TRUE(with_ws.ws);
  EXPECT_EQ(with_ws.ws->updated, 4u);
  EXPECT_EQ(with_ws.my_avatar, (Avatar{"QQ==", 2}));
  out.clear();
  with_ws.serialize(out);
  EXPECT_NE(out.find(R"(,"my_avatar":{"b64":"QQ==","ts":2},"ws":{)"), std::string::npos) << out;
}

TEST(BundleRich, BuildAndMerge) {
  RichState exporter;
  exporter.saved["a"] = SavedItem{"c", "T", 1, Message{}};
  exporter.saved["b"] = SavedItem{"c", "bundle", 2, Message{}};
  exporter.receipts.settings.updated = 10;
  exporter.receipts.settings.read = true;
  exporter.profile.others["u"] = Avatar{"new", 5};
  exporter.profile.others["v"] = Avatar{"old", 1};
  exporter.profile.mine = Avatar{"me", 7};
  const BundleRich b = BundleRich::build(exporter, WorkspacePrefs{});
  EXPECT_FALSE(b.ws);  // never saved
  // Preferences enter the bundle once updated is set; the default ones above are left out.
  WorkspacePrefs saved_prefs;
  saved_prefs.updated = 3;
  EXPECT_TRUE(BundleRich::build(exporter, saved_prefs).ws);
  EXPECT_EQ(b.saved.size(), 2u);

  // Each part has its own rule on ties. Settings are replaced only by strictly newer ones, so 10
  // against 10 changes nothing, while a picture with an equal ts is replaced.
  RichState local;
  local.saved["b"] = SavedItem{"c", "local", 3, Message{}};
  local.receipts.settings.updated = 10;             // equal: the local settings stay
  local.profile.others["u"] = Avatar{"mine-u", 5};  // equal ts: the bundle's picture wins
  local.profile.others["v"] = Avatar{"newer", 2};   // newer locally: kept
  local.profile.mine = Avatar{"local-me", 8};
  b.merge_into(local);
  EXPECT_EQ(local.saved.size(), 2u);
  EXPECT_EQ(local.saved.at("b").title, "local");
  EXPECT_FALSE(local.receipts.settings.read);
  EXPECT_EQ(local.profile.others.at("u").b64, "new");
  EXPECT_EQ(local.profile.others.at("v").b64, "newer");
  EXPECT_EQ(local.profile.mine->b64, "local-me");

  // The other side of both rules: local settings from 9 give way to 10, and the own picture with 7
  // on both sides is taken from the bundle.
  RichState older;
  older.receipts.settings.updated = 9;
  older.profile.mine = Avatar{"older-me", 7};
  b.merge_into(older);
  EXPECT_TRUE(older.receipts.settings.read);
  EXPECT_EQ(older.profile.mine->b64, "me");
}

}  // namespace
}  // namespace zolt_client
