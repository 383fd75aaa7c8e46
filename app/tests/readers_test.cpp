// The page's read commands answer from the state as last committed, read from a reader of the
// state database, never behind the client-state lock: a change the live state holds but has not
// committed is not seen, and a commit is seen at once.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "server_support.hpp"
#include "zolt_client/state/state.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

struct Reader {
  const char* command;
  std::function<nlohmann::json(const std::string& conversation)> args;
  // Changes the live state in memory; the answer holds `seen` once the change is committed.
  std::function<void(zolt_client::State&, const std::string& conversation)> change;
  std::string seen;
};

TEST_F(ServerTest, ReadCommandsAnswerTheLastCommitNeverTheLiveState) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  Device desk(*server, dir.path() / ann), phone(*server, dir.path() / bob);
  ASSERT_EQ(desk.sign_in(ann), "null");
  ASSERT_EQ(phone.sign_in(bob), "null");
  const std::string conversation =
      app_test::ok(desk, "start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", ""}});
  app_test::ok(desk, "send_text", {{"conversation", conversation}, {"text", "first words"}});
  auto session = desk.backend->state().current_session();
  ASSERT_TRUE(session);

  auto add_line = [](zolt_client::State& st, const std::string& c) {
    auto m = st.messages.last(c);
    ASSERT_TRUE(m);
    m->id = "uncommitted-1";
    m->body = "uncommitted line";
    st.messages.append(c, std::move(*m));
  };
  const Reader rows[] = {
      {"conversations", [](const std::string&) { return nlohmann::json::object(); },
       [](zolt_client::State& st, const std::string& c) { st.conversations.at(c).title = "Renamed room"; },
       "Renamed room"},
      {"contacts", [](const std::string&) { return nlohmann::json::object(); },
       [](zolt_client::State& st, const std::string&) {
         st.contacts["zed@zolt.test"].account = "zed@zolt.test";
       },
       "zed@zolt.test"},
      {"messages",
       [](const std::string& c) {
         return nlohmann::json{{"conversation", c}};
       },
       add_line, "uncommitted-1"},
      {"search_messages",
       [](const std::string&) {
         return nlohmann::json{{"query", "uncommitted"}};
       },
       add_line, "uncommitted-1"},
  };
  for (const Reader& row : rows) {
    SCOPED_TRACE(row.command);
    zolt_client::SharedState& shared = *session->state;
    {
      std::lock_guard lock(shared.lock);
      row.change(shared.state, conversation);
    }
    const std::string before = app_test::ok(desk, row.command, row.args(conversation)).dump();
    EXPECT_EQ(before.find(row.seen), std::string::npos) << before;
    {
      std::lock_guard lock(shared.lock);
      ASSERT_TRUE(shared.state.save());
    }
    const std::string after = app_test::ok(desk, row.command, row.args(conversation)).dump();
    EXPECT_NE(after.find(row.seen), std::string::npos) << after;
    // Undone and committed, for the next row.
    {
      std::lock_guard lock(shared.lock);
      shared.state.messages.remove(conversation, "uncommitted-1");
      ASSERT_TRUE(shared.state.save());
    }
  }
}

}  // namespace
