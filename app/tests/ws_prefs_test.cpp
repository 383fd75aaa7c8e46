// Workspace-mode preferences from the page: the checks at and past their limits, the grants kept
// as stored, and the stamp; on a device without a server.
#include <gtest/gtest.h>

#include "local_support.hpp"

namespace {

using app_test::bad;

TEST(WsPrefs, ChecksAtAndPastTheLimits) {
  app_test::LocalDevice ann;
  EXPECT_EQ(ann.ok("ws_prefs")["updated"], 0);
  auto set = [&](nlohmann::json prefs) { return ann.call("ws_set_prefs", {{"prefs", prefs}}); };
  std::vector<std::string> fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back("k" + std::to_string(i));
  std::vector<std::string> fifty_and_repeat(fifty_one.begin(), fifty_one.end() - 1);
  fifty_and_repeat.push_back(" K3 ");
  const std::pair<nlohmann::json, app::Answer> cases[] = {
      {{{"keywords", {std::string(65, 'k')}}}, bad("keywords are 1..64 characters")},
      {{{"keywords", {"a\tb"}}}, bad("keywords are 1..64 characters")},
      {{{"keywords", fifty_one}}, bad("at most 50 keywords")},
      {{{"sections", {std::string(41, 's')}}}, bad("section names are 1..40 characters")},
      {{{"sections", {" "}}}, bad("section names are 1..40 characters")},
      {{{"dnd", {{"start_min", 0}, {"end_min", 1440}, {"except", nlohmann::json::array()}}}},
       bad("do-not-disturb times are minutes 0..1439")},
      {{{"systems", {{"bot@h.x", {{"granted", 1}, {"label", "Bot"}, {"notify", true}}}}}},
       bad("bot@h.x is not an allowed system; verify it and use grant_system")},
      {{{"keywords", fifty_and_repeat}, {"sections", {"Ops", "ops", "Ops"}}}, "null"},
  };
  for (const auto& [prefs, want] : cases) EXPECT_EQ(set(prefs), want) << prefs.dump().substr(0, 80);
  const nlohmann::json stored = ann.ok("ws_prefs");
  EXPECT_EQ(stored["keywords"].size(), 50u);
  EXPECT_EQ(stored["sections"], nlohmann::json({"Ops", "ops"}));
  ASSERT_EQ(set({{"keywords", {" Outage ", "outage", ""}},
                 {"keywords", {" Outage ", "outage", ""}},
                 {"dnd", {{"start_min", 1320}, {"end_min", 420}, {"except", {"b@h.x", "a@h.x", "B@h.x"}}}}}),
            "null");
  EXPECT_EQ(ann.ok("ws_prefs")["keywords"], nlohmann::json({"outage"}));
  EXPECT_EQ(ann.ok("ws_prefs")["dnd"]["except"], nlohmann::json({"a@h.x", "b@h.x"}));
}

// A grant made on another device after the page loaded its copy survives that copy's save; the
// page may rename a grant and switch its notifications but not move its time.
TEST(WsPrefs, AStalePageCopyKeepsTheStoredGrants) {
  app_test::LocalDevice ann;
  zolt_client::SystemGrant ci{1000, "CI", true}, deploy{2000, "Deploy", true};
  ann.state().ws.prefs.systems = {{"ci@h.x", ci}, {"deploy@h.x", deploy}};
  ann.state().ws.prefs.updated = 5;
  // The page's copy knew only ci, and changes its label (with a control character) and time.
  const nlohmann::json page = {
      {"enabled", true},
      {"systems", {{"ci@h.x", {{"granted", 9}, {"label", "Build\u0007 bot"}, {"notify", false}}}}},
      {"updated", 999999999999999}};
  ASSERT_EQ(ann.call("ws_set_prefs", {{"prefs", page}}), "null");
  const auto& stored = ann.state().ws.prefs;
  ASSERT_EQ(stored.systems.size(), 2u);
  EXPECT_EQ(stored.systems.at("ci@h.x").granted, 1000u);
  EXPECT_EQ(stored.systems.at("ci@h.x").label, "Build bot");
  EXPECT_FALSE(stored.systems.at("ci@h.x").notify);
  EXPECT_EQ(stored.systems.at("deploy@h.x"), deploy);
  EXPECT_TRUE(stored.enabled);
  const std::uint64_t first = stored.updated;
  EXPECT_LT(first, 999999999999999u);
  ASSERT_EQ(ann.call("ws_set_prefs", {{"prefs", page}}), "null");
  EXPECT_GT(ann.state().ws.prefs.updated, first);
  EXPECT_TRUE(ann.saved());
}

}  // namespace
