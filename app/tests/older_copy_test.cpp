// A device's data folder put back from an earlier copy, against the test server: told as older,
// and nothing sent under a key or generation it may have used. The keystore here is a stand-in;
// tests/desktop/ runs the same with gnome-keyring and without any session bus.
#include <gtest/gtest.h>

#include "older_copy_support.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/state/database.hpp"

namespace older_copy {

using app_test::FakeStore;
using app_test::ServerTest;

// Every start of a person's program over the same stand-in keystore, which keeps how far the state
// got beside the key, or does not (the server keeps it then).
Starts with_store(app_test::Server& server, bool keeps_age) {
  return [&server, keeps_age]() -> Start {
    auto keys = std::make_shared<FakeStore>();
    keys->keeps_age = keeps_age;
    return [&server, keys](const std::filesystem::path& data) {
      return std::make_unique<app_test::Device>(server, data, keys);
    };
  };
}

TEST_F(ServerTest, AFolderPutBackWholeIsToldOlderAndItsNextTextsAllArrive) {
  struct Case {
    const char* name;
    bool keystore;
    int texts_ago;
    int read_ago;
  };
  const Case cases[] = {
      {"keystore, one text ago", true, 1, 0},
      {"keystore, 120 texts ago", true, 120, 0},
      {"no keystore, one text ago", false, 1, 0},
      {"no keystore, 120 texts ago", false, 120, 0},
      // Nothing sent since, but what was read is gone from the server: the copy is older too.
      {"keystore, two texts read ago", true, 0, 2},
      {"no keystore, two texts read ago", false, 0, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back_whole(*server, dir.path() / std::to_string(n++), with_store(*server, c.keystore), c.texts_ago,
                   160, c.read_ago);
  }
}

// What ann's device did since the copy moved the conversation to an epoch the copy never saw (her
// weekly key refresh went out with a text): the copy cannot follow it any more. Her texts are refused
// for good and say why, none reaches bob as a message he cannot read, and the conversation says
// it waits for her device to be added again.
TEST_F(ServerTest, AConversationThatWentOnWithoutTheCopyRefusesItsTextsAndSaysWhy) {
  auto starts = with_store(*server, true);
  Person ann(*server, dir.path(), "ann", starts()), bob(*server, dir.path(), "bob", starts());
  const std::string id = start_direct(ann, bob);
  ASSERT_FALSE(id.empty());
  send_texts(ann, id, "before ", 1);
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{});

  ann.stop();
  const auto copy = dir.path() / "copy";
  copy_folder(ann.data, copy);
  (void)ann.restart();
  {
    auto session = ann.device->backend->state().current_session();
    ASSERT_TRUE(session) << session.error();
    std::lock_guard lock(session->state->lock);
    session->state->state.conversations[id].last_refresh = 0;
    ASSERT_TRUE(session->state->state.save());
  }
  send_texts(ann, id, "after the refresh ", 1);
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{});
  ASSERT_EQ(count_of(read_bodies(*bob.device, id), "after the refresh 0"), 1);

  ann.stop();
  copy_folder(copy, ann.data);
  (void)ann.restart();
  EXPECT_EQ(read_all(*ann.device), std::vector<std::string>{std::string(zolt_client::kOlderCopyText)});
  for (const char* text : {"lost one", "lost two"}) {
    SCOPED_TRACE(text);
    auto sent = ann.device->call("send_text", {{"conversation", id}, {"text", text}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), "invalid");
    EXPECT_EQ(sent.error().text(), zolt_client::kMustRejoinText);
  }
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{}) << "refused at bob's end";
  const auto got = read_bodies(*bob.device, id);
  EXPECT_EQ(count_of(got, "lost one") + count_of(got, "lost two"), 0);
  // Told: each answer above (the page's bubble says "Not sent" with it), and the conversation's
  // warning.
  bool told = false;
  for (const auto& c : app_test::ok(*ann.device, "conversations"))
    if (c["id"] == id) told = c["alert"] == zolt_client::kMustRejoinText;
  EXPECT_TRUE(told);
  // And so after a start.
  EXPECT_FALSE(ann.restart()["older_copy"].get<bool>());
  auto again = ann.device->call("send_text", {{"conversation", id}, {"text", "lost three"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), zolt_client::kMustRejoinText);
}

// The database alone put back (its record of the last save newer than it): refused as an older
// database, its files left as they are.
TEST_F(ServerTest, ADatabasePutBackWithoutItsSaveRecordIsStillRefused) {
  auto starts = with_store(*server, true);
  Person ann(*server, dir.path(), "ann", starts()), bob(*server, dir.path(), "bob", starts());
  const std::string id = start_direct(ann, bob);
  ASSERT_FALSE(id.empty());
  ann.stop();
  const auto db = zolt_client::database_path(ann.data);
  const auto copy = dir.path() / "state.db.copy";
  std::filesystem::copy_file(db, copy);
  (void)ann.restart();
  send_texts(ann, id, "since the copy ", 3);
  ann.stop();
  std::filesystem::copy_file(copy, db, std::filesystem::copy_options::overwrite_existing);
  const std::string kept = app_test::read_text(db);
  ann.device = ann.start(ann.data);
  auto status = ann.device->call("status");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("older than its last save"), std::string::npos)
      << status.error().text();
  EXPECT_EQ(app_test::read_text(db), kept);
}

}  // namespace older_copy
