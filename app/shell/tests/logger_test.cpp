#include "shell/logger.hpp"

#include <gtest/gtest.h>

namespace shell::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"warn", Level::warn, "app", true},
      {"warn", Level::info, "app", false},
      {"debug", Level::debug, "assets", true},
      {"WARN", Level::warn, "x", true},
      {"warn,assets=debug", Level::debug, "assets", true},
      {"warn,assets=debug", Level::debug, "assetsx", false},
      {"warn,zolt_client=debug", Level::debug, "zolt_client::net", true},
      {"warn,zolt_client=debug,zolt_client::net=error", Level::warn, "zolt_client::net", false},
      {"off", Level::error, "app", false},
      {"info,assets", Level::trace, "assets", true},
  };
  for (const auto& c : cases) {
    auto f = parse_filter(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
  for (const char* bad : {"", "warn!", "a=b", "=warn", "a b=warn", ","})
    EXPECT_FALSE(parse_filter(bad)) << bad;
}

TEST(LogFilter, LineAndColour) {
  EXPECT_EQ(format_line(1'700'000'000'123, Level::warn, "app", "a\nb", false),
            "2023-11-14T22:13:20.123Z WARN app: a\\nb");
  EXPECT_EQ(format_line(0, Level::error, "t", "x", true),
            "1970-01-01T00:00:00.000Z \x1b[31mERROR\x1b[0m t: x");
  EXPECT_FALSE(no_colour(nullptr));
  EXPECT_FALSE(no_colour(""));
  EXPECT_TRUE(no_colour("1"));
}

TEST(LogFilter, PageTextWithoutUrlQueries) {
  const std::pair<const char*, const char*> cases[] = {
      {"Refused to connect to 'ws://127.0.0.1:7880/rtc/v1?access_token=eyJ.eyJ.sig&join_request=CAE' because "
       "it "
       "violates the following Content Security Policy directive: \"connect-src zolt://app\".",
       "Refused to connect to 'ws://127.0.0.1:7880/rtc/v1?\u2026' because it violates the following Content "
       "Security Policy directive: \"connect-src zolt://app\"."},
      {"GET https://call.zolt.example/rtc/v1/validate?access_token=T 401 and wss://call.zolt.example/rtc?x=1",
       "GET https://call.zolt.example/rtc/v1/validate?\u2026 401 and wss://call.zolt.example/rtc?\u2026"},
      {"zolt://app/index.html#frag", "zolt://app/index.html?\u2026"},
      {"zolt://app/calls.js:12: Uncaught TypeError: a?.b is undefined",
       "zolt://app/calls.js:12: Uncaught TypeError: a?.b is undefined"},
      {"no address here? none", "no address here? none"},
      {"ends in a scheme://", "ends in a scheme://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(without_url_queries(in), want) << in;
}

}  // namespace
}  // namespace shell::log
