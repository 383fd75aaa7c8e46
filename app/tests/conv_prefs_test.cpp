// `conv_set_prefs`: the page's preferences of one conversation read strictly, cleaned, stamped
// anew and saved, without a server.
#include <gtest/gtest.h>

#include <functional>

#include "local_support.hpp"
#include "zolt_client/state/helpers.hpp"

namespace {

using app_test::bad;
using app_test::LocalDevice;

// The one stored conversation of these tests. The same text serves as map key and as JSON
// argument, so it must stay free of characters that JSON escapes.
constexpr const char* kConv = "0a0b";

// Writes the record straight into the state without saving it, so a later `saved()` can only be
// the work of the command under test.
void add_conversation(LocalDevice& d) {
  zolt_client::ConversationInfo c;
  c.id = kConv;
  c.active = true;
  d.state().conversations[kConv] = c;
}

// `prefs` is pasted in as raw JSON, not as a quoted string, so it must be a complete JSON value:
// `{}` gives `{"conversation":"0a0b","prefs":{}}`. Broken text would make the whole argument
// object unreadable.
std::string set_args(std::string_view prefs) {
  return std::string(R"({"conversation":")") + kConv + R"(","prefs":)" + std::string(prefs) + "}";
}

// The stored preferences after one call with `prefs` as JSON text.
struct PrefsCase {
  // Not owned: the text must outlive the table. The generated case therefore points into
  // `people_prefs`, a local declared before `cases`.
  const char* prefs;
  std::function<void(const zolt_client::ConvPrefs&)> stored;
};

// Each case sends one record and then looks at the stored one, not at the answer, which is `null`
// whatever was cleaned away. Values that fail the cleaning, such as a blank or 41-character
// section, are dropped without failing the call.
TEST(ConvSetPrefs, StoresThePageRecordCleaned) {
  using zolt_client::ConvPrefs;
  // Builds 2001 entries, p10000 to p12000, one more than is kept. All numbers have five digits, so
  // text order equals number order and the entry dropped from the end must be p12000.
  std::string people = "{";
  for (int i = 0; i < 2001; ++i)
    people += (i ? "," : "") + ("\"p" + std::to_string(10000 + i) + "@h.x\":\"never\"");
  people += "}";
  const std::string people_prefs = R"({"people":)" + people + "}";
  const PrefsCase cases[] = {
      {R"({"hidden":true})",
       [](const ConvPrefs& p) {
         EXPECT_TRUE(p.hidden);
         EXPECT_FALSE(p.starred);
         EXPECT_FALSE(p.section);
       }},
      // the page's 18446744073709551615 arrives as the floating-point 2^64
      {R"({"mute_until":18446744073709551616})",
       [](const ConvPrefs& p) { EXPECT_EQ(p.mute_until->value, UINT64_MAX); }},
      {R"({"mute_until":9007199254740991})",
       [](const ConvPrefs& p) { EXPECT_EQ(p.mute_until->value, 9007199254740991u); }},
      {R"({"mute_until":0})", [](const ConvPrefs& p) { EXPECT_FALSE(p.mute_until); }},
      {R"({"section":"  "})", [](const ConvPrefs& p) { EXPECT_FALSE(p.section); }},
      {R"({"section":"12345678901234567890123456789012345678901"})",
       [](const ConvPrefs& p) { EXPECT_FALSE(p.section); }},
      {R"({"section":" Ops ","starred":true,"notify":"mentions"})",
       [](const ConvPrefs& p) {
         EXPECT_EQ(p.section, "Ops");
         EXPECT_TRUE(p.starred);
         EXPECT_EQ(p.notify, zolt_client::NotifyLevel::mentions);
       }},
      // what the page sends back from the `conversations` answer: absent values as null
      {R"({"hidden":true,"starred":false,"section":null,"notify":null,"mute_until":null,"people":{},"updated":5})",
       [](const ConvPrefs& p) {
         EXPECT_TRUE(p.hidden);
         EXPECT_FALSE(p.notify);
         EXPECT_FALSE(p.mute_until);
       }},
      {people_prefs.c_str(),
       [](const ConvPrefs& p) {
         // An assertion that stops here, because the next lines dereference the first and last
         // entry, which an empty map does not have.
         ASSERT_EQ(p.people.size(), 2000u);
         EXPECT_EQ(p.people.begin()->first, "p10000@h.x");
         EXPECT_EQ(p.people.rbegin()->first, "p11999@h.x");
       }},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the generated case is about 42,000 characters long and would
    // flood a failure report.
    SCOPED_TRACE(std::string(c.prefs).substr(0, 80));
    // A new device for each case: neither an earlier record nor an earlier save can make a later
    // case pass.
    LocalDevice d;
    add_conversation(d);
    ASSERT_EQ(app_test::call(d.dispatcher, "conv_set_prefs", set_args(c.prefs)), "null");
    c.stored(d.state().conversations[kConv].prefs);
    EXPECT_TRUE(d.saved());
  }
}

// Wrong arguments are reported ahead of the missing session. Every case therefore runs signed out,
// and an answer of "not signed in" would show that the order had changed.
TEST(ConvSetPrefs, RefusesWhatDoesNotReadBeforeTheSession) {
  struct Refused {
    const char* args;
    const char* error;
  };
  const Refused cases[] = {
      {R"({"conversation":"0a0b","prefs":{"mute_until":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"conversation":"0a0b","prefs":{"mute_until":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"conversation":"0a0b","prefs":{"hidden":"yes"}})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"conversation":"0a0b","prefs":{"notify":"loud"}})",
       "unknown variant `loud`, expected one of `all`, `mentions`, `none`"},
      {R"({"conversation":"0a0b","prefs":"hidden"})",
       R"(invalid type: string "hidden", expected struct ConvPrefs)"},
      {R"({"conversation":"0a0b"})",
       "invalid args `prefs` for command `conv_set_prefs`: command conv_set_prefs missing required key "
       "prefs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    LocalDevice d;
    add_conversation(d);
    d.backend.state().session.reset();  // nobody signed in: the argument still answers first
    auto answer = app_test::call(d.dispatcher, "conv_set_prefs", c.args);
    ASSERT_FALSE(answer);
    // Only the beginning is compared, so text that follows the listed wording, such as a position,
    // does not matter.
    EXPECT_TRUE(answer.error().text().starts_with(c.error)) << answer.error();
  }
  // The counterpart to the loop: with readable arguments the same signed-out state does give the
  // session error.
  LocalDevice d;
  d.backend.state().session.reset();
  EXPECT_EQ(app_test::call(d.dispatcher, "conv_set_prefs", set_args("{}")), bad("not signed in"));
}

TEST(ConvSetPrefs, UnknownConversationIsNotFoundAndChangesNothing) {
  LocalDevice d;
  add_conversation(d);
  EXPECT_EQ(
      app_test::call(d.dispatcher, "conv_set_prefs", R"({"conversation":"0c0d","prefs":{"hidden":true}})"),
      bad("not found"));
  EXPECT_FALSE(d.state().conversations[kConv].prefs.hidden);
  // Asked with `contains`, since `operator[]` would insert the very id whose absence is checked.
  EXPECT_FALSE(d.state().conversations.contains("0c0d"));
  EXPECT_FALSE(d.saved());
}

// The new stamp must exceed the stored one even when the clock is behind it. With the stored stamp
// one hour ahead, two calls give `ahead + 1` and `ahead + 2`; the page's own `updated` of 1 has no
// effect.
TEST(ConvSetPrefs, StampsEveryChangeAnewPastTheStoredStamp) {
  LocalDevice d;
  add_conversation(d);
  // A stamp ahead of this clock (set by a device whose clock runs ahead): each change goes past it.
  const std::uint64_t ahead = zolt_client::now_ms() + 3'600'000;
  d.state().conversations[kConv].prefs.updated = ahead;
  ASSERT_EQ(app_test::call(d.dispatcher, "conv_set_prefs", set_args(R"({"hidden":true,"updated":1})")),
            "null");
  EXPECT_EQ(d.state().conversations[kConv].prefs.updated, ahead + 1);
  ASSERT_EQ(app_test::call(d.dispatcher, "conv_set_prefs", set_args(R"({"hidden":false})")), "null");
  EXPECT_EQ(d.state().conversations[kConv].prefs.updated, ahead + 2);

  // A page stamp in the future is not taken.
  LocalDevice e;
  // A second device is needed because the first one's stamp is already ahead of the clock, so its
  // next stamp could not fall between two clock readings.
  add_conversation(e);
  // Read before the call and compared with a reading after it: the stamp must lie between the two,
  // which needs no fixed clock.
  const std::uint64_t before = zolt_client::now_ms();
  ASSERT_EQ(app_test::call(e.dispatcher, "conv_set_prefs", set_args(R"({"updated":18446744073709551615})")),
            "null");
  const std::uint64_t stamp = e.state().conversations[kConv].prefs.updated;
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, zolt_client::now_ms());
}

TEST(ConvSetPrefs, TheListAnswersTheNewPreferencesAndAFailedSaveKeepsThem) {
  LocalDevice d;
  add_conversation(d);
  ASSERT_EQ(app_test::call(d.dispatcher, "conv_set_prefs", set_args(R"({"hidden":true})")), "null");
  const nlohmann::json list = d.ok("conversations");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["prefs"]["hidden"], true);

  // Without a state file the save fails after the change was made in memory. The caller gets the
  // storage error, yet `starred` stays set and is not rolled back.
  d.state().file.reset();
  EXPECT_EQ(app_test::call(d.dispatcher, "conv_set_prefs", set_args(R"({"starred":true})")),
            bad("storage: no state file"));
  EXPECT_TRUE(d.state().conversations[kConv].prefs.starred);
}

}  // namespace
