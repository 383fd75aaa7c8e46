/*
 * Starts real server processes to check the ready line as parsed, the error when the server exits
 * early, and ownership after a move.
 */
#include "zolt_testserver/launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

TEST(Launcher, StartsTheServerAndReadsItsAddresses) {
  auto server =
      zolt_testserver::Server::start({"--account", "alice@zolt.test:pw", "--account", "bob@other.test:pw"});
  ASSERT_TRUE(server.has_value()) << server.error();
  const auto& info = server->info();
  EXPECT_TRUE(info.api.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(info.admin, info.api + "/_admin");
  // The two accounts lie in two domains, zolt.test and other.test, hence two homes.
  ASSERT_EQ(info.homes.size(), 2u);
  EXPECT_TRUE(info.homes.at("other.test").ends_with("/other.test"));
  EXPECT_EQ(info.env.at("ZOLT_API"), info.api);
  EXPECT_EQ(info.env.at("ZOLT_HOME_ZOLT_TEST"), info.homes.at("zolt.test"));
  EXPECT_EQ(info.raw["witnesses"].size(), 1u);
  server->stop();
  server->stop();  // a second stop does nothing
}

TEST(Launcher, AServerThatCannotStartIsAnError) {
  auto server = zolt_testserver::Server::start({"--account", "no-home-here"});
  ASSERT_FALSE(server.has_value());
  // The spawn itself works; the child then exits without a line, so the read meets end of file.
  EXPECT_EQ(server.error(), "test server ended before it was ready");
}

TEST(Launcher, MovingHandsTheProcessOver) {
  auto first = zolt_testserver::Server::start({"--account", "alice@zolt.test:pw"});
  ASSERT_TRUE(first.has_value()) << first.error();
  // first now holds pid -1, so only moved ends the process.
  zolt_testserver::Server moved = std::move(*first);
  EXPECT_FALSE(moved.info().api.empty());
}

}  // namespace
