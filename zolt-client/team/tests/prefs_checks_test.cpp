// Workspace-mode preferences: the strict check of the page's values with its messages in order,
// the silent cleaning of what other devices or bundles bring, and the stamps of local changes.

#include "zolt_client/team/prefs_checks.hpp"

#include <gtest/gtest.h>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/state/own_sync.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using namespace zolt_client;
namespace workspace_mode = zolt_client::team::workspace_mode;

// Lets a table row or a const variable be built in one expression: `f` changes a
// default-constructed value, so each test names just the fields it is about.
WorkspacePrefs with(auto f) {
  WorkspacePrefs p;
  f(p);
  return p;
}

// Entries differ only in their number, so many(50, "k") gives k0 to k49. They are short and
// already lower-case, which leaves the list's length as the one thing that can trip a limit.
std::vector<std::string> many(std::size_t n, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(PrefsValidate, RefusalsComeInStepOrder) {
  struct Case {
    std::string name;
    WorkspacePrefs in;
    std::string error;  // "" when it passes
  };
  // 51 entries as typed, but "K0" lower-cases to the "k0" already there and 50 remain. The case
  // passes only if the limit is counted after repeats are removed.
  auto fifty_one_with_repeat = many(50, "k");
  fifty_one_with_repeat.push_back("K0");
  const std::vector<Case> cases = {
      {"64-character keyword", with([](auto& p) { p.keywords = {std::string(64, 'k')}; }), ""},
      {"65-character keyword", with([](auto& p) { p.keywords = {std::string(65, 'k')}; }),
       "keywords are 1..64 characters"},
      {"tab in a keyword", with([](auto& p) { p.keywords = {"a\tb"}; }), "keywords are 1..64 characters"},
      {"51 keywords, two alike once lowered", with([&](auto& p) { p.keywords = fifty_one_with_repeat; }), ""},
      {"51 different keywords", with([](auto& p) { p.keywords = many(51, "k"); }), "at most 50 keywords"},
      {"section of spaces", with([](auto& p) { p.sections = {"   "}; }),
       "section names are 1..40 characters"},
      {"51 sections", with([](auto& p) { p.sections = many(51, "s"); }), "at most 50 sections"},
      {"quiet hours 1439 to 0", with([](auto& p) {
         // 1439 is the last minute of the day, and the end lies before the start, so hours that
         // run past midnight have to be accepted.
         p.dnd = Dnd{1439, 0, {}};
       }),
       ""},
      {"start minute 1440", with([](auto& p) {
         p.dnd = Dnd{1440, 0, {}};
       }),
       "do-not-disturb times are minutes 0..1439"},
      {"the keyword refusal wins", with([](auto& p) {
         // Both lists are wrong here, so the message shows which is checked first.
         p.keywords = {std::string(65, 'k')};
         p.sections = {""};
       }),
       "keywords are 1..64 characters"},
  };
  for (const auto& k : cases) {
    auto r = workspace_mode::validate_prefs(k.in);
    // An empty expected text marks a row that must pass. Both branches test `r` before calling
    // error(), because error() may only be called on a failed result.
    if (k.error.empty())
      EXPECT_TRUE(r) << k.name << ": " << (r ? "" : r.error().to_string());
    else
      EXPECT_EQ(r ? "" : r.error().to_string(), k.error) << k.name;
  }
}

TEST(PrefsValidate, ValuesAreCleaned) {
  auto p = with([](auto& p) {
    // An empty keyword is dropped, not refused, unlike a section made of spaces. "  Deploy "
    // becomes "deploy" and absorbs the second entry, and "ÉTÉ" needs lower-casing beyond ASCII.
    p.keywords = {"  Deploy ", "deploy", "", "ÉTÉ"};
    // Sections are trimmed but keep their case: " Work " becomes "Work" and holds first place,
    // "work" counts as a different name, and the last "Work" is a repeat.
    p.sections = {" Work ", "work", "Work"};
    p.dnd = Dnd{60, 120, {" Bob@Home.test ", "bob@home.test", "not an account"}};
    // Amy's account is well formed, so her entry goes because default_ is not stored. Carol's
    // stays under the lower-cased account.
    p.people = {{"amy@home.test", PersonNotify::default_}, {"CAROL@home.test", PersonNotify::never}};
    // Labels are repaired where keywords would be refused: the line feed is taken out and 50
    // characters are cut to 40. The entry "nope" goes because its key is no account.
    p.systems = {{"bot@home.test", SystemGrant{5, "line\nfeed", true}},
                 {"two@home.test", SystemGrant{6, std::string(50, 'x'), false}},
                 {"nope", SystemGrant{7, "x", true}}};
    p.updated = 99;
  });
  // value() throws when the result is a refusal, so the test fails here instead of comparing an
  // empty result.
  const auto r = workspace_mode::validate_prefs(p).value();
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"deploy", "été"}));
  EXPECT_EQ(r.sections, (std::vector<std::string>{"Work", "work"}));
  EXPECT_EQ(r.dnd->except, (std::vector<std::string>{"bob@home.test"}));
  EXPECT_EQ(r.people, (std::map<std::string, PersonNotify>{{"carol@home.test", PersonNotify::never}}));
  ASSERT_EQ(r.systems.size(), 2u);
  EXPECT_EQ(r.systems.at("bot@home.test").label, "linefeed");
  EXPECT_EQ(r.systems.at("bot@home.test").granted, 5u);
  EXPECT_EQ(r.systems.at("two@home.test").label, std::string(40, 'x'));
  EXPECT_FALSE(r.systems.at("two@home.test").notify);
  EXPECT_EQ(r.updated, 99u);
}

TEST(PrefsSanitize, WhatOtherDevicesBringIsNeverRefused) {
  auto in = with([](auto& p) {
    p.keywords = many(80, "w");
    // The list becomes w0, w1, w2, the 70-character entry, w3 and so on, 81 in all. With the long
    // one gone, index 3 holds w3, and the rest is cut to 50 where validate_prefs would refuse.
    p.keywords.insert(p.keywords.begin() + 3, std::string(70, 'x'));
    p.sections = {" padded ", std::string(41, 's')};
    // One minute out of range costs the whole do-not-disturb value, since a start without its end
    // has no use.
    p.dnd = Dnd{1440, 10, {}};
    p.enabled = true;
  });
  const auto out = workspace_mode::sanitize_prefs(in);
  ASSERT_EQ(out.keywords.size(), 50u);
  EXPECT_EQ(out.keywords[3], "w3") << "the long one dropped, the others kept in order";
  EXPECT_EQ(out.sections, (std::vector<std::string>{"padded"}));
  EXPECT_FALSE(out.dnd) << "quiet hours dropped, the rest kept";
  EXPECT_TRUE(out.enabled);

  std::vector<std::string> kept = {" a ", "", " \t "};
  // Works in place and removes only blank entries here. The trimming seen in sanitize_prefs
  // results is not part of this call.
  workspace_mode::sanitize_keywords(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{" a "})) << "kept untrimmed";
}

TEST(PrefsSanitize, ConversationPreferences) {
  struct Case {
    std::optional<std::string> in, out;
  };
  // A section that is blank or over 40 characters becomes no section at all, the same result as
  // one that was never set.
  for (const auto& k : std::vector<Case>{{"   ", std::nullopt},
                                         {std::string(41, 's'), std::nullopt},
                                         {"  Later ", "Later"},
                                         {std::nullopt, std::nullopt}}) {
    ConvPrefs p;
    p.section = k.in;
    EXPECT_EQ(workspace_mode::sanitize_conv_prefs(p).section, k.out) << k.in.value_or("(none)");
  }
  ConvPrefs p;
  // A mute holding 0 comes back as no mute.
  p.mute_until = MuteUntil{0};
  p.people = {{"Dan@home.test", PersonNotify::always},
              {"eve@home.test", PersonNotify::default_},
              {"x", PersonNotify::never}};
  const auto out = workspace_mode::sanitize_conv_prefs(p);
  EXPECT_FALSE(out.mute_until);
  EXPECT_EQ(out.people, (std::map<std::string, PersonNotify>{{"dan@home.test", PersonNotify::always}}));
}

TEST(PrefsStamps, LocalChangesMoveForwardAndStopAtTheLargestStamp) {
  // The new stamp is the larger of the clock and the stored stamp plus one: 10 against 1000 gives
  // 1000, 5000 against 1000 gives 5001. Without the plus one, a change made while the clock is
  // behind would look old to other devices.
  EXPECT_EQ(workspace_mode::next_updated(10, 1000), 1000u);
  EXPECT_EQ(workspace_mode::next_updated(5000, 1000), 5001u) << "stored ahead of the clock";
  EXPECT_EQ(workspace_mode::next_updated(UINT64_MAX, 1000), UINT64_MAX) << "no wrap to 0";

  WorkspacePrefs stored;
  stored.updated = 100;
  auto incoming = with([](auto& p) { p.updated = 100; });
  EXPECT_FALSE(workspace_mode::import_prefs(stored, incoming)) << "equal: the stored copy stays";
  incoming.updated = 101;
  // The upper-case entry shows that import_prefs cleans what it stores; callers need not do it
  // first.
  incoming.keywords = {"A"};
  EXPECT_TRUE(workspace_mode::import_prefs(stored, incoming));
  EXPECT_EQ(stored.keywords, (std::vector<std::string>{"a"}));
}

// A record from the account's other device passes the same cleaning, and replaces only when newer.
TEST(PrefsOwnSync, CleanedAndTakenOnlyWhenNewer) {
  using nlohmann::json;
  State state;
  state.device_id = "me@zolt.test/laptop";
  OwnSyncServices services;
  services.import_workspace_prefs = workspace_mode::import_prefs;
  const OwnSyncSender own{"me@zolt.test", true};
  // `services` is captured by reference, so emptying the hook near the end of the test affects
  // later calls too.
  auto apply = [&](const json& data) { return apply_own_sync(state, "c1", own, "ws_prefs", data, services); };

  // The first record carries this same stamp, and an equal stamp is not newer, so no event comes
  // back.
  state.ws.prefs.updated = 1000;
  EXPECT_TRUE(apply(json{{"keywords", {"x"}}, {"updated", 1000}}).empty());
  // `updated` as the other device wrote it: ahead of this clock by more than the lead, dropped;
  // by the lead at most, stored as it is, so a record between this clock and it is older.
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  // No call is handed this clock, yet the lead is measured against kNow, so the object has to stay
  // in scope for the rest of the test.
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  EXPECT_TRUE(apply(json{{"keywords", {"x"}}, {"updated", kNow + max_stamp_lead_ms + 1}}).empty());
  EXPECT_EQ(state.ws.prefs.updated, 1000u);
  EXPECT_EQ(apply(json{{"keywords", {"x"}}, {"updated", kNow + max_stamp_lead_ms}}),
            (std::vector<ClientEvent>{ClientEvent{ClientEvent::Workspace{}}}));
  EXPECT_EQ(state.ws.prefs.updated, kNow + max_stamp_lead_ms);
  EXPECT_EQ(state.ws.prefs.keywords, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(apply(json{{"keywords", {"y"}}, {"updated", kNow + 1000}}).empty());

  // Normalised as the page's values are: keywords trimmed, lower-cased and not repeated (a padded
  // one judged by its trimmed length), accounts normalised, labels without control characters.
  state.ws.prefs = {};
  const auto in = with([](auto& p) {
    p.keywords = {"  Deploy ", "deploy", " " + std::string(64, 'K')};
    p.dnd = Dnd{60, 120, {"Bob@Zolt.Test", "not an account"}};
    p.people = {{"CAROL@zolt.test", PersonNotify::never}};
    p.systems = {{"Bot@zolt.test", SystemGrant{5, "line\nfeed", true}}};
    p.updated = 7;
  });
  EXPECT_EQ(apply(in.to_value()).size(), 1u);
  // The left side went through JSON and the hook, the right side was cleaned directly. Equality
  // covers every compared field, so a field lost in to_value or in reading it back would show up
  // here.
  EXPECT_EQ(state.ws.prefs, workspace_mode::sanitize_prefs(in));
  EXPECT_EQ(state.ws.prefs.keywords, (std::vector<std::string>{"deploy", std::string(64, 'k')}));
  EXPECT_EQ(state.ws.prefs.dnd->except, (std::vector<std::string>{"bob@zolt.test"}));
  EXPECT_EQ(state.ws.prefs.people,
            (std::map<std::string, PersonNotify>{{"carol@zolt.test", PersonNotify::never}}));
  EXPECT_EQ(state.ws.prefs.systems.at("bot@zolt.test").label, "linefeed");

  // Without the workspace layer's taking, nothing is stored.
  state.ws.prefs = {};
  services.import_workspace_prefs = {};
  EXPECT_TRUE(apply(in.to_value()).empty());
  EXPECT_EQ(state.ws.prefs, WorkspacePrefs{});
}

}  // namespace
