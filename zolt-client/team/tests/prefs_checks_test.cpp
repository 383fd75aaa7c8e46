// Workspace-mode preferences: the strict check of the page's values with its messages in order,
// the silent cleaning of what other devices or bundles bring, and the stamps of local changes.

#include "zolt_client/team/prefs_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zolt_client;
namespace ws = zolt_client::workspace;

WorkspacePrefs with(auto f) {
  WorkspacePrefs p;
  f(p);
  return p;
}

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
         p.dnd = Dnd{1439, 0, {}};
       }),
       ""},
      {"start minute 1440", with([](auto& p) {
         p.dnd = Dnd{1440, 0, {}};
       }),
       "do-not-disturb times are minutes 0..1439"},
      {"the keyword refusal wins", with([](auto& p) {
         p.keywords = {std::string(65, 'k')};
         p.sections = {""};
       }),
       "keywords are 1..64 characters"},
  };
  for (const auto& k : cases) {
    auto r = ws::validate_prefs(k.in);
    if (k.error.empty())
      EXPECT_TRUE(r) << k.name << ": " << (r ? "" : r.error().to_string());
    else
      EXPECT_EQ(r ? "" : r.error().to_string(), k.error) << k.name;
  }
}

TEST(PrefsValidate, ValuesAreCleaned) {
  auto p = with([](auto& p) {
    p.keywords = {"  Deploy ", "deploy", "", "ÉTÉ"};
    p.sections = {" Work ", "work", "Work"};
    p.dnd = Dnd{60, 120, {" Bob@Home.test ", "bob@home.test", "not an account"}};
    p.people = {{"amy@home.test", PersonNotify::default_}, {"CAROL@home.test", PersonNotify::never}};
    p.systems = {{"bot@home.test", SystemGrant{5, "line\nfeed", true}},
                 {"two@home.test", SystemGrant{6, std::string(50, 'x'), false}},
                 {"nope", SystemGrant{7, "x", true}}};
    p.updated = 99;
  });
  const auto r = ws::validate_prefs(p).value();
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
    p.keywords.insert(p.keywords.begin() + 3, std::string(70, 'x'));
    p.sections = {" padded ", std::string(41, 's')};
    p.dnd = Dnd{1440, 10, {}};
    p.enabled = true;
  });
  const auto out = ws::sanitize_prefs(in);
  ASSERT_EQ(out.keywords.size(), 50u);
  EXPECT_EQ(out.keywords[3], "w3") << "the long one dropped, the others kept in order";
  EXPECT_EQ(out.sections, (std::vector<std::string>{"padded"}));
  EXPECT_FALSE(out.dnd) << "quiet hours dropped, the rest kept";
  EXPECT_TRUE(out.enabled);

  std::vector<std::string> kept = {" a ", "", " \t "};
  ws::sanitize_keywords(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{" a "})) << "kept untrimmed";
}

TEST(PrefsSanitize, ConversationPreferences) {
  struct Case {
    std::optional<std::string> in, out;
  };
  for (const auto& k : std::vector<Case>{{"   ", std::nullopt},
                                         {std::string(41, 's'), std::nullopt},
                                         {"  Later ", "Later"},
                                         {std::nullopt, std::nullopt}}) {
    ConvPrefs p;
    p.section = k.in;
    EXPECT_EQ(ws::sanitize_conv_prefs(p).section, k.out) << k.in.value_or("(none)");
  }
  ConvPrefs p;
  p.mute_until = MuteUntil{0};
  p.people = {{"Dan@home.test", PersonNotify::always},
              {"eve@home.test", PersonNotify::default_},
              {"x", PersonNotify::never}};
  const auto out = ws::sanitize_conv_prefs(p);
  EXPECT_FALSE(out.mute_until);
  EXPECT_EQ(out.people, (std::map<std::string, PersonNotify>{{"dan@home.test", PersonNotify::always}}));
}

TEST(PrefsStamps, LocalChangesMoveForwardAndStopAtTheLargestStamp) {
  EXPECT_EQ(ws::next_updated(10, 1000), 1000u);
  EXPECT_EQ(ws::next_updated(5000, 1000), 5001u) << "stored ahead of the clock";
  EXPECT_EQ(ws::next_updated(UINT64_MAX, 1000), UINT64_MAX) << "no wrap to 0";

  WorkspacePrefs stored;
  stored.updated = 100;
  auto incoming = with([](auto& p) { p.updated = 100; });
  EXPECT_FALSE(ws::import_prefs(stored, incoming)) << "equal: the stored copy stays";
  incoming.updated = 101;
  incoming.keywords = {"A"};
  EXPECT_TRUE(ws::import_prefs(stored, incoming));
  EXPECT_EQ(stored.keywords, (std::vector<std::string>{"a"}));
}

}  // namespace
