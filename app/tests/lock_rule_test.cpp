// The page's commands that send wait on the network without the client-state lock: the lock tells
// which threads hold it, and every request made by one of them is counted.
#include "zolt_client/base/lock_rule.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "server_support.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

namespace lock_rule = zolt_client::lock_rule;

std::string user_id(const std::string& name) {
  return name + "@zolt.test";
}

// What the rows share: ann's conversation with bob, a text of hers there, and what earlier rows
// answered.
struct Scene {
  std::string cy, dan, with_bob, with_cy, text, bookmark;
};

struct Row {
  const char* command;
  std::function<nlohmann::json(const Scene&)> args;
  // Keeps what the answer names for a later row.
  std::function<void(Scene&, const nlohmann::json&)> keep = {};
};

TEST_F(ServerTest, CommandsThatSendWaitOnTheNetworkWithoutTheLock) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob"),
                    cy = server->new_account("cy");
  Device desk(*server, dir.path() / ann), phone(*server, dir.path() / bob), laptop(*server, dir.path() / cy);
  ASSERT_EQ(desk.sign_in(ann), "null");
  ASSERT_EQ(phone.sign_in(bob), "null");
  ASSERT_EQ(laptop.sign_in(cy), "null");
  const std::string dan = server->new_account("dan");
  {
    Device tablet(*server, dir.path() / dan);
    ASSERT_EQ(tablet.sign_in(dan), "null");
  }
  Scene scene;
  scene.cy = user_id(cy);
  scene.dan = user_id(dan);
  scene.with_bob = app_test::ok(desk, "start_conversation", {{"accounts", {user_id(bob)}}, {"title", ""}});
  scene.with_cy = app_test::ok(desk, "start_conversation", {{"accounts", {user_id(cy)}}, {"title", ""}});
  const nlohmann::json sent =
      app_test::ok(desk, "send_text", {{"conversation", scene.with_bob}, {"text", "first"}});
  ASSERT_TRUE(sent.is_object());
  scene.text = sent["id"];
  ASSERT_TRUE(
      app_test::ok(desk, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {user_id(bob)}}})
          .is_object());

  const Row rows[] = {
      {"start_conversation",
       [](const Scene& s) {
         return nlohmann::json{{"accounts", {s.cy}}, {"title", "Two"}};
       }},
      {"send_text",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"text", "second"}};
       }},
      {"send_message",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"text", "third"}, {"reply_to", s.text}};
       }},
      {"react",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"id", s.text}, {"emoji", "👍"}};
       }},
      {"message_edit",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"message", s.text}, {"text", "first!"}};
       }},
      {"pin",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"message", s.text}, {"on", true}};
       }},
      {"bookmark_add",
       [](const Scene& s) {
         return nlohmann::json{
             {"conversation", s.with_bob}, {"title", "Docs"}, {"url", "https://example.com/"}};
       },
       [](Scene& s, const nlohmann::json& id) { s.bookmark = id.get<std::string>(); }},
      {"bookmark_remove",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"id", s.bookmark}};
       }},
      {"set_disappearing",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"ttl", 86400}};
       }},
      {"message_delete",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"message", s.text}};
       }},
      {"presence_set",
       [](const Scene&) {
         return nlohmann::json{{"state", "away"}};
       }},
      {"presence_set_sharing",
       [](const Scene&) {
         return nlohmann::json{{"on", false}};
       }},
      {"add_members",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"accounts", {s.dan}}};
       }},
      {"leave",
       [](const Scene& s) {
         return nlohmann::json{{"conversation", s.with_cy}};
       }},
  };
  for (const Row& row : rows) {
    const std::uint64_t before = lock_rule::waits_under_lock();
    const nlohmann::json args = row.args(scene);
    auto answer = desk.call(row.command, args);
    ASSERT_TRUE(answer) << row.command << ": " << answer.error();
    EXPECT_EQ(lock_rule::waits_under_lock(), before)
        << row.command << " waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
    if (row.keep) row.keep(scene, nlohmann::json::parse(*answer));
  }
}

// The link commands of both devices and the restore from a backup: each waits on the network
// without the lock.
TEST_F(ServerTest, LinkAndRestoreCommandsWaitOnTheNetworkWithoutTheLock) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  Device desk(*server, dir.path() / "desk"), laptop(*server, dir.path() / "laptop"),
      phone(*server, dir.path() / "phone");
  ASSERT_EQ(desk.sign_in(ann, "Desk"), "null");
  ASSERT_EQ(laptop.sign_in(ann, "Laptop"), "null");
  ASSERT_EQ(phone.sign_in(bob, "Phone"), "null");
  // A conversation in the backup, which the restored laptop asks to be added back to.
  ASSERT_TRUE(
      app_test::ok(desk, "start_conversation", {{"accounts", {user_id(bob)}}, {"title", ""}}).is_string());
  const nlohmann::json enabled = app_test::ok(desk, "backup_enable");
  ASSERT_TRUE(enabled.is_object() && enabled["words"].is_array());
  std::string phrase;
  for (const auto& w : enabled["words"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();

  struct Step {
    Device* on;
    const char* command;
    std::function<nlohmann::json()> args;
  };
  nlohmann::json offer, code, polled;
  const Step steps[] = {
      {&desk, "link_offer", [] { return nlohmann::json::object(); }},
      {&laptop, "link_accept",
       [&] {
         return nlohmann::json{{"qr", offer["qr"]}};
       }},
      {&laptop, "link_finish", [] { return nlohmann::json::object(); }},
      {&desk, "link_poll", [] { return nlohmann::json::object(); }},
      {&laptop, "backup_restore",
       [&] {
         return nlohmann::json{{"phrase", phrase}};
       }},
  };
  for (const Step& step : steps) {
    const std::uint64_t before = lock_rule::waits_under_lock();
    auto answer = step.on->call(step.command, step.args());
    ASSERT_TRUE(answer) << step.command << ": " << answer.error();
    EXPECT_EQ(lock_rule::waits_under_lock(), before)
        << step.command << " waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
    const nlohmann::json value = nlohmann::json::parse(*answer);
    if (std::string_view(step.command) == "link_offer") offer = value;
    if (std::string_view(step.command) == "link_accept") code = value;
    if (std::string_view(step.command) == "link_poll") polled = value;
  }
  // The poll saw the laptop's answer, with the code the laptop shows.
  ASSERT_TRUE(polled.is_object()) << polled.dump();
  EXPECT_EQ(polled["code"], code);
  EXPECT_EQ(app_test::ok(desk, "link_confirm", {{"device", polled["device"]}, {"code", code}}), nullptr);
}

}  // namespace
