// The notification decision step by step, keyword matching with full Unicode case, and the
// mail-link encoder.

#include "zolt_client/state_ops/notify.hpp"

#include <unicode/ustring.h>

#include <functional>

#include "fixture.hpp"
#include "zolt_client/base/unicode.hpp"

namespace ops_test {
namespace {

using notify::Decision;

// Tests the notification decision, the keyword matcher and the Unicode rules for lower case and
// word characters. A scene bundles the preferences, conversation, message, time and minute of the
// day that decide takes as arguments, so no case depends on the real clock. For every case base
// builds a fresh scene, the case's function changes it, and the outcome is nothing, a quiet
// notification or a loud one, together with its reason. The lower-casing tests compare against a
// separate ICU call as well as against fixed results.
struct Scene {
  WorkspacePrefs prefs;
  ConversationInfo conv;
  Message m;
  std::uint64_t now = kNow;
  // Minutes count from midnight, so 720 is noon and 1439 the last minute of the day.
  std::uint16_t minute = 720;
};

// Left unchanged, this scene gives a quiet "message", as the last row of the table shows. A row
// that expects just that proves its change had no effect on the outcome.
Scene base() {
  Scene s;
  s.conv.kind = ConvKind::group;
  s.conv.members = {"me@home.test", "bob@home.test", "carol@home.test"};
  s.m.id = "m1";
  s.m.from = "bob@home.test/phone";
  s.m.body = "lunch today";
  return s;
}

TEST(NotifyDecide, EachStepDecides) {
  const auto loud = [](const char* r) { return std::optional<Decision>(Decision{r, true}); };
  const auto quiet = [](const char* r) { return std::optional<Decision>(Decision{r, false}); };
  const std::optional<Decision> none;
  // Step 3 needs both parts: a grant with notify on for the sender's account and a request on the
  // message.
  auto granted_request = [](Scene& s) {
    s.prefs.systems["bob@home.test"] = SystemGrant{0, "bot", true};
    s.m.request = TaskRequest{};
  };
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    std::optional<Decision> want;
  };
  // The number in a name is the step that settles the case. Many rows also set something a later
  // step would react to, which proves the order of the steps.
  const Case cases[] = {
      {"1 own message", [](Scene& s) { s.m.mine = true; }, none},
      {"1 system line", [](Scene& s) { s.m.system = "x"; }, none},
      {"2 another own device", [](Scene& s) { s.m.from = "me@home.test/desk"; }, none},
      {"3 request of a granted system, muted and quiet",
       [&](Scene& s) {
         // The mute and a quiet window around minute 720 would each silence an ordinary message,
         // but a granted request is decided before them.
         granted_request(s);
         s.conv.prefs.mute_until = MuteUntil{kNow + 1};
         s.prefs.dnd = Dnd{0, 1439, {}};
       },
       loud("request")},
      {"3 blocked request follows the ordinary rules",
       [&](Scene& s) {
         granted_request(s);
         // The block takes the message out of step 3. The group level none then makes the
         // difference visible, since the request would otherwise be loud.
         s.m.request_blocked = "blocked";
         s.prefs.default_group = NotifyLevel::none;
       },
       none},
      {"3 grant without notify",
       [&](Scene& s) {
         granted_request(s);
         s.prefs.systems["bob@home.test"].notify = false;
       },
       quiet("message")},
      {"5 never in the workspace", [](Scene& s) { s.prefs.people["bob@home.test"] = PersonNotify::never; },
       none},
      {"4 conversation always beats workspace never",
       [](Scene& s) {
         s.prefs.people["bob@home.test"] = PersonNotify::never;
         s.conv.prefs.people["bob@home.test"] = PersonNotify::always;
       },
       loud("person")},
      {"4 conversation default defers to the workspace",
       [](Scene& s) {
         s.prefs.people["bob@home.test"] = PersonNotify::never;
         s.conv.prefs.people["bob@home.test"] = PersonNotify::default_;
       },
       none},
      {"5 conversation never beats workspace always",
       [](Scene& s) {
         s.prefs.people["bob@home.test"] = PersonNotify::always;
         s.conv.prefs.people["bob@home.test"] = PersonNotify::never;
       },
       none},
      {"6 quiet hours over midnight at 1439",
       [](Scene& s) {
         // A start after the end means the window runs over midnight: from 1320 (22:00) to the end
         // of the day, and from 0 up to 420 (07:00).
         s.prefs.dnd = Dnd{1320, 420, {}}, s.minute = 1439;
       },
       none},
      {"6 quiet hours over midnight at 0",
       [](Scene& s) {
         s.prefs.dnd = Dnd{1320, 420, {}}, s.minute = 0;
       },
       none},
      {"6 quiet hours end at 420",
       [](Scene& s) {
         // The end minute itself lies outside the window, so 419 would be quiet and 420 is not.
         s.prefs.dnd = Dnd{1320, 420, {}}, s.minute = 420;
       },
       quiet("message")},
      {"6 excepted sender",
       [](Scene& s) {
         s.prefs.dnd = Dnd{1320, 420, {"bob@home.test"}}, s.minute = 0;
       },
       quiet("message")},
      {"6 equal ends are never quiet",
       [](Scene& s) {
         // Equal ends give an empty window, not one that lasts the whole day.
         s.prefs.dnd = Dnd{600, 600, {}}, s.minute = 600;
       },
       quiet("message")},
      {"6 daytime window",
       [](Scene& s) {
         s.prefs.dnd = Dnd{600, 700, {}}, s.minute = 650;
       },
       none},
      {"7 always obeys quiet hours",
       [](Scene& s) {
         // Step 6 comes before step 7, so a person set to always is still held back at minute 720,
         // inside 0 to 1000.
         s.prefs.people["bob@home.test"] = PersonNotify::always;
         s.prefs.dnd = Dnd{0, 1000, {}};
       },
       none},
      {"7 always ignores mute and level",
       [](Scene& s) {
         s.prefs.people["bob@home.test"] = PersonNotify::always;
         s.conv.prefs.mute_until = MuteUntil{kNow + 1};
         s.conv.prefs.notify = NotifyLevel::none;
       },
       loud("person")},
      {"8 muted", [](Scene& s) { s.conv.prefs.mute_until = MuteUntil{kNow + 1}; }, none},
      {"8 mute ended", [](Scene& s) { s.conv.prefs.mute_until = MuteUntil{kNow}; }, quiet("message")},
      {"10 direct of two uses the direct default, loud",
       [](Scene& s) {
         // Removing one of the three members leaves two, and the direct default applies. The group
         // default of none would have silenced the message had it been consulted.
         s.conv.kind = ConvKind::direct;
         s.conv.members.pop_back();
         s.prefs.default_group = NotifyLevel::none;
       },
       loud("message")},
      {"10 direct of three uses the group default",
       [](Scene& s) {
         s.conv.kind = ConvKind::direct;
         s.prefs.default_direct = NotifyLevel::none;
       },
       quiet("message")},
      {"10 channel of nine uses the channel default",
       [](Scene& s) {
         // The list grows from three to nine, one past the size up to which a channel is treated
         // like a group. With eight members the same message comes through quietly.
         s.conv.kind = ConvKind::channel;
         s.conv.members.resize(9, "x@home.test");
       },
       none},
      {"10 channel of eight uses the group default",
       [](Scene& s) {
         s.conv.kind = ConvKind::channel;
         s.conv.members.resize(8, "x@home.test");
       },
       quiet("message")},
      {"10 conversation level wins", [](Scene& s) { s.conv.prefs.notify = NotifyLevel::mentions; }, none},
      {"11 hidden at all: plain", [](Scene& s) { s.conv.prefs.hidden = true; }, none},
      {"11 hidden at all: mention",
       [](Scene& s) {
         // Hiding a conversation at level all works like the mentions level: the plain message is
         // silent, while a mention or a keyword is still loud.
         s.conv.prefs.hidden = true;
         s.m.mentions = {"me@home.test"};
       },
       loud("mention")},
      {"11 hidden at all: keyword",
       [](Scene& s) {
         s.conv.prefs.hidden = true;
         s.prefs.keywords = {"LUNCH"};
       },
       loud("keyword")},
      {"12 level none holds mentions back",
       [](Scene& s) {
         // The level none is checked before mentions, so even a mention of everybody stays silent.
         s.prefs.default_group = NotifyLevel::none;
         s.m.mentions = {"*"};
       },
       none},
      {"13 mention of everybody", [](Scene& s) { s.m.mentions = {"*"}; }, loud("mention")},
      {"14 keyword", [](Scene& s) { s.prefs.keywords = {"today"}; }, loud("keyword")},
      {"15 mentions level: user group does not count",
       [](Scene& s) {
         // The mentions_me flag is set too, yet at this level it does not make up for the account
         // missing from the list.
         s.prefs.default_group = NotifyLevel::mentions;
         s.m.mentions = {"@devs"};
         s.m.mentions_me = true;
       },
       none},
      {"15 mentions level: the account itself",
       [](Scene& s) {
         s.prefs.default_group = NotifyLevel::mentions;
         s.m.mentions = {"me@home.test"};
       },
       loud("mention")},
      {"16 group at all", [](Scene&) {}, quiet("message")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change edits the scene in place, so a shared one would carry settings from one row into
    // the next.
    Scene s = base();
    c.change(s);
    EXPECT_EQ(notify::decide(s.prefs, s.conv, s.m, kMe, s.now, s.minute), c.want);
  }
}

TEST(KeywordMatch, WordsAndCase) {
  struct Case {
    std::vector<std::string> keywords;
    std::string text;
    bool match;
  };
  // A match needs a non-word character or the end of the text on both sides, and the search goes
  // on after a failed try: in "aaa aa" the tries at 0 and 1 touch another "a", and the one at 4
  // stands alone. Keywords are trimmed first, including the wide space U+3000, and one that ends
  // up empty matches nothing.
  const Case cases[] = {
      {{}, "anything", false},
      {{"Deploy"}, "we deploy at noon", true},
      {{"Deploy"}, "DEPLOY!", true},
      {{"deploy"}, "redeploy", false},
      {{"deploy"}, "deploy_now", false},
      {{"deploy"}, "deploy2", false},
      {{"deploy"}, "(deploy)", true},
      {{"  deploy \n"}, "deploy", true},
      {{" \t\u3000"}, " \t\u3000 ", false},
      {{"", "x"}, "x", true},
      {{"\u00e9"}, "caf\u00e9 or \u00e9", true},  // the first occurrence ends a word, the second stands alone
      {{"\u00e9"}, "caf\u00e9", false},
      {{"aa"}, "aaa aa", true},                    // overlapping tries move one character on
      {{"\u212Aelvin"}, "in kelvin units", true},  // the Kelvin sign lower-cases to k
      {{"kelvin"}, "\u212AELVIN", true},
      {{"\u039F\u0394\u039F\u03A3"}, "\u03BF\u03B4\u03BF\u03C2!", true},  // final sigma both sides
      {{"\u03BF\u03B4\u03BF\u03C3"}, "\u039F\u0394\u039F\u03A3", false},  // a medial sigma is another letter
      {{"\u0130stanbul"}, "i\u0307stanbul", true},
      {{"istanbul"}, "\u0130STANBUL", false},  // U+0130 keeps its dot above
      {{"\u00e9t\u00e9"}, "\u00c9T\u00c9", true},
      {{"x"}, "\u0434x", false},  // a Cyrillic letter is a word character
      {{"x"}, "\u0663x", false},  // an Arabic-Indic digit too
      {{"x"}, "\u2460x", false},  // and a circled number
      {{"x"}, "\u2014x\u2014", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notify::keyword_match(c.keywords, c.text), c.match);
  }
}

std::u16string utf16(std::string_view s) {
  // UTF-16 needs no more units than UTF-8 has bytes, so this size is enough, with one extra for
  // the terminator. The resize below cuts the string to the length written.
  std::u16string out(s.size() + 1, u'\0');
  int32_t n = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, s.data(),
                static_cast<int32_t>(s.size()), &err);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The lower case agrees with ICU's UTF-16 conversion (a second road through the library).
TEST(UnicodeRules, LowerCaseAgreesWithIcu) {
  const std::string samples[] = {"ABC",
                                 "\u0130I",
                                 "\u039F\u0394\u039F\u03A3 \u03A3\u039F",
                                 "\u212A\u00C5",
                                 "\u1E9E",
                                 "Stra\u00DFe",
                                 "\u0400\u042F",
                                 "mixed \u01C5 title",
                                 ""};
  for (const auto& s : samples) {
    auto src = utf16(s);
    // Lower-casing can lengthen text, as U+0130 becomes an i plus a combining dot, so the buffer
    // has room to spare.
    std::u16string want(src.size() * 3 + 1, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n =
        u_strToLower(reinterpret_cast<UChar*>(want.data()), static_cast<int32_t>(want.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    want.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(utf16(text::to_lower_full(s)), want) << s;
  }
  // Fixed results guard against both routes sharing a mistake. In the next line the second sigma
  // ends a word and takes the final form, while the lone one has no letter before it and keeps the
  // ordinary form.
  EXPECT_EQ(text::to_lower_full("\u0130"), "i\u0307");
  EXPECT_EQ(text::to_lower_full("\u03A3\u03A3 \u03A3"), "\u03C3\u03C2 \u03C3");
}

TEST(UnicodeRules, WordCharactersAreLettersNumbersAndUnderscore) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', true},       {U'Z', true},      {U'7', true},       {U'_', true},
      {U'\u00e9', true},  {U'\u00b2', true},  // superscript two, a number
      {U'\u0663', true},  {U'\u2167', true},  // Arabic-Indic digit, Roman numeral
      {U'\u4e2d', true},  {U'\u05d0', true}, {U'-', false},      {U' ', false},
      {U'\u00a0', false}, {U'!', false},     {U'\u2014', false}, {U'\U0001F600', false},
  };
  // The cast lets a failure print the code point as a hexadecimal number.
  for (auto [c, want] : cases)
    EXPECT_EQ(text::is_word_char(c), want) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace ops_test
