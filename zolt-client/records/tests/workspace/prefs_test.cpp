/*
 * Checks the JSON forms of the workspace records: the preferences with their quiet hours and
 * system grants, the `WsState` around them, task trees and the sync bodies. `Dnd` and
 * `SystemGrant` report an error when read on their own, but inside `WorkspacePrefs` the same error
 * only resets the field that holds them. `WorkspacePrefs` itself still refuses a value of the
 * wrong overall shape, and `WsState` in turn replaces such preferences with the defaults. Most
 * tests therefore pair a strict reading with a lenient one.
 */
#include "zolt_client/records/workspace/prefs.hpp"

#include <gtest/gtest.h>

#include "../team/support.hpp"
#include "zolt_client/base/kept.hpp"
#include "zolt_client/records/workspace/sync_bodies.hpp"

namespace zc = zolt_client;
using team_test::value;
using zc::NotifyLevel;

namespace {
// Records a failure when the text is refused but still returns defaults, so the remaining checks
// of the test run.
zc::WorkspacePrefs prefs(std::string_view text) {
  auto r = zc::WorkspacePrefs::deserialize(value(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : zc::WorkspacePrefs{};
}
void quiet(std::string_view) {}

// Keys stand in the order `serialize` writes them. The `WsState` test embeds the same text, so a
// change of the defaults shows in both places.
constexpr const char* kDefaultText =
    R"({"enabled":false,"default_direct":"all","default_group":"all","default_channel":"mentions","people":{},)"
    R"("keywords":[],"dnd":null,"sections":[],"systems":{},"updated":0})";
}  // namespace

TEST(WorkspacePrefs, DefaultForms) {
  EXPECT_EQ(zc::WorkspacePrefs{}.serialize(), kDefaultText);
  EXPECT_EQ(prefs("{}"), zc::WorkspacePrefs{});
  EXPECT_EQ(prefs(R"({"x":1})"), zc::WorkspacePrefs{});
  // The value form sorts its keys by name, so `default_channel` comes first here, though `enabled`
  // leads in the serialized text.
  EXPECT_EQ(jsonrec::dump(zc::WorkspacePrefs{}.to_value()),
            R"({"default_channel":"mentions","default_direct":"all","default_group":"all","dnd":null,)"
            R"("enabled":false,"keywords":[],"people":{},"sections":[],"systems":{},"updated":0})");
  EXPECT_EQ(jsonrec::to_string(zc::Dnd{1320, 420, {"a@h"}}),
            R"({"start_min":1320,"end_min":420,"except":["a@h"]})");
  EXPECT_EQ(jsonrec::dump(zc::SystemGrant{5, "CI", false}.to_value()),
            R"({"granted":5,"label":"CI","notify":false})");
}

TEST(WorkspacePrefs, LenientFields) {
  // An unreadable level becomes `all`, which is not the default of this field: a missing
  // `default_channel` gives `mentions`, a null or unknown one gives `all`.
  EXPECT_EQ(prefs(R"({"default_channel":"loud"})").default_channel, NotifyLevel::all);
  EXPECT_EQ(prefs(R"({"default_channel":null})").default_channel, NotifyLevel::all);
  // A level may also come as an object with the name as its key and null as its value. Letter case
  // counts, so `Mentions` below is an unknown name.
  EXPECT_EQ(prefs(R"({"default_direct":{"none":null}})").default_direct, NotifyLevel::none);
  EXPECT_EQ(prefs(R"({"default_group":"Mentions"})").default_group, NotifyLevel::all);
  EXPECT_EQ(prefs(R"({"enabled":"yes"})").enabled, false);
  // One unknown setting empties the whole map, the good entry for `a` included.
  EXPECT_TRUE(prefs(R"({"people":{"a":"always","b":"sometimes"}})").people.empty());
  EXPECT_EQ(prefs(R"({"people":{"a":"always","b":{"never":null}}})").people.size(), 2u);
  EXPECT_TRUE(prefs(R"({"keywords":["a",1]})").keywords.empty());
  EXPECT_TRUE(prefs(R"({"sections":"a"})").sections.empty());
  for (const char* u : {"-1", "1.5", R"("5")"})
    EXPECT_EQ(prefs(std::string(R"({"updated":)") + u + "}").updated, 0u);
  // The largest 64-bit value must survive exactly; a detour through a double would round it up by
  // one.
  EXPECT_EQ(prefs(R"({"updated":18446744073709551615})").updated, 18446744073709551615u);

  auto dnd = prefs(R"({"dnd":{"start_min":1320,"end_min":420}})").dnd;
  ASSERT_TRUE(dnd);
  EXPECT_EQ(*dnd, (zc::Dnd{1320, 420, {}}));
  // The span 1320 to 420 wraps past midnight: 1380 is after the start and 0 is before the end, so
  // both are quiet. The end itself is outside, so 420 is not. Without wrapping, 60 to 120 includes
  // its start, and equal ends make an empty span rather than a whole day.
  EXPECT_TRUE(dnd->quiet_at(1380));
  EXPECT_TRUE(dnd->quiet_at(0));
  EXPECT_FALSE(dnd->quiet_at(420));
  EXPECT_FALSE(dnd->quiet_at(600));
  EXPECT_FALSE((zc::Dnd{600, 600, {}}.quiet_at(600)));
  EXPECT_TRUE((zc::Dnd{60, 120, {}}.quiet_at(60)));
  // A missing or too large minute drops `dnd` entirely, whereas a bad `except` only empties that
  // list and leaves the hours in place.
  EXPECT_FALSE(prefs(R"({"dnd":{"start_min":1320}})").dnd);
  EXPECT_FALSE(prefs(R"({"dnd":{"start_min":70000,"end_min":1}})").dnd);
  EXPECT_EQ(prefs(R"({"dnd":{"start_min":1,"end_min":2,"except":[3]}})").dnd->except.size(), 0u);

  // Entry `b` has no `granted`, and that loses `a` as well. A missing `notify` is no error and
  // reads as true.
  EXPECT_TRUE(prefs(R"({"systems":{"a":{"granted":1,"label":"A"},"b":{"label":"B"}}})").systems.empty());
  EXPECT_TRUE(prefs(R"({"systems":{"a":{"granted":1,"label":"A"}}})").systems.at("a").notify);
  // An array fills the fields in order and may stop early; the rest keep their defaults.
  EXPECT_EQ(prefs(R"([true,"none"])"),
            (zc::WorkspacePrefs{.enabled = true, .default_direct = NotifyLevel::none}));
}

TEST(WorkspacePrefs, ShapeErrorsAndRecords) {
  auto text = zc::WorkspacePrefs::deserialize(value(R"("x")"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, R"(invalid type: string "x", expected struct WorkspacePrefs)");
  // Ten fields exist, so eleven elements are one too many. The numbers in the level places would
  // be forgiven; the length is not.
  auto long_array = zc::WorkspacePrefs::deserialize(value("[false,1,1,1,{},[],null,[],{},0,0]"));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message, "invalid length 11, expected fewer elements in array");
  EXPECT_FALSE(zc::WorkspacePrefs::from_value(nullptr));
  EXPECT_FALSE(zc::WorkspacePrefs::from_value(value("5")));
  EXPECT_TRUE(zc::WorkspacePrefs::from_value(value("{}")));

  // The wanted texts are searched for inside the message, so a case need not spell out all of it.
  // 65536 is the first minute value past the 16-bit range.
  const std::pair<const char*, const char*> dnd[] = {
      {R"({"end_min":1})", "missing field `start_min`"},
      {R"({"start_min":1})", "missing field `end_min`"},
      {"[1]", "invalid length 1, expected struct Dnd with 3 elements"},
      {"[1,2,[],4]", "invalid length 4, expected fewer elements in array"},
      {R"({"start_min":65536,"end_min":1})", "invalid value"},
      {"5", "expected struct Dnd"},
  };
  for (auto [t, want] : dnd) {
    auto r = zc::Dnd::deserialize(value(t));
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << t << ": " << r.error().message;
  }
  // `granted` and `label` are required. `notify` may be absent, but when present it must be a
  // boolean, so 1 is refused.
  const std::pair<const char*, const char*> grant[] = {
      {R"({"label":"x"})", "missing field `granted`"},
      {R"({"granted":1})", "missing field `label`"},
      {"[1]", "invalid length 1, expected struct SystemGrant with 3 elements"},
      {R"({"granted":1,"label":"x","notify":1})", "invalid type"},
  };
  for (auto [t, want] : grant) {
    auto r = zc::SystemGrant::deserialize(value(t));
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << t << ": " << r.error().message;
  }
  EXPECT_EQ(zc::SystemGrant::deserialize(value(R"([1,"x"])")).value(), (zc::SystemGrant{1, "x", true}));
}

TEST(WorkspacePrefs, RoundTrip) {
  // Every field differs from its default, so one lost on the way would break the equality. The
  // doubled keyword and the unsorted sections show that lists keep their duplicates and order,
  // while `people`, given with `b@h` first, is written by key.
  zc::WorkspacePrefs p{true,
                       NotifyLevel::none,
                       NotifyLevel::mentions,
                       NotifyLevel::all,
                       {{"b@h", zc::PersonNotify::never}, {"a@h", zc::PersonNotify::always}},
                       {"deploy", "deploy"},
                       zc::Dnd{1320, 420, {"boss@h"}},
                       {"Work", "Home"},
                       {{"ci@h", {7, "CI", false}}},
                       99};
  auto back = zc::WorkspacePrefs::deserialize(value(p.serialize()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->serialize(), p.serialize());
  EXPECT_EQ(zc::WorkspacePrefs::deserialize(p.to_value()).value(), p);
  EXPECT_LT(p.serialize().find("a@h"), p.serialize().find("b@h"));
}

TEST(WsState, ReadOrDefault) {
  // This test provokes unreadable values on purpose, so their warnings are discarded until the
  // sink is reset at the end.
  zc::kept::set_warning_sink(quiet);
  EXPECT_EQ(zc::WsState{}.serialize(),
            std::string(R"({"prefs":)") + kDefaultText + R"(,"meta_announced":{},"trees":{}})");
  // Broken JSON yields no state, while the valid `5` yields a default state that remembers the 5.
  EXPECT_FALSE(zc::WsState::read_or_default(R"({"prefs":)"));
  auto five = zc::WsState::read_or_default("5");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->prefs, zc::WorkspacePrefs{});
  { EXPECT_EQ(five->serialize(jsonrec::Form::stored), "5") << "the stored value is kept for the next save"; }
  auto partial = zc::WsState::read_or_default(
      R"({"prefs":5,"meta_announced":{"c":"d"},"trees":{"c":{"ts":3,"tasks":[{"id":"1","title":"t"}]}}})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->prefs, zc::WorkspacePrefs{});
  EXPECT_EQ(partial->meta_announced.at("c"), "d");
  ASSERT_EQ(partial->trees.at("c").tasks.size(), 1u);
  // A tree without `ts` empties `trees`, just as a value that is not a string empties
  // `meta_announced`.
  EXPECT_TRUE(zc::WsState::read_or_default(R"({"trees":{"c":{}}})")->trees.empty());
  EXPECT_TRUE(zc::WsState::read_or_default(R"({"meta_announced":{"c":1}})")->meta_announced.empty());
  zc::WsState s = *partial;
  // The copy still carries the unreadable `prefs` from `partial`; clearing it leaves just the
  // fields to go round.
  s.unread.clear();
  s.prefs.enabled = true;
  auto again = zc::WsState::read_or_default(s.serialize());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->serialize(), s.serialize());
  zc::kept::set_warning_sink(nullptr);
}

TEST(TaskTree, Forms) {
  auto tree = zc::TaskTree::from_str(R"({"ts":5})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, (zc::TaskTree{5, "", "", {}}));
  EXPECT_EQ(jsonrec::to_string(*tree), R"({"ts":5,"host":"","from":"","tasks":[]})");
  EXPECT_FALSE(zc::TaskTree::from_str("{}"));
  // Reading from text refuses a repeated key instead of taking the later one.
  EXPECT_FALSE(zc::TaskTree::from_str(R"({"ts":5,"ts":6})"));
  EXPECT_FALSE(zc::TaskTree::from_str(R"([5,"h","f",[],1])"));
  // A task in array form has null in its second place: that field is left out of the written
  // object, and the places after the title fall back to an empty status and zero times.
  auto arr = zc::TaskTree::from_value(value(R"([5,"h","f",[["1",null,"t"]]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(
      jsonrec::to_string(*arr),
      R"({"ts":5,"host":"h","from":"f","tasks":[{"id":"1","title":"t","status":"","created":0,"updated":0}]})");
  EXPECT_FALSE(zc::TaskTree::from_value(value(R"({"ts":5,"tasks":[{"id":"1"}]})")));
}

TEST(SyncBodies, Forms) {
  auto body = zc::ConvPrefsData::from_value(value(R"({"conversation":"c","prefs":{"starred":true},"x":1})"));
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->prefs.starred);
  // Both writers must agree; comparing parsed values leaves key order out of it.
  EXPECT_EQ(body->to_value(), value(jsonrec::to_string(*body)));
  const std::pair<const char*, const char*> errors[] = {
      {R"({"prefs":{}})", "missing field `conversation`"},
      {R"({"conversation":"c"})", "missing field `prefs`"},
      {R"({"conversation":5,"prefs":{}})", "invalid type"},
      {R"({"conversation":"c","prefs":5})", "expected struct ConvPrefs"},
      {R"(["c"])", "invalid length 1, expected struct Data with 2 elements"},
      {R"(["c",{},1])", "fewer elements in array"},
  };
  for (auto [t, want] : errors) {
    auto r = zc::ConvPrefsData::from_value(value(t));
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << t << ": " << r.error().message;
  }
  // This body needs only `conversation`, so a `prefs` of the wrong type is passed over like any
  // unknown key.
  EXPECT_TRUE(zc::ConvForgetData::from_value(value(R"({"conversation":"c","prefs":1})")));
  EXPECT_NE(zc::ConvForgetData::from_value(value("[]")).error().message.find("struct Data with 1 element"),
            std::string::npos);
}
