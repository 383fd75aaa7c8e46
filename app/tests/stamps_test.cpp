// A peer's stamp on a text is the text's time only while it can be one: a text sent with none, or
// with one past what a page's date holds, up to the largest, is kept with the time it arrived,
// read back so after a restart; one whose stamp is not a number of the wire's kind does not read.
#include <gtest/gtest.h>

#include <map>

#include "workspaces_support.hpp"

namespace stamps_test {

using app_test::ServerTest;
using workspaces_test::Person;
using workspaces_test::post_raw;

std::map<std::string, std::uint64_t> times_by_body(Person& p, const std::string& id) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : app_test::ok(*p.device, "messages", {{"conversation", id}}))
    out[m.value("body", "")] = m.value("ts", std::uint64_t{0});
  return out;
}

TEST_F(ServerTest, ATextsStampItCannotHaveBeenSentAtIsTheTimeItArrived) {
  Person bob(*server, dir.path(), "bob"), alice(*server, dir.path(), "alice");
  const nlohmann::json started =
      app_test::ok(*bob.device, "start_conversation", {{"accounts", {alice.id}}, {"title", ""}});
  ASSERT_TRUE(started.is_string());
  const std::string id = started;
  alice.round();
  const std::string stamps[] = {
      "0", "9007199254740993", "8640000000000001", "18446744073709551615", "10000000000000000", "-1"};
  const std::uint64_t before = zolt_client::now_ms();
  int n = 0;
  for (const auto& ts : stamps) {
    const std::string text_id = zolt_client::random_hex(8);
    post_raw(bob, id,
             R"({"t":"text","v":1,"id":")" + text_id + R"(","ts":)" + ts + R"(,"body":"stamp )" +
                 std::to_string(n++) + R"("})");
  }
  post_raw(bob, id,
           R"({"t":"text","v":1,"id":")" + zolt_client::random_hex(8) + R"(","ts":)" +
               std::to_string(before - 60000) + R"(,"body":"a minute ago"})");
  alice.round();
  const std::uint64_t after = zolt_client::now_ms();
  for (int restarted = 0; restarted < 2; ++restarted) {
    SCOPED_TRACE(restarted ? "after a restart" : "as received");
    const auto times = times_by_body(alice, id);
    for (int i = 0; i < 5; ++i) {
      const auto it = times.find("stamp " + std::to_string(i));
      ASSERT_NE(it, times.end()) << stamps[i];
      EXPECT_GE(it->second, before) << stamps[i];
      EXPECT_LE(it->second, after) << stamps[i];
    }
    // A negative stamp is no stamp of the wire: that text does not read.
    EXPECT_FALSE(times.contains("stamp 5"));
    EXPECT_EQ(times.at("a minute ago"), before - 60000);
    if (!restarted) alice.restart(*server);
  }
}

}  // namespace stamps_test
