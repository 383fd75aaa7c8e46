#include "shell/browser_args.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

const std::string kMerged =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,MediaFoundationVideoCapture";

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
      {"setting on, switch, two spaces, list of two, switch",
       {nullopt, S("--a  --disable-features=X,Y --b"), true},
       {S("--a  --disable-features=X,Y --b"),
        S("--a --disable-features=X,Y,MediaFoundationVideoCapture --b")}},
      {"setting on, one plain switch: the feature token appended",
       {S("--a"), nullopt, true},
       {nullopt, S("--a --disable-features=MediaFoundationVideoCapture")}},
      {"setting on, already named: unchanged",
       {S("--disable-features=A,MediaFoundationVideoCapture"), nullopt, true},
       {nullopt, S("--disable-features=A,MediaFoundationVideoCapture")}},
      {"setting on, two tokens: only the first extended",
       {S("--disable-features=A --disable-features=B"), nullopt, true},
       {nullopt, S("--disable-features=A,MediaFoundationVideoCapture --disable-features=B")}},
      {"setting on, empty list: an empty item, a comma and the feature",
       {S("--disable-features="), nullopt, true},
       {nullopt, S("--disable-features=,MediaFoundationVideoCapture")}},
      {"setting on, a name differing only in case is another feature",
       {S("--disable-features=mediafoundationvideocapture"), nullopt, true},
       {nullopt, S("--disable-features=mediafoundationvideocapture,MediaFoundationVideoCapture")}},
      {"setting off, spaces at both ends: trimmed, inner spacing kept",
       {S("  --a    --b  "), nullopt, false},
       {nullopt, S("--a    --b")}},
      {"setting off, the base wins over the variable this program set",
       {S(""), S(kMerged), false},
       {nullopt, nullopt}},
      {"base set: the variable is not read", {S("--x"), S("--y"), false}, {nullopt, S("--x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArgsOutput got = webview_args(c.in);
    EXPECT_EQ(got.set_base, c.want.set_base);
    EXPECT_EQ(got.additional, c.want.additional);
  }
}

TEST(BrowserArgs, RestartStartsFromTheUsersArguments) {
  ArgsOutput first = webview_args({std::nullopt, std::string("--disable-features=A"), true});
  ASSERT_TRUE(first.set_base);
  // The restarted process inherits both variables as this process left them.
  ArgsOutput second = webview_args({first.set_base, first.additional, true});
  EXPECT_EQ(second.additional, first.additional);
  EXPECT_EQ(*second.additional, "--disable-features=A,MediaFoundationVideoCapture");
}

TEST(BrowserArgs, MergeTakesOnlyTheFirstMatchingToken) {
  bool merged = false;
  EXPECT_EQ(merge_disable_features("--disable-features", "F", &merged), "--disable-features");  // 18 chars
  EXPECT_FALSE(merged);
  EXPECT_EQ(merge_disable_features("--enable-features=A", "F", &merged), "--enable-features=A");
  EXPECT_EQ(merge_disable_features("--disable-features=A,,B", "F", &merged), "--disable-features=A,,B,F");
  EXPECT_TRUE(merged);
  EXPECT_EQ(merge_disable_features("--disable-features=C", "F", &merged), "--disable-features=C");
}

TEST(BrowserArgs, Utf8) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},     {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true},  {"\xC3", false},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xE0\x80\xAF", false},
      {"a\x80", false},    {"\xE2\x82", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_utf8(text), ok) << testing::PrintToString(text);
}

}  // namespace
}  // namespace shell
