/*
 * Checks how a filter text is parsed and matched, how a log line is laid out, how queries are cut
 * from URLs in page text, and that logging does not block on a full pipe. The first three tests
 * compare return values with fixed expectations. The last redirects the whole process's standard
 * output, so it has to give the descriptor back before it ends.
 */
#include "shell/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "zolt_client/base/log.hpp"

namespace shell::log {
namespace {

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  // A target covers itself and what follows it after "::", so zolt_client=debug reaches
  // zolt_client::net, while assets=debug leaves assetsx at warn. With both zolt_client=debug and
  // zolt_client::net=error, the narrower rule decides and warn is off there. A target without a
  // level lets even trace through.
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
  // The time is in milliseconds since 1970, so the last three digits, 123, become the fraction.
  // The line break turns into a backslash and an n, which keeps one message on one line.
  EXPECT_EQ(format_line(1'700'000'000'123, Level::warn, "app", "a\nb", false),
            "2023-11-14T22:13:20.123Z WARN app: a\\nb");
  EXPECT_EQ(format_line(0, Level::error, "t", "x", true),
            "1970-01-01T00:00:00.000Z \x1b[31mERROR\x1b[0m t: x");
  EXPECT_FALSE(no_colour(nullptr));
  EXPECT_FALSE(no_colour(""));
  EXPECT_TRUE(no_colour("1"));
}

TEST(LogFilter, PageTextWithoutUrlQueries) {
  // The cut ends at the quote or space that closes the address, and a fragment is cut like a
  // query. The question mark in "a?.b" stays because its address ended earlier.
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

// The program's log on standard output never waits on its reader: a starter that stops reading
// the pipe holds up no caller (the sync loop, a command), and what was dropped is counted.
TEST(Logger, AStartThatStopsReadingItsPipeHoldsUpNoCaller) {
  install();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  const std::uint64_t dropped_before = zolt_client::log::dropped_lines();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread caller([&] {
    // At over 100 bytes each, these lines come to more than 2 MB, far beyond a pipe's usual
    // capacity.
    for (int i = 0; i < 20000; ++i)
      zolt_client::log::warn("zolt_client::sync", "round " + std::to_string(i) + std::string(100, 'x'));
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  });
  bool returned = false;
  {
    // The wait is bounded, so a blocked caller fails the test instead of hanging it.
    std::unique_lock l(m);
    returned = cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
  }
  const std::uint64_t dropped = zolt_client::log::dropped_lines() - dropped_before;
  // Read again: what waited is written, then standard output is given back.
  char buf[65536];
  std::string first;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!zolt_client::log::lines_written() && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Only the beginning is kept for the last check, but reading continues so that the pipe keeps
    // emptying.
    if (n > 0 && first.size() < 4096) first.append(buf, static_cast<std::size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // The read end closes last, since writing to a pipe without a reader raises SIGPIPE.
  while (::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  caller.join();
  EXPECT_TRUE(returned) << "a caller waited on standard output";
  EXPECT_GT(dropped, 0u);
  // The padding directly after the number makes this match round 0 alone.
  EXPECT_NE(first.find("zolt_client::sync: round 0x"), std::string::npos) << first.substr(0, 200);
}

}  // namespace
}  // namespace shell::log
