/*
 * Checks how the browser engine's arguments are worked out from two environment texts and one
 * setting. webview_args takes the stored base, the current variable and the setting, and returns a
 * base to store, if any, and the variable's new value, if any. The base keeps the user's own text
 * apart from what the program wrote, so a restart does not build on its own output.
 * merge_disable_features, which extends one token, and valid_utf8 are tested on their own.
 */
#include "shell/browser_args.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

// Expected whenever the setting is on and the user's text yields no usable list: three default
// names, then the one the setting adds.
const std::string kMerged =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,MediaFoundationVideoCapture";

// The rows fill the input in the order base, variable, setting, and the output in the order base
// to store, new variable.
struct Case {
  const char* name;
  ArgsInput in;
  ArgsOutput want;
};

TEST(BrowserArgs, EdgeList) {
  using std::nullopt;
  using std::optional;
  using S = optional<std::string>;
  const Case cases[] = {
      {"no variables, setting off: argument variable absent, base stored empty",
       {nullopt, nullopt, false},
       {S(""), nullopt}},
      {"setting on, no user arguments: default token extended",
       {nullopt, nullopt, true},
       {S(""), S(kMerged)}},
      {"setting on, switch, two spaces, list of two, switch: the list extended, the switches ignored",
       {nullopt, S("--a  --disable-features=msWebOOUI,msPdfOOUI --b"), true},
       {S("--a  --disable-features=msWebOOUI,msPdfOOUI --b"),
        S("--disable-features=msWebOOUI,msPdfOOUI,MediaFoundationVideoCapture")}},
      {"setting on, only a plain switch: ignored, the default token extended",
       {S("--a"), nullopt, true},
       {nullopt, S(kMerged)}},
      {"setting on, already named: unchanged",
       {S("--disable-features=msPdfOOUI,MediaFoundationVideoCapture"), nullopt, true},
       {nullopt, S("--disable-features=msPdfOOUI,MediaFoundationVideoCapture")}},
      {"setting on, two tokens: only the first extended",
       {S("--disable-features=msWebOOUI --disable-features=msPdfOOUI"), nullopt, true},
       {nullopt, S("--disable-features=msWebOOUI,MediaFoundationVideoCapture --disable-features=msPdfOOUI")}},
      {"setting on, empty list: the token dropped, the default extended",
       {S("--disable-features="), nullopt, true},
       {nullopt, S(kMerged)}},
      {"setting on, a name differing only in case is another feature, not one of ours",
       {S("--disable-features=mediafoundationvideocapture"), nullopt, true},
       {nullopt, S(kMerged)}},
      {"setting off, spaces at both ends: trimmed",
       {S("  --disable-features=msWebOOUI  "), nullopt, false},
       {nullopt, S("--disable-features=msWebOOUI")}},
      {"setting off, the base wins over the variable this program set",
       {S(""), S(kMerged), false},
       {nullopt, nullopt}},
      {"base set: the variable is not read",
       {S("--disable-features=msWebOOUI"), S("--disable-features=msPdfOOUI"), false},
       {nullopt, S("--disable-features=msWebOOUI")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArgsOutput got = webview_args(c.in);
    // An absent value and an empty one differ: absent means a base already exists and is left
    // alone, while empty records that the user had no arguments.
    EXPECT_EQ(got.set_base, c.want.set_base);
    EXPECT_EQ(got.additional, c.want.additional);
  }
}

// The first run stores the user's text as the base and writes the extended list to the variable.
// The second run must start from that base, so the added name appears once and the result stays
// the same.
TEST(BrowserArgs, RestartStartsFromTheUsersArguments) {
  ArgsOutput first = webview_args({std::nullopt, std::string("--disable-features=msPdfOOUI"), true});
  ASSERT_TRUE(first.set_base);
  // The restarted process inherits both variables as this process left them.
  ArgsOutput second = webview_args({first.set_base, first.additional, true});
  EXPECT_EQ(second.additional, first.additional);
  EXPECT_EQ(*second.additional, "--disable-features=msPdfOOUI,MediaFoundationVideoCapture");
}

// Text of the two variables is taken only as the switch-off list of the features the program's
// own arguments name: no other switch, feature or text of the environment reaches the engine.
TEST(BrowserArgs, EnvironmentTextTakesOnlyTheListedFeatures) {
  // Hides the outer Case inside this test; the text goes in as the base, with the variable absent.
  struct Case {
    const char* base;
    const char* on;   // the arguments with the setting on
    const char* off;  // with it off; "" for none
  };
  // In the third row the repeated name is kept once, the empty name is dropped, and
  // "MediaFoundationVideoCapture;--x" equals no listed name. With the setting off only msWebOOUI
  // is left; with it on the program adds the plain feature name itself. In the fourth row no token
  // starts with the exact lower-case switch, so nothing is taken from it.
  const Case cases[] = {
      {"--renderer-cmd-prefix=/tmp/x --remote-debugging-port=9222 --no-sandbox", kMerged.c_str(), ""},
      {"--disable-features=IsolateOrigins,site-per-process,msPdfOOUI --disable-web-security",
       "--disable-features=msPdfOOUI,MediaFoundationVideoCapture", "--disable-features=msPdfOOUI"},
      {"--disable-features=msWebOOUI,msWebOOUI,,MediaFoundationVideoCapture;--x",
       "--disable-features=msWebOOUI,MediaFoundationVideoCapture", "--disable-features=msWebOOUI"},
      {"--DISABLE-FEATURES=msWebOOUI x--disable-features=msWebOOUI \"--disable-features=msWebOOUI\"",
       kMerged.c_str(), ""},
      {"--enable-features=msWebOOUI", kMerged.c_str(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(webview_args({std::string(c.base), std::nullopt, true}).additional,
              std::optional<std::string>(c.on));
    const auto off = webview_args({std::string(c.base), std::nullopt, false}).additional;
    if (*c.off)
      EXPECT_EQ(off, std::optional<std::string>(c.off));
    else
      EXPECT_EQ(off, std::nullopt);
  }
}

TEST(BrowserArgs, MergeTakesOnlyTheFirstMatchingToken) {
  // All the calls below share this flag, so their order matters: it is read as well as set.
  bool merged = false;
  // Without the "=" the token has no list to extend, so it comes back unchanged and the flag stays
  // false.
  EXPECT_EQ(merge_disable_features("--disable-features", "F", &merged), "--disable-features");  // 18 chars
  EXPECT_FALSE(merged);
  EXPECT_EQ(merge_disable_features("--enable-features=A", "F", &merged), "--enable-features=A");
  // The feature is appended to the text as it stands, empty name included; dropping such names is
  // left to webview_args.
  EXPECT_EQ(merge_disable_features("--disable-features=A,,B", "F", &merged), "--disable-features=A,,B,F");
  EXPECT_TRUE(merged);
  // The flag is already true from the call before, so a token that would otherwise match is
  // returned unchanged. This lets a caller go through several tokens and extend only the first.
  EXPECT_EQ(merge_disable_features("--disable-features=C", "F", &merged), "--disable-features=C");
}

// The refused texts cover sequences cut short, overlong forms, a surrogate, a value above U+10FFFF
// and a continuation byte with no lead byte.
TEST(BrowserArgs, Utf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},     {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true},  {"\xC3", false},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xE0\x80\xAF", false},
      {"a\x80", false},    {"\xE2\x82", false},
  };
  // PrintToString escapes the bytes, so a failure message stays readable even for text that is not
  // valid UTF-8.
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_utf8(text), ok) << testing::PrintToString(text);
}

}  // namespace
}  // namespace shell
