// What a conversation is, its maker decides: a peer's details never turn a direct chat into a
// channel or take it into a workspace, whether or not anyone wrote in it first.
#include <gtest/gtest.h>

#include "workspaces_support.hpp"

namespace teams_details_test {

using app_test::ServerTest;
using workspaces_test::Person;
using workspaces_test::post_raw;

nlohmann::json conversation(Person& p, const std::string& id) {
  auto a = p.call("conversations");
  if (a)
    for (const auto& c : nlohmann::json::parse(*a))
      if (c["id"] == id) return c;
  return nullptr;
}

// bob starts a direct chat with carol. carol's first details name it a public channel of a
// workspace, before bob wrote and after: on bob's device it stays a direct chat, in no workspace.
TEST_F(ServerTest, APeersDetailsNeverTurnADirectChatIntoAChannel) {
  for (const bool text_before : {false, true}) {
    SCOPED_TRACE(text_before ? "bob wrote first" : "nobody wrote");
    Person bob(*server, dir.path(), "bob"), carol(*server, dir.path(), "carol");
    const std::string team(32, 'c');
    const nlohmann::json started =
        app_test::ok(*bob.device, "start_conversation", {{"accounts", {carol.id}}, {"title", ""}});
    ASSERT_TRUE(started.is_string());
    const std::string id = started;
    if (text_before) {
      ASSERT_TRUE(app_test::ok(*bob.device, "send_text", {{"conversation", id}, {"text", "hi"}}).is_object());
    }
    carol.round();
    ASSERT_TRUE(conversation(carol, id).is_object());
    const std::string ts = std::to_string(zolt_client::now_ms());
    post_raw(carol, id,
             R"({"t":"meta","v":1,"title":"announcements","kind":"channel","ts":)" + ts +
                 R"(,"set":["title","kind","team","public"],"team":")" + team + R"(","public":true})");
    bob.round();
    const auto c = conversation(bob, id);
    EXPECT_EQ(c.value("kind", ""), "direct") << c.dump();
    EXPECT_FALSE(c.contains("team") && c["team"].is_string()) << c.dump();
    EXPECT_FALSE(c.value("public", false)) << c.dump();
  }
}

}  // namespace teams_details_test
