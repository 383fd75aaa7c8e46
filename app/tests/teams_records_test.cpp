/*
 * Pins the exact JSON text of the workspace structs, so that a renamed, reordered or dropped key
 * fails here. A test fills a struct by hand, turns it into text with json() and compares either
 * the whole text or the fragment it cares about. Defaults count as much as set values, since
 * untouched fields are written out too. Unread counts are also summed, to show where the total
 * stops growing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "app/workspaces/records.hpp"
#include "support.hpp"

using app_test::expect_stable;
using app_test::json;
namespace workspaces = app::workspaces;

namespace {
constexpr const char* kDefaultSettings =
    R"({"invite":"everyone","create_public":"everyone","create_private":"everyone","default_ttl":null,)"
    R"("default_channels":[],"icon":null})";
}

// Fields left alone still appear: an empty topic, "enforced" false, the role "member" and empty
// maps, so a reader of the JSON finds the same keys with or without a log.
TEST(TeamInfo, WithoutValidatedLogWritesEmptyRulesAndDefaultSettings) {
  zolt_client::team::TeamInfo t;
  t.id = "0123456789abcdef0123456789abcdef";
  t.name = "Ops";
  t.members = {"ann@h", "bob@h"};
  t.created = 1700000000000;
  EXPECT_EQ(json(t), R"({"id":"0123456789abcdef0123456789abcdef","name":"Ops","topic":"",)"
                     R"("members":["ann@h","bob@h"],"channels":[],"created":1700000000000,"unread":0,)"
                     R"("enforced":false,"role":"member","roles":{},"settings":)" +
                         std::string(kDefaultSettings) +
                         R"(,"banned":[],"groups":{},"unsent":0,"removing":[]})");
  expect_stable(t);
}

// Keys sort by byte value, not by alphabet: "Bob@h" comes before "ann@h" because capital B is 0x42
// and small a is 0x61. The roles and groups are given out of order here to show it.
TEST(TeamInfo, EnforcedMapsComeInAscendingKeyOrder) {
  zolt_client::team::TeamInfo t;
  t.enforced = true;
  t.role = zolt_client::TeamRole::owner;
  t.roles = {{"zed@h", zolt_client::TeamRole::guest},
             {"ann@h", zolt_client::TeamRole::owner},
             {"Bob@h", zolt_client::TeamRole::admin}};
  t.groups = {{"oncall", {"zed@h", "ann@h"}}, {"leads", {"ann@h"}}};
  t.banned = {"mal@h"};
  t.unsent = 2;
  t.removing = {"mal@h"};
  t.settings.invite = zolt_client::Allowed::admins;
  t.settings.default_ttl = 86400;
  t.settings.default_channels = {"c1"};
  auto text = json(t);
  EXPECT_NE(text.find(R"("role":"owner","roles":{"Bob@h":"admin","ann@h":"owner","zed@h":"guest"})"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("settings":{"invite":"admins","create_public":"everyone","create_private":"everyone",)"
                R"("default_ttl":86400,"default_channels":["c1"],"icon":null})"),
      std::string::npos)
      << text;
  // Group members keep their stored order.
  EXPECT_TRUE(text.ends_with(
      R"("banned":["mal@h"],"groups":{"leads":["ann@h"],"oncall":["zed@h","ann@h"]},"unsent":2,)"
      R"("removing":["mal@h"]})"))
      << text;
  expect_stable(t);
}

TEST(ChannelView, MembersIsACountAndKeywordsAreKeys) {
  // The values are positional, so moving a field in ChannelView changes what they mean.
  // Neighbouring flags differ where a swap would otherwise compile unnoticed, such as archived
  // false next to default true.
  zolt_client::team::ChannelView c{
      "c1", "general", "all hands", true, false, true, 12, true, false, zolt_client::Allowed::admins, true};
  EXPECT_EQ(json(c),
            R"({"id":"c1","name":"general","topic":"all hands","public":true,"archived":false,)"
            R"("default":true,"members":12,"joined":true,"pending":false,"posting":"admins","admin":true})");
  zolt_client::team::TeamInfo t;
  // The second, untouched channel shows the defaults inside a list: no members, not joined,
  // everyone may post.
  t.channels = {c, zolt_client::team::ChannelView{}};
  auto text = json(t);
  EXPECT_NE(text.find(R"("channels":[{"id":"c1",)"), std::string::npos);
  EXPECT_NE(text.find(R"("members":0,"joined":false,"pending":false,"posting":"everyone","admin":false}])"),
            std::string::npos);
  expect_stable(c);
}

TEST(SumUnread, SaturatesAtTheLargestU32) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::uint32_t> counts;
    std::uint32_t sum;
  };
  const Case cases[] = {
      {{}, 0},
      {{1, 2, 3}, 6},
      {{kMax - 1, 1}, kMax},
      {{kMax - 1, 2}, kMax},
      {{kMax, kMax, kMax}, kMax},
      {{3000000000u, 3000000000u, 5}, kMax},
  };
  // The sum stops at 4294967295 instead of wrapping. With plain 32-bit addition kMax - 1 plus 2
  // would give 0, and 3000000000 twice plus 5 would give 1705032709.
  for (const auto& c : cases) EXPECT_EQ(workspaces::sum_unread(c.counts), c.sum);
  zolt_client::team::TeamInfo t;
  t.unread = workspaces::sum_unread(cases[4].counts);
  EXPECT_NE(json(t).find(R"("unread":4294967295,)"), std::string::npos);
}

TEST(TeamMember, EmbedsProfileAndPresence) {
  // The profile starts empty and gets two fields below; its other texts are still written, as "".
  zolt_client::team::TeamMember m{"ann@h", zolt_client::TeamRole::admin, {}, zolt_client::Presence::dnd};
  m.profile.display_name = "Ann";
  m.profile.status_until = 1700000000000;
  EXPECT_EQ(json(m),
            R"({"account":"ann@h","role":"admin","profile":{"display_name":"Ann","title":"","pronouns":"",)"
            R"("time_zone":"","status_emoji":"","status_text":"","status_until":1700000000000},)"
            R"("presence":"dnd"})");
  expect_stable(m);
}

TEST(ThreadView, AllKeys) {
  workspaces::ThreadView v{"c1", "m1", "first line", 4, 1, 1700000000123};
  EXPECT_EQ(json(v), R"({"conversation":"c1","root":"m1","preview":"first line","replies":4,"unread":1,)"
                     R"("last_ts":1700000000123})");
  expect_stable(v);
}
