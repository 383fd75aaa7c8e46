// The page's commands that send wait on the network without the client-state lock: the lock tells
// which threads hold it, and every request made by one of them is counted.
#include "zolt_client/base/lock_rule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "server_support.hpp"
#include "turn_support.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_client/team/conversations.hpp"
#include "zolt_client/team/making.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_testing/lock_rule_check.hpp"

namespace {

using app_test::Device;
using app_test::SenderAtWork;
using app_test::ServerTest;

namespace lock_rule = zolt_client::lock_rule;

std::string account_id(const std::string& name) {
  return name + "@zolt.test";
}

// Ann's desk makes the workspace "Ops" with these accounts in it: its id, empty if refused.
std::string make_ops(Device& desk, const std::vector<std::string>& accounts) {
  const nlohmann::json made =
      app_test::ok(desk, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", accounts}});
  EXPECT_TRUE(made.is_object());
  return made.is_object() ? made["id"].get<std::string>() : std::string();
}

// A channel of the workspace `team` made on ann's desk: its id, empty if refused.
std::string make_channel(Device& desk, const std::string& team, const std::string& name, bool is_public,
                         const std::vector<std::string>& accounts = {}) {
  const nlohmann::json made = app_test::ok(
      desk, "team_channel_create",
      {{"team", team}, {"name", name}, {"topic", ""}, {"public", is_public}, {"accounts", accounts}});
  EXPECT_TRUE(made.is_string());
  return made.is_string() ? made.get<std::string>() : std::string();
}

// The people of a test, each a fresh account of the home with one device signed in, in a data
// folder of its own: ann's desk, bob's phone, cy's laptop, dan's tablet and eve's notebook, for
// the names given.
struct People {
  People(app_test::Server& server, const std::filesystem::path& dir,
         std::initializer_list<std::string_view> names)
      : server_(server), dir_(dir) {
    struct Role {
      std::string_view name;
      std::string People::*account;
      std::optional<Device> People::*device;
      const char* label;
    };
    const Role roles[] = {{"ann", &People::ann, &People::desk, "Desk"},
                          {"bob", &People::bob, &People::phone, "Phone"},
                          {"cy", &People::cy, &People::laptop, "Laptop"},
                          {"dan", &People::dan, &People::tablet, "Tablet"},
                          {"eve", &People::eve, &People::notebook, "Notebook"}};
    for (const std::string_view name : names)
      for (const Role& role : roles)
        if (role.name == name) {
          this->*role.account = server.new_account(name);
          std::string folder = role.label;
          folder[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(folder[0])));
          Device& d = (this->*role.device).emplace(server, dir / folder);
          const app::Answer answer = d.sign_in(this->*role.account, role.label);
          EXPECT_EQ(answer, "null") << role.label;
          signed_in = signed_in && answer == "null";
        }
  }
  // One more device of an account, signed in under `label` in a folder of that name.
  Device& another(const std::string& account, const std::string& label) {
    Device& d = *more_.emplace_back(std::make_unique<Device>(server_, dir_ / label));
    const app::Answer answer = d.sign_in(account, label);
    EXPECT_EQ(answer, "null") << label;
    signed_in = signed_in && answer == "null";
    return d;
  }

  bool signed_in = true;
  std::string ann, bob, cy, dan, eve;
  std::optional<Device> desk, phone, laptop, tablet, notebook;

 private:
  app_test::Server& server_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Device>> more_;
};

// Whether the server took the fault rules set (a request met each) within 8 s.
bool faults_taken(app_test::Server& server) {
  for (int i = 0; i < 800; ++i) {
    if (server.admin("GET", "/faults")["faults"].empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A command of the device whose commit waits at the server (each send held `delay_ms`), on a thread
// of its own: at work from when the server has taken it until it answers.
class CommitAtWork {
 public:
  CommitAtWork(app_test::Server& server, Device& d, std::string command, nlohmann::json args, int delay_ms)
      : hold_(delay_ms) {
    server.fault({{"path", "/v1/send"}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", delay_ms}});
    thread_ = std::thread([this, &d, command = std::move(command), args = std::move(args)] {
      answer_ = d.call(command, args);
      answered_ = true;
    });
    EXPECT_TRUE(faults_taken(server));
  }
  ~CommitAtWork() { join(); }
  CommitAtWork(const CommitAtWork&) = delete;
  CommitAtWork& operator=(const CommitAtWork&) = delete;
  bool answered() const { return answered_; }
  // Whether the server can have answered the commit by now: it holds it `delay_ms` from taking it,
  // which was after the hold was asked for. The command itself answers a moment after that answer,
  // and on a loaded machine may still be on its way when a command that waited for the commit has.
  bool past_its_hold() const { return std::chrono::steady_clock::now() - asked_ >= hold_; }
  // The command's answer, once it came.
  const app::Answer& answer() {
    join();
    return answer_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::steady_clock::time_point asked_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds hold_;
  std::atomic<bool> answered_ = false;
  app::Answer answer_;
  std::thread thread_;
};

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
  People people(*server, dir.path(), {"ann", "bob", "cy"});
  ASSERT_TRUE(people.signed_in);
  const std::string &bob = people.bob, &cy = people.cy;
  Device& desk = *people.desk;
  const std::string dan = server->new_account("dan");
  {
    Device tablet(*server, dir.path() / dan);
    ASSERT_EQ(tablet.sign_in(dan), "null");
  }
  Scene scene;
  scene.cy = account_id(cy);
  scene.dan = account_id(dan);
  scene.with_bob = app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}});
  scene.with_cy = app_test::ok(desk, "start_conversation", {{"accounts", {account_id(cy)}}, {"title", ""}});
  const nlohmann::json sent =
      app_test::ok(desk, "send_text", {{"conversation", scene.with_bob}, {"text", "first"}});
  ASSERT_TRUE(sent.is_object());
  scene.text = sent["id"];
  ASSERT_FALSE(make_ops(desk, {account_id(bob)}).empty());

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
  People people(*server, dir.path(), {"ann", "bob"});
  Device& laptop = people.another(people.ann, "Laptop");
  ASSERT_TRUE(people.signed_in);
  const std::string& bob = people.bob;
  Device& desk = *people.desk;
  // A conversation in the backup, which the restored laptop asks to be added back to.
  ASSERT_TRUE(
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}}).is_string());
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
      {&laptop, "link_devices", [] { return nlohmann::json::object(); }},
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

// What the workspace rows share: the people, the workspaces and channels earlier rows made.
struct Workspaces {
  std::string bob, cy, dan, eve, with_bob, ops, second, plans, open, side;
  nlohmann::json prefs;
};

struct WorkspaceRow {
  const char* command;
  std::function<nlohmann::json(const Workspaces&)> args;
  std::function<void(Workspaces&, const nlohmann::json&)> keep = {};
  // Readies what the command needs on the device first (a call or a change of its state).
  std::function<void(Device&, Workspaces&)> prepare = {};
};

// Changes the device's state under its lock, as the round would have.
void change_state(Device& d, const std::function<void(zolt_client::State&)>& change) {
  auto session = d.backend->state().current_session();
  ASSERT_TRUE(session);
  std::lock_guard lock(session->state->lock);
  change(session->state->state);
}

// Reads the device's state under its lock.
void read_state(Device& d, const std::function<void(const zolt_client::State&)>& look) {
  auto session = d.backend->state().current_session();
  ASSERT_TRUE(session);
  std::lock_guard lock(session->state->lock);
  look(session->state->state);
}

TEST_F(ServerTest, WorkspaceCommandsWaitOnTheNetworkWithoutTheLock) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob"),
                    cy = server->new_account("cy"), dan = server->new_account("dan"),
                    eve = server->new_account("eve");
  Device desk(*server, dir.path() / ann);
  ASSERT_EQ(desk.sign_in(ann), "null");
  // Ann's second device: what only her own devices hear (preferences, grants) has a recipient.
  Device laptop(*server, dir.path() / (ann + "-laptop"));
  ASSERT_EQ(laptop.sign_in(ann, "Laptop"), "null");
  for (const std::string& other : {bob, cy, dan, eve}) {
    Device d(*server, dir.path() / other);
    ASSERT_EQ(d.sign_in(other), "null");
  }
  Workspaces w;
  w.bob = account_id(bob);
  w.cy = account_id(cy);
  w.dan = account_id(dan);
  w.eve = account_id(eve);
  w.with_bob = app_test::ok(desk, "start_conversation", {{"accounts", {w.bob}}, {"title", ""}});
  const nlohmann::json ops =
      app_test::ok(desk, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {w.bob}}});
  ASSERT_TRUE(ops.is_object());
  w.ops = ops["id"];
  const auto keep_id = [](std::string Workspaces::*field) {
    return [field](Workspaces& s, const nlohmann::json& id) { s.*field = id.get<std::string>(); };
  };

  const WorkspaceRow rows[] = {
      {"team_create",
       [](const Workspaces&) {
         // Ann's alone: its only owner may leave it.
         return nlohmann::json{{"name", "Second"}, {"topic", ""}, {"accounts", nlohmann::json::array()}};
       },
       [](Workspaces& s, const nlohmann::json& made) { s.second = made["id"]; }},
      {"team_rename",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"name", "Ops renamed"}};
       }},
      {"team_channel_create",
       [](const Workspaces& s) {
         return nlohmann::json{
             {"team", s.ops}, {"name", "plans"}, {"topic", ""}, {"public", true}, {"accounts", {s.bob}}};
       },
       keep_id(&Workspaces::plans)},
      {"channel_set_public",
       [](const Workspaces& s) {
         return nlohmann::json{{"channel", s.plans}, {"public", false}};
       }},
      {"channel_set_posting",
       [](const Workspaces& s) {
         return nlohmann::json{{"channel", s.plans}, {"posting", "admins"}};
       }},
      {"channel_set_admin",
       [](const Workspaces& s) {
         return nlohmann::json{{"channel", s.plans}, {"account", s.bob}, {"on", true}};
       }},
      {"remove_members",
       [](const Workspaces& s) {
         return nlohmann::json{{"conversation", s.plans}, {"accounts", {s.bob}}};
       }},
      {"conv_set_archived",
       [](const Workspaces& s) {
         return nlohmann::json{{"conversation", s.plans}, {"archived", true}};
       }},
      {"team_channel_create",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops},
                               {"name", "open"},
                               {"topic", ""},
                               {"public", true},
                               {"accounts", nlohmann::json::array()}};
       },
       keep_id(&Workspaces::open)},
      {"team_channel_join",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"channel", s.open}};
       },
       {},
       [](Device& d, Workspaces& s) {
         // Left: the join asks the workspace's group to let this account in again.
         ASSERT_EQ(app_test::ok(d, "leave", {{"conversation", s.open}}), nullptr);
       }},
      {"team_ask_decide",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"account", s.cy}, {"approve", true}};
       },
       {},
       [](Device& d, Workspaces& s) {
         change_state(d, [&](zolt_client::State& state) {
           state.teams.asks.pending[s.ops][s.cy] =
               zolt_client::JoinRequest{s.cy, "", s.bob, zolt_client::now_ms()};
         });
       }},
      {"team_invite",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"accounts", {s.dan}}};
       }},
      {"team_invite_as",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"accounts", {s.eve}}, {"role", "admin"}};
       }},
      {"team_set_role",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"account", s.dan}, {"role", "admin"}};
       }},
      {"team_set_settings",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"settings", nlohmann::json::object()}};
       }},
      {"team_set_icon",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"data", nullptr}};
       }},
      {"team_set_group",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"handle", "devs"}, {"members", {s.bob}}};
       }},
      {"team_set_profile",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"profile", {{"title", "Lead"}}}};
       }},
      {"team_set_status",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"emoji", ""}, {"text", "away"}};
       }},
      {"team_ban",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"account", s.eve}, {"on", true}};
       }},
      {"team_remove",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"accounts", {s.dan}}};
       }},
      {"team_transfer",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.ops}, {"account", s.bob}};
       }},
      {"team_ask",
       [](const Workspaces& s) {
         return nlohmann::json{
             {"conversation", s.with_bob}, {"team", "0123456789abcdef0123456789abcdef"}, {"note", ""}};
       }},
      {"team_leave",
       [](const Workspaces& s) {
         return nlohmann::json{{"team", s.second}, {"leaveChannels", true}};
       }},
      {"channel_create",
       [](const Workspaces& s) {
         return nlohmann::json{{"accounts", {s.cy, s.dan}}, {"name", "side"}, {"topic", ""}};
       },
       keep_id(&Workspaces::side)},
      {"conv_rename",
       [](const Workspaces& s) {
         return nlohmann::json{{"conversation", s.side}, {"title", "Side"}};
       }},
      {"conv_set_topic",
       [](const Workspaces& s) {
         return nlohmann::json{{"conversation", s.side}, {"topic", "what is next"}};
       }},
      {"remove_members",
       [](const Workspaces& s) {
         return nlohmann::json{{"conversation", s.side}, {"accounts", {s.cy}}};
       }},
      {"grant_system",
       [](const Workspaces& s) {
         return nlohmann::json{{"account", s.bob}, {"label", "Builds"}};
       },
       {},
       [](Device& d, Workspaces& s) {
         ASSERT_EQ(app_test::ok(d, "set_verified", {{"account", s.bob}, {"verified", true}}), nullptr);
       }},
      {"ws_set_prefs",
       [](const Workspaces& s) {
         return nlohmann::json{{"prefs", s.prefs}};
       },
       {},
       [](Device& d, Workspaces& s) { s.prefs = app_test::ok(d, "ws_prefs"); }},
      {"answer_request",
       [](const Workspaces& s) {
         return nlohmann::json{{"conversation", s.with_bob}, {"request", "r1"}, {"key", "yes"}};
       },
       {},
       [](Device& d, Workspaces& s) {
         change_state(d, [&](zolt_client::State& state) {
           zolt_client::Message m;
           m.id = "r1";
           m.from = s.bob + "/phone";
           m.body = "Deploy?";
           m.ts = zolt_client::now_ms();
           zolt_client::TaskRequest r;
           r.task = "deploy-1";
           r.title = "Deploy?";
           r.options = {{"yes", "Yes", "primary"}, {"no", "No", "danger"}};
           m.request = r;
           state.messages.append(s.with_bob, m);
         });
       }},
      {"revoke_system",
       [](const Workspaces& s) {
         return nlohmann::json{{"account", s.bob}};
       }},
  };
  for (const WorkspaceRow& row : rows) {
    if (row.prepare) row.prepare(desk, w);
    const std::uint64_t before = lock_rule::waits_under_lock();
    const nlohmann::json args = row.args(w);
    auto answer = desk.call(row.command, args);
    ASSERT_TRUE(answer) << row.command << ": " << answer.error();
    EXPECT_EQ(lock_rule::waits_under_lock(), before)
        << row.command << " waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
    if (row.keep) row.keep(w, nlohmann::json::parse(*answer));
  }
}

// The round's workspace work sends without the lock too: a member who asked to join a public
// channel is added by a join job, and a workspace whose creation was cut short after it was whole
// is finished (its people welcomed).
TEST_F(ServerTest, TheRoundsWorkspaceJobsWaitOnTheNetworkWithoutTheLock) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob"),
                    cy = server->new_account("cy"), dan = server->new_account("dan");
  Device desk(*server, dir.path() / ann);
  ASSERT_EQ(desk.sign_in(ann), "null");
  for (const std::string& other : {bob, cy, dan}) {
    Device d(*server, dir.path() / other);
    ASSERT_EQ(d.sign_in(other), "null");
  }
  const std::string ops = make_ops(desk, {account_id(bob), account_id(cy)});
  ASSERT_FALSE(ops.empty());
  const std::string open = make_channel(desk, ops, "open", true, {account_id(bob)});
  ASSERT_FALSE(open.empty());
  change_state(desk, [&](zolt_client::State& state) {
    state.teams.jobs.push_back(zolt_client::JoinJob{ops, open, account_id(cy), 0, 0});
    // Cut short once whole, with dan still to welcome: the round finishes it.
    zolt_client::team::mark_making_workspace(state, ops, {account_id(dan)});
  });
  zolt_client::team::done_making_workspace(ops);

  auto session = desk.backend->state().current_session();
  ASSERT_TRUE(session);
  const std::uint64_t before = lock_rule::waits_under_lock();
  auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(lock_rule::waits_under_lock(), before)
      << "the round waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
  std::lock_guard lock(session->state->lock);
  const zolt_client::State& state = session->state->state;
  const auto& channel = state.conversations.at(open).members;
  EXPECT_NE(std::find(channel.begin(), channel.end(), account_id(cy)), channel.end())
      << "the join job's member";
  const auto& group = state.conversations.at(ops).members;
  EXPECT_NE(std::find(group.begin(), group.end(), account_id(dan)), group.end()) << "the workspace's welcome";
  EXPECT_TRUE(state.teams.jobs.empty());
}

// One round of the device's sync, as its loop would run it.
void run_round(Device& d) {
  auto session = d.backend->state().current_session();
  ASSERT_TRUE(session);
  auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
  ASSERT_TRUE(events) << events.error().to_string();
}

std::vector<std::string> bodies(Device& d, const std::string& conversation) {
  std::vector<std::string> out;
  for (const auto& m : app_test::ok(d, "messages", {{"conversation", conversation}}))
    if (m.contains("body") && m["body"].is_string()) out.push_back(m["body"]);
  return out;
}

// The round takes a workspace's log without the lock at its network waits: the keys of the home
// its records are signed under, asked for when the device does not hold them.
TEST_F(ServerTest, TheRoundsWorkspaceLogWaitsOnTheNetworkWithoutTheLock) {
  People people(*server, dir.path(), {"ann", "bob"});
  ASSERT_TRUE(people.signed_in);
  const std::string& bob = people.bob;
  Device &desk = *people.desk, &phone = *people.phone;
  const nlohmann::json made =
      app_test::ok(desk, "team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {account_id(bob)}}});
  ASSERT_TRUE(made.is_object());
  run_round(phone);
  ASSERT_EQ(app_test::ok(desk, "team_rename", {{"team", made["id"]}, {"name", "Sales"}}), nullptr);
  change_state(phone, [](zolt_client::State& state) { state.home_keys.clear(); });
  const std::uint64_t before = lock_rule::waits_under_lock();
  run_round(phone);
  EXPECT_EQ(lock_rule::waits_under_lock(), before)
      << "the round waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
  const nlohmann::json view = app_test::ok(phone, "team", {{"team", made["id"]}});
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["enforced"], true);
  EXPECT_EQ(view["name"], "Sales");
}

// The round's items that send wait on the network without the lock: a member's ask to join a
// public channel (the asker is added), a request to join forwarded into the workspace group, a
// decision's answer to the asker, a ring answered busy, and the repair of a member removed without
// right. Each row: what another device does, then one round of ann's desk, then what it did.
TEST_F(ServerTest, TheRoundsItemsThatSendWaitOnTheNetworkWithoutTheLock) {
  People people(*server, dir.path(), {"ann", "bob", "cy", "dan"});
  ASSERT_TRUE(people.signed_in);
  const std::string &bob = people.bob, &cy = people.cy, &dan = people.dan;
  Device &desk = *people.desk, &phone = *people.phone, &laptop = *people.laptop, &tablet = *people.tablet;
  const std::string phone_id = phone.status()["device"];
  const std::string ops = make_ops(desk, {account_id(bob), account_id(dan)});
  ASSERT_FALSE(ops.empty());
  ASSERT_EQ(
      app_test::ok(desk, "team_set_role", {{"team", ops}, {"account", account_id(bob)}, {"role", "admin"}}),
      nullptr);
  const std::string open = make_channel(desk, ops, "open", true);
  ASSERT_FALSE(open.empty());
  const std::string plans = make_channel(desk, ops, "plans", false, {account_id(bob), account_id(dan)});
  ASSERT_FALSE(plans.empty());
  const std::string with_cy =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(cy)}}, {"title", ""}});
  const std::string with_bob =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}});
  for (Device* d : {&phone, &laptop, &tablet}) run_round(*d);
  run_round(desk);

  const auto members_of = [&](const std::string& conversation) {
    std::vector<std::string> members;
    read_state(desk, [&](const zolt_client::State& state) {
      members = state.conversations.at(conversation).members;
    });
    return members;
  };
  const auto has = [](const std::vector<std::string>& list, const std::string& one) {
    return std::find(list.begin(), list.end(), one) != list.end();
  };

  struct RoundRow {
    const char* item;
    std::function<void()> elsewhere;  // what another device does first
    std::function<void()> check;      // what ann's round did
  };
  const RoundRow rows[] = {
      {"a member asks to join a public channel",
       [&] {
         ASSERT_EQ(app_test::ok(phone, "team_channel_join", {{"team", ops}, {"channel", open}}), nullptr);
       },
       [&] { EXPECT_TRUE(has(members_of(open), account_id(bob))) << "bob was not added"; }},
      {"a request to join is forwarded into the workspace group",
       [&] {
         ASSERT_EQ(
             app_test::ok(laptop, "team_ask", {{"conversation", with_cy}, {"team", ops}, {"note", "hi"}}),
             nullptr);
       },
       [&] {
         read_state(desk, [&](const zolt_client::State& state) {
           EXPECT_TRUE(state.teams.asks.pending.contains(ops) &&
                       state.teams.asks.pending.at(ops).contains(account_id(cy)))
               << "the request was not taken in";
         });
         run_round(phone);
         read_state(phone, [&](const zolt_client::State& state) {
           EXPECT_TRUE(state.teams.asks.pending.contains(ops) &&
                       state.teams.asks.pending.at(ops).contains(account_id(cy)))
               << "the forward did not reach the workspace group";
         });
       }},
      {"a decision's answer goes to the asker",
       [&] {
         ASSERT_EQ(app_test::ok(phone, "team_ask_decide",
                                {{"team", ops}, {"account", account_id(cy)}, {"approve", false}}),
                   nullptr);
       },
       [&] {
         run_round(laptop);
         read_state(laptop, [&](const zolt_client::State& state) {
           ASSERT_EQ(state.teams.asks.mine.size(), 1u);
           EXPECT_EQ(state.teams.asks.mine.front().state, zolt_client::JoinState::denied);
         });
       }},
      {"a ring is answered busy",
       [&] {
         ASSERT_TRUE(
             app_test::ok(desk, "call_start", {{"conversation", with_cy}, {"video", false}}).is_object());
         ASSERT_TRUE(
             app_test::ok(phone, "call_start", {{"conversation", with_bob}, {"video", false}}).is_object());
       },
       [&] {
         run_round(phone);
         const nlohmann::json calls = app_test::ok(phone, "calls");
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0]["reason"], "busy") << calls.dump();
       }},
      {"a member removed without right is added back",
       [&] {
         // Dan, a member, takes bob out of the private channel without the right to.
         auto session = tablet.backend->state().current_session();
         ASSERT_TRUE(session);
         zolt_testing::WaitsUnderLockAllowed allowed(
             "dan's hand-made commit holds its group across the post");
         std::lock_guard lock(session->state->lock);
         zolt_client::State& state = session->state->state;
         auto group = zolt_client::load_group(state, plans);
         ASSERT_TRUE(group);
         const auto to = zolt_client::recipients(state, **group);
         auto commit = (*group)->remove_members({phone_id});
         ASSERT_TRUE(commit);
         ASSERT_TRUE(zolt_client::send_handshake(state, *session->client, **group, to, *commit));
       },
       [&] { EXPECT_TRUE(has(members_of(plans), account_id(bob))) << "bob is still out"; }},
  };
  for (const RoundRow& row : rows) {
    SCOPED_TRACE(row.item);
    row.elsewhere();
    const std::uint64_t before = lock_rule::waits_under_lock();
    run_round(desk);
    EXPECT_EQ(lock_rule::waits_under_lock(), before)
        << "the round waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
    row.check();
  }
}

// The round's posts into a workspace group (its directory, its log) wait for the group's turn: a
// commit of a sender at work there (an invitation whose answer is slow) is answered before
// anything else goes in, and the round's post follows in a later round. The invitation answers,
// and everyone, the newcomer too, reads what the workspace says afterwards.
TEST_F(ServerTest, TheRoundsWorkspacePostsWaitForACommitAtWork) {
  People people(*server, dir.path(), {"ann", "bob", "cy"});
  ASSERT_TRUE(people.signed_in);
  const std::string &bob = people.bob, &cy = people.cy;
  Device &desk = *people.desk, &phone = *people.phone, &laptop = *people.laptop;
  const std::string ops = make_ops(desk, {account_id(bob)});
  ASSERT_FALSE(ops.empty());
  ASSERT_FALSE(make_channel(desk, ops, "open", true).empty());
  run_round(phone);
  run_round(desk);

  // The invitation's commit waits at the server; meanwhile the round has the directory to post.
  CommitAtWork inviting(*server, desk, "team_invite", {{"team", ops}, {"accounts", {account_id(cy)}}}, 3000);
  change_state(desk, [&](zolt_client::State& state) { state.teams.sent_own.erase(ops); });
  const auto directory_sent = [&] {
    bool sent = false;
    change_state(desk, [&](zolt_client::State& state) { sent = state.teams.sent_own.contains(ops); });
    return sent;
  };
  run_round(desk);
  EXPECT_FALSE(directory_sent())
      << "the directory went into the group while the invitation's commit was at work";
  EXPECT_EQ(inviting.answer(), "null");
  run_round(desk);
  EXPECT_TRUE(directory_sent()) << "the round after it did not post the directory";

  ASSERT_FALSE(app_test::ok(desk, "send_text", {{"conversation", ops}, {"text", "after"}}).is_null());
  for (Device* d : {&laptop, &phone}) {
    run_round(*d);
    const auto said = bodies(*d, ops);
    EXPECT_EQ(std::count(said.begin(), said.end(), "after"), 1);
  }
}

// Accepting a changed key applies what the contact sent meanwhile without the lock at its network
// waits (here a device of the contact not checked yet, asked of its home), and once and in order:
// a text that arrives while the held one waits on that check is held behind it.
TEST_F(ServerTest, AcceptingAKeyChangeReleasesWhatWasHeldWithoutTheLockAndInOrder) {
  People people(*server, dir.path(), {"ann", "bob"});
  Device& laptop = people.another(people.bob, "Laptop");
  ASSERT_TRUE(people.signed_in);
  const std::string& bob = people.bob;
  Device &desk = *people.desk, &phone = *people.phone;
  const std::string phone_id = phone.status()["device"], laptop_id = laptop.status()["device"];
  const std::string with_bob =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}});
  run_round(phone);
  run_round(laptop);
  // The phone's key shows as changed, the laptop as never checked: what bob sends is held.
  const auto change_keys = [&] {
    change_state(desk, [&](zolt_client::State& state) {
      auto& devices = state.contacts.at(account_id(bob)).devices;
      auto& pin = devices.at(phone_id);
      pin.changed_to = pin.mls_key;
      pin.mls_key = "b2xkIGtleQ==";
      devices.erase(laptop_id);
    });
  };
  const auto held = [&] {
    auto session = desk.backend->state().current_session();
    std::lock_guard lock(session->state->lock);
    return zolt_client::held_count(session->state->state, account_id(bob));
  };

  change_keys();
  ASSERT_FALSE(app_test::ok(laptop, "send_text", {{"conversation", with_bob}, {"text", "held"}}).is_null());
  run_round(desk);
  ASSERT_EQ(held(), 1u);
  const std::uint64_t before = lock_rule::waits_under_lock();
  ASSERT_EQ(desk.call("accept_key_change", {{"account", account_id(bob)}}), "null");
  EXPECT_EQ(lock_rule::waits_under_lock(), before)
      << "accept_key_change waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
  EXPECT_EQ(bodies(desk, with_bob), std::vector<std::string>{"held"});

  // Again, the laptop's check held up by the server while the phone's next text comes in.
  change_keys();
  ASSERT_FALSE(
      app_test::ok(laptop, "send_text", {{"conversation", with_bob}, {"text", "held again"}}).is_null());
  run_round(desk);
  ASSERT_EQ(held(), 1u);
  server->fault({{"path", "/v1/accounts/"},
                 {"prefix", true},
                 {"method", "GET"},
                 {"action", "delay"},
                 {"delay_ms", 3000}});
  app::Answer accepted;
  std::thread accepting([&] { accepted = desk.call("accept_key_change", {{"account", account_id(bob)}}); });
  EXPECT_TRUE(faults_taken(*server));
  ASSERT_FALSE(app_test::ok(phone, "send_text", {{"conversation", with_bob}, {"text", "after"}}).is_null());
  run_round(desk);
  accepting.join();
  EXPECT_EQ(accepted, "null");
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(bodies(desk, with_bob), (std::vector<std::string>{"held", "held again", "after"}));
}

// A Welcome into a conversation whose turn a sender of this device holds (a text on its way there
// when the device joins again) checks its members' devices without the lock: those checks send
// nothing into the group, so they need not wait for the sender, and the page's commands get in.
TEST_F(ServerTest, AWelcomesMemberChecksBesideASenderAtWorkWaitWithoutTheLock) {
  People people(*server, dir.path(), {"ann", "bob", "eve"});
  ASSERT_TRUE(people.signed_in);
  const std::string &ann = people.ann, &eve = people.eve;
  Device &desk = *people.desk, &phone = *people.phone, &notebook = *people.notebook;
  // Eve's device is new to ann's desk: the Welcome's checks ask its home.
  const std::string three = app_test::ok(
      phone, "start_conversation", {{"accounts", {account_id(ann), account_id(eve)}}, {"title", "Three"}});
  // The sender at work: it holds the conversation's turn until the round is over.
  SenderAtWork sender(desk, three);
  const std::uint64_t before = lock_rule::waits_under_lock();
  run_round(desk);
  sender.finish();
  EXPECT_EQ(lock_rule::waits_under_lock(), before)
      << "the round waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
  const nlohmann::json conversations = app_test::ok(desk, "conversations");
  EXPECT_TRUE(std::any_of(conversations.begin(), conversations.end(),
                          [&](const nlohmann::json& c) { return c.value("id", "") == three; }))
      << "the Welcome was not taken in: " << conversations.dump();
  ASSERT_TRUE(app_test::ok(desk, "send_text", {{"conversation", three}, {"text", "joined"}}).is_object());
  run_round(notebook);
  const auto said = bodies(notebook, three);
  EXPECT_EQ(std::count(said.begin(), said.end(), "joined"), 1);
}

// A commit that adds a member to a conversation whose turn a sender of this device holds (an add
// whose answer is slow) is taken in, and the new member's device is checked against its home
// without the lock: the check sends nothing into the group, so it need not wait for the sender,
// and the page's commands get in.
TEST_F(ServerTest, ACommitsMemberChecksBesideASenderAtWorkWaitWithoutTheLock) {
  People people(*server, dir.path(), {"ann", "bob", "eve"});
  ASSERT_TRUE(people.signed_in);
  const std::string &ann = people.ann, &bob = people.bob, &eve = people.eve;
  Device &desk = *people.desk, &phone = *people.phone, &notebook = *people.notebook;
  const std::string plans =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", "Plans"}});
  run_round(phone);
  // Eve's device is new to ann's desk: the commit's checks ask its home.
  ASSERT_EQ(app_test::ok(phone, "add_members", {{"conversation", plans}, {"accounts", {account_id(eve)}}}),
            nullptr);
  SenderAtWork sender(desk, plans);
  const std::uint64_t before = lock_rule::waits_under_lock();
  run_round(desk);
  sender.finish();
  EXPECT_EQ(lock_rule::waits_under_lock(), before)
      << "the round waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
  nlohmann::json members;
  for (const auto& c : app_test::ok(desk, "conversations"))
    if (c.value("id", "") == plans) members = c["members"];
  EXPECT_EQ(members, nlohmann::json({account_id(ann), account_id(bob), account_id(eve)}))
      << "the commit was not taken in";
  run_round(notebook);
  ASSERT_TRUE(app_test::ok(desk, "send_text", {{"conversation", plans}, {"text", "with eve"}}).is_object());
  run_round(notebook);
  const auto said = bodies(notebook, plans);
  EXPECT_EQ(std::count(said.begin(), said.end(), "with eve"), 1);
}

// Every kind of item a round takes in while a sender of this device is at work in the item's
// conversation (it holds the conversation's turn, without the lock): the item's network waits (a
// sender's device checked against its home, a workspace's home keys, the asker added) are made
// without the lock, and an answer into the sender's conversation (a ring answered busy) or a
// commit there (a leaver taken out) is made once its turn is free. Each row: what another device does, with
// the turn of which conversation ann's sender holds; then one round of ann's desk, the sender done, and what
// the round did.
TEST_F(ServerTest, TheRoundsItemsBesideASenderAtWorkWaitOnTheNetworkWithoutTheLock) {
  People people(*server, dir.path(), {"ann", "bob", "cy"});
  ASSERT_TRUE(people.signed_in);
  const std::string &ann = people.ann, &bob = people.bob, &cy = people.cy;
  Device &desk = *people.desk, &phone = *people.phone, &laptop = *people.laptop;
  const std::string ops = make_ops(desk, {account_id(bob)});
  ASSERT_FALSE(ops.empty());
  ASSERT_EQ(
      app_test::ok(desk, "team_set_role", {{"team", ops}, {"account", account_id(bob)}, {"role", "admin"}}),
      nullptr);
  const std::string open = make_channel(desk, ops, "open", true);
  ASSERT_FALSE(open.empty());
  const std::string with_cy =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(cy)}}, {"title", ""}});
  const std::string with_bob =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}});
  for (Device* d : {&phone, &laptop}) run_round(*d);
  run_round(desk);

  const auto members_of = [&](const std::string& conversation) {
    std::vector<std::string> members;
    read_state(desk, [&](const zolt_client::State& state) {
      members = state.conversations.at(conversation).members;
    });
    return members;
  };
  const auto has = [](const std::vector<std::string>& list, const std::string& one) {
    return std::find(list.begin(), list.end(), one) != list.end();
  };
  const auto asked = [&](Device& d) {
    bool pending = false;
    read_state(d, [&](const zolt_client::State& state) {
      pending =
          state.teams.asks.pending.contains(ops) && state.teams.asks.pending.at(ops).contains(account_id(cy));
    });
    return pending;
  };
  std::string call;

  struct RoundRow {
    const char* item;
    std::string turn;                 // the conversation ann's sender is at work in
    std::function<void()> elsewhere;  // what another device does first
    std::function<void()> check;      // what ann's round did
  };
  const RoundRow rows[] = {
      {"a text of a device whose key is not pinned yet", with_bob,
       [&] {
         ASSERT_TRUE(app_test::ok(phone, "send_text", {{"conversation", with_bob}, {"text", "unpinned"}})
                         .is_object());
         change_state(desk,
                      [&](zolt_client::State& state) { state.contacts[account_id(bob)].devices.clear(); });
       },
       [&] {
         const auto said = bodies(desk, with_bob);
         EXPECT_EQ(std::count(said.begin(), said.end(), "unpinned"), 1);
       }},
      {"a workspace's log signed under home keys not held", ops,
       [&] {
         ASSERT_EQ(app_test::ok(phone, "team_rename", {{"team", ops}, {"name", "Sales"}}), nullptr);
         change_state(desk, [](zolt_client::State& state) { state.home_keys.clear(); });
       },
       [&] {
         const nlohmann::json view = app_test::ok(desk, "team", {{"team", ops}});
         ASSERT_TRUE(view.is_object());
         EXPECT_EQ(view["name"], "Sales");
       }},
      {"a member asks to join a public channel", ops,
       [&] {
         ASSERT_EQ(app_test::ok(phone, "team_channel_join", {{"team", ops}, {"channel", open}}), nullptr);
       },
       [&] { EXPECT_TRUE(has(members_of(open), account_id(bob))) << "bob was not added"; }},
      {"a request to join comes through a conversation", with_cy,
       [&] {
         ASSERT_EQ(
             app_test::ok(laptop, "team_ask", {{"conversation", with_cy}, {"team", ops}, {"note", "hi"}}),
             nullptr);
       },
       [&] {
         EXPECT_TRUE(asked(desk)) << "the request was not taken in";
         run_round(phone);
         EXPECT_TRUE(asked(phone)) << "the forward did not reach the workspace group";
       }},
      {"a decision on a request to join", ops,
       [&] {
         ASSERT_EQ(app_test::ok(phone, "team_ask_decide",
                                {{"team", ops}, {"account", account_id(cy)}, {"approve", false}}),
                   nullptr);
       },
       [&] {
         EXPECT_FALSE(asked(desk)) << "the decision was not taken in";
         run_round(desk);
         run_round(laptop);
         read_state(laptop, [&](const zolt_client::State& state) {
           ASSERT_EQ(state.teams.asks.mine.size(), 1u);
           EXPECT_EQ(state.teams.asks.mine.front().state, zolt_client::JoinState::denied);
         });
       }},
      {"a ring while in another call, answered busy by a later round", with_bob,
       [&] {
         ASSERT_TRUE(
             app_test::ok(desk, "call_start", {{"conversation", with_cy}, {"video", false}}).is_object());
         ASSERT_TRUE(
             app_test::ok(phone, "call_start", {{"conversation", with_bob}, {"video", false}}).is_object());
       },
       [&] {
         run_round(desk);
         run_round(phone);
         const nlohmann::json calls = app_test::ok(phone, "calls");
         ASSERT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls[0]["reason"], "busy") << calls.dump();
       }},
      {"a call's answer", with_bob,
       [&] {
         for (const auto& c : app_test::ok(desk, "calls"))
           ASSERT_TRUE(app_test::ok(desk, "call_hangup", {{"call", c["id"]}}).is_array());
         const nlohmann::json placed =
             app_test::ok(desk, "call_start", {{"conversation", with_bob}, {"video", false}});
         ASSERT_TRUE(placed.is_object());
         call = placed["call"]["id"];
         run_round(phone);
         ASSERT_TRUE(app_test::ok(phone, "call_accept", {{"call", call}}).is_object());
       },
       [&] {
         nlohmann::json state;
         for (const auto& c : app_test::ok(desk, "calls"))
           if (c["id"] == call) state = c["state"];
         EXPECT_EQ(state, "active");
       }},
      {"a member leaves, taken out by a later round", with_bob,
       [&] {
         ASSERT_EQ(app_test::ok(phone, "leave", {{"conversation", with_bob}}), nullptr);
       },
       [&] {
         run_round(desk);
         EXPECT_EQ(members_of(with_bob), std::vector<std::string>{account_id(ann)})
             << "bob was not taken out";
       }},
  };
  for (const RoundRow& row : rows) {
    SCOPED_TRACE(row.item);
    row.elsewhere();
    SenderAtWork sender(desk, row.turn);
    const std::uint64_t before = lock_rule::waits_under_lock();
    run_round(desk);
    sender.finish();
    EXPECT_EQ(lock_rule::waits_under_lock(), before)
        << "the round waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
    row.check();
  }
}

// A commit of a workspace channel is judged on what it changed, even when its member checks let a
// sender of this device in before they end: a change that sender makes meanwhile (ann takes cy out
// of the channel, or makes the commit's author a guest) is not the author's, who is not reported,
// and nothing is undone. Each row: bob adds a member to the channel (one whose device ann's desk
// checks against its home); ann's desk takes it in while the change is made.
TEST_F(ServerTest, AChangeMadeWhileACommitsMembersAreCheckedIsNotItsAuthors) {
  People people(*server, dir.path(), {"ann", "bob", "cy", "dan", "eve"});
  ASSERT_TRUE(people.signed_in);
  const std::string &bob = people.bob, &cy = people.cy, &dan = people.dan, &eve = people.eve;
  Device &desk = *people.desk, &phone = *people.phone, &laptop = *people.laptop, &tablet = *people.tablet,
         &notebook = *people.notebook;
  const std::string ops = make_ops(desk, {account_id(bob), account_id(cy), account_id(dan), account_id(eve)});
  ASSERT_FALSE(ops.empty());
  const std::string plans = make_channel(desk, ops, "plans", false, {account_id(bob), account_id(cy)});
  ASSERT_FALSE(plans.empty());
  for (Device* d : {&phone, &laptop, &tablet, &notebook}) run_round(*d);
  run_round(desk);

  const auto has = [&](const std::string& account) {
    bool in = false;
    read_state(desk, [&](const zolt_client::State& state) {
      const auto& members = state.conversations.at(plans).members;
      in = std::find(members.begin(), members.end(), account) != members.end();
    });
    return in;
  };
  const auto pinned = [&](const std::string& account) {
    bool known = false;
    read_state(desk, [&](const zolt_client::State& state) {
      auto c = state.contacts.find(account);
      known = c != state.contacts.end() && !c->second.devices.empty();
    });
    return known;
  };

  struct ChangeRow {
    const char* change;
    std::string newcomer;
    Device* newcomers_device;
    SenderAtWork::Work meanwhile;  // ann's change, on ann's desk in the channel's turn
    std::function<void()> check;   // that it holds
  };
  const ChangeRow rows[] = {
      {"ann takes cy out of the channel", account_id(dan), &tablet,
       [&](const zolt_client::state::ClientHandle& handle) {
         std::unique_lock lock(handle.state->lock);
         auto removed = zolt_client::team::remove_from_conversation(handle.state->state, *handle.client,
                                                                    plans, {account_id(cy)});
         EXPECT_TRUE(removed) << removed.error().to_string();
       },
       [&] { EXPECT_FALSE(has(account_id(cy))) << "cy was added back"; }},
      {"ann makes bob a guest", account_id(eve), &notebook,
       [&](const zolt_client::state::ClientHandle& handle) {
         zolt_client::Op op;
         op.value = zolt_client::Op::Role{account_id(bob), zolt_client::TeamRole::guest};
         auto made = zolt_client::team::authorize_and_append(handle, ops, op);
         EXPECT_TRUE(made) << made.error().to_string();
       },
       [&] {
         read_state(desk, [&](const zolt_client::State& state) {
           const zolt_client::LogState* rules = zolt_client::state::state_of(state, ops);
           ASSERT_NE(rules, nullptr);
           EXPECT_EQ(zolt_client::team_log::role_of(*rules, account_id(bob)), zolt_client::TeamRole::guest);
         });
       }},
  };
  for (const ChangeRow& row : rows) {
    SCOPED_TRACE(row.change);
    // The newcomer's device as new to ann's desk: its check waits at the server.
    change_state(desk, [&](zolt_client::State& state) { state.contacts.erase(row.newcomer); });
    {
      // Bob adds the newcomer to the channel, as a member may.
      auto session = phone.backend->state().current_session();
      ASSERT_TRUE(session);
      zolt_testing::WaitsUnderLockAllowed allowed(
          "bob's hand-made commit holds its group across the claim and post");
      std::lock_guard lock(session->state->lock);
      zolt_client::State& state = session->state->state;
      auto claimed = zolt_client::claim_key_packages(state, *session->client, row.newcomer);
      ASSERT_TRUE(claimed) << claimed.error().to_string();
      auto group = zolt_client::load_group(state, plans);
      ASSERT_TRUE(group);
      auto [packages, devices] = zolt_client::new_devices(*claimed, (*group)->members());
      ASSERT_FALSE(packages.empty());
      const auto to = zolt_client::recipients(state, **group);
      auto commit = (*group)->add_members(packages);
      ASSERT_TRUE(commit);
      ASSERT_TRUE(zolt_client::send_handshake(state, *session->client, **group, to, *commit, devices));
      state.refresh_members(plans, **group);
    }
    server->fault({{"path", "/v1/accounts/" + row.newcomer + "/devices"},
                   {"method", "GET"},
                   {"action", "delay"},
                   {"delay_ms", 4000}});
    // Ann's change is made while the newcomer's check waits, and before it ends.
    bool during_the_check = false;
    SenderAtWork sender(
        desk, plans, [&] { return server->admin("GET", "/faults")["faults"].empty(); },
        [&](const zolt_client::state::ClientHandle& handle) {
          row.meanwhile(handle);
          during_the_check = !pinned(row.newcomer);
        });
    run_round(desk);
    sender.finish();
    server->clear_faults();
    EXPECT_TRUE(sender.went_on() && during_the_check) << "the change waited for the round's checks";
    run_round(desk);
    run_round(desk);
    EXPECT_TRUE(has(row.newcomer)) << "the newcomer was taken out again";
    row.check();
    read_state(desk, [&](const zolt_client::State& state) {
      EXPECT_FALSE(state.teams.log.recover.contains(plans)) << "a repair of the channel is pending";
      if (auto trail = state.teams.log.audit.find(ops); trail != state.teams.log.audit.end()) {
        for (const auto& entry : trail->second)
          EXPECT_NE(entry.action, "unauthorised") << entry.by << ": " << entry.detail;
      }
    });
    run_round(phone);
    run_round(*row.newcomers_device);
  }
}

// The round's post of a conversation's settings waits for a commit at work there (a member being
// added whose answer is slow): the commit is answered before anything else goes in, and the
// settings follow in a later round. Everyone, the newcomer too, reads what comes after once.
TEST_F(ServerTest, TheRoundsSettingsPostWaitsForACommitAtWork) {
  People people(*server, dir.path(), {"ann", "bob", "dan"});
  ASSERT_TRUE(people.signed_in);
  const std::string &bob = people.bob, &dan = people.dan;
  Device &desk = *people.desk, &phone = *people.phone, &tablet = *people.tablet;
  const std::string with_bob =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", "Plans"}});
  run_round(phone);
  run_round(desk);
  // Its title is a setting the round tells the members of again.
  const auto unannounce = [&] {
    change_state(desk, [&](zolt_client::State& state) {
      state.conversations.at(with_bob).meta_ts.emplace("title", 1);
      state.ws.meta_announced.erase(with_bob);
    });
  };
  const auto announced = [&] {
    bool told = false;
    change_state(desk, [&](zolt_client::State& state) { told = state.ws.meta_announced.contains(with_bob); });
    return told;
  };
  unannounce();
  run_round(desk);
  ASSERT_TRUE(announced()) << "the round does not post the settings";

  CommitAtWork adding(*server, desk, "add_members",
                      {{"conversation", with_bob}, {"accounts", {account_id(dan)}}}, 3000);
  unannounce();
  run_round(desk);
  EXPECT_FALSE(announced()) << "the settings went into the conversation while the commit was at work";
  EXPECT_EQ(adding.answer(), "null");
  run_round(desk);
  EXPECT_TRUE(announced()) << "the round after it did not post the settings";

  ASSERT_FALSE(app_test::ok(desk, "send_text", {{"conversation", with_bob}, {"text", "after"}}).is_null());
  for (Device* d : {&phone, &tablet}) {
    run_round(*d);
    const auto said = bodies(*d, with_bob);
    EXPECT_EQ(std::count(said.begin(), said.end(), "after"), 1);
  }
}

// The round's own posts into a conversation wait for a commit at work there (a member being added
// or invited whose answer is slow): the commit is answered before anything else goes in, and the
// post follows in a later round, which the newcomer reads too. Each row makes its post due again
// while the commit waits at the server, and tells whether it went out.
TEST_F(ServerTest, TheRoundsPostsWaitForACommitAtWork) {
  People people(*server, dir.path(), {"ann", "bob"});
  ASSERT_TRUE(people.signed_in);
  const std::string &ann = people.ann, &bob = people.bob;
  Device &desk = *people.desk, &phone = *people.phone;
  const std::string with_bob =
      app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", "Plans"}});
  const std::string ops = make_ops(desk, {account_id(bob)});
  ASSERT_FALSE(ops.empty());
  run_round(phone);
  const nlohmann::json from_bob =
      app_test::ok(phone, "send_text", {{"conversation", with_bob}, {"text", "hello"}});
  ASSERT_TRUE(from_bob.is_object());
  const std::string bobs_text = from_bob["id"];
  ASSERT_EQ(app_test::ok(desk, "set_disappearing", {{"conversation", with_bob}, {"ttl", 86400}}), nullptr);
  ASSERT_TRUE(app_test::ok(desk, "bookmark_add",
                           {{"conversation", with_bob}, {"title", "Docs"}, {"url", "https://example.com/"}})
                  .is_string());
  run_round(desk);
  const std::string own = account_id(ann);
  std::string scheduled;

  struct Post {
    const char* name;
    bool workspace;  // posted into the workspace group, where an invitation is at work
    std::function<void(zolt_client::State&, const std::string& id)> due;
    std::function<bool(const zolt_client::State&, const std::string& id)> posted;
    // What every member, the newcomer too, reads once afterwards.
    std::function<std::string()> said = {};
  };
  const Post posts[] = {
      {"the disappearing timer", false,
       [](zolt_client::State& s, const std::string& id) { s.rich.ttl_announced.erase(id); },
       [](const zolt_client::State& s, const std::string& id) { return s.rich.ttl_announced.contains(id); }},
      {"the own picture", false,
       [](zolt_client::State& s, const std::string& id) {
         s.rich.profile.mine = zolt_client::Avatar{"iVBORw0KGgo=", zolt_client::now_ms()};
         s.rich.profile.announced.erase(id);
       },
       [](const zolt_client::State& s, const std::string& id) {
         return s.rich.profile.announced.contains(id);
       }},
      {"a delivery receipt", false,
       [&](zolt_client::State& s, const std::string& id) {
         s.rich.receipts.pending_delivered[id].insert(bobs_text);
         s.rich.receipts.last_flush = 0;
       },
       [](const zolt_client::State& s, const std::string& id) {
         return !s.rich.receipts.pending_delivered.contains(id);
       }},
      {"the bookmarks", false,
       [](zolt_client::State& s, const std::string& id) { s.teams.find.sent_roster.erase(id); },
       [](const zolt_client::State& s, const std::string& id) {
         return s.teams.find.sent_roster.contains(id);
       }},
      {"a scheduled message", false,
       [&](zolt_client::State& s, const std::string& id) {
         scheduled = zolt_client::random_hex(8);
         zolt_client::Scheduled item;
         item.id = scheduled;
         item.conversation = id;
         item.text = "scheduled " + scheduled;
         item.at = zolt_client::now_ms() - 1;
         item.device = s.device_id;
         item.updated = zolt_client::now_ms();
         s.teams.later.scheduled[scheduled] = item;
       },
       [&](const zolt_client::State& s, const std::string&) {
         auto it = s.teams.later.scheduled.find(scheduled);
         return it != s.teams.later.scheduled.end() && it->second.sent;
       },
       [&] { return "scheduled " + scheduled; }},
      {"the member's workspace profile", true,
       [&](zolt_client::State& s, const std::string& id) {
         zolt_client::MemberProfile profile;
         profile.display_name = "Ann";
         s.teams.people.profiles[id][own] = {profile, zolt_client::now_ms()};
         s.teams.people.profile_sent_roster.erase(id);
       },
       [](const zolt_client::State& s, const std::string& id) {
         return s.teams.people.profile_sent_roster.contains(id);
       }},
      {"the member's presence", true,
       [&](zolt_client::State& s, const std::string& id) {
         s.teams.people.my_presence = zolt_client::Presence::away;
         s.teams.people.share_presence = true;
         s.teams.people.presence_sent = 0;
         s.teams.people.presence[id].erase(own);
       },
       [&](const zolt_client::State& s, const std::string& id) {
         auto ws = s.teams.people.presence.find(id);
         return ws != s.teams.people.presence.end() && ws->second.contains(own);
       }},
  };
  // The conversation's rows, then the workspace's, each group against one commit at work.
  for (const bool workspace : {false, true}) {
    SCOPED_TRACE(workspace ? "in the workspace group" : "in the conversation");
    const std::string id = workspace ? ops : with_bob;
    std::vector<const Post*> rows;
    for (const Post& post : posts)
      if (post.workspace == workspace) rows.push_back(&post);
    const auto make_due = [&] {
      change_state(desk, [&](zolt_client::State& state) {
        for (const Post* post : rows) post->due(state, id);
      });
    };
    const auto posted = [&] {
      std::vector<std::string> made;
      change_state(desk, [&](zolt_client::State& state) {
        for (const Post* post : rows)
          if (post->posted(state, id)) made.emplace_back(post->name);
      });
      return made;
    };
    std::vector<std::string> all;
    for (const Post* post : rows) all.emplace_back(post->name);
    const std::string dan = server->new_account("dan");
    Device tablet(*server, dir.path() / dan);
    ASSERT_EQ(tablet.sign_in(dan, "Tablet"), "null");
    make_due();
    run_round(desk);
    ASSERT_EQ(posted(), all) << "the round does not make these posts";

    CommitAtWork adding(*server, desk, workspace ? "team_invite" : "add_members",
                        workspace ? nlohmann::json{{"team", ops}, {"accounts", {account_id(dan)}}}
                                  : nlohmann::json{{"conversation", id}, {"accounts", {account_id(dan)}}},
                        4000);
    make_due();
    run_round(desk);
    // A round slower than the commit's answer saw nothing at work.
    if (!adding.answered()) {
      EXPECT_EQ(posted(), std::vector<std::string>{}) << "went into the group while the commit was at work";
    }
    EXPECT_EQ(adding.answer(), "null");
    run_round(desk);
    EXPECT_EQ(posted(), all) << "the round after the commit did not make these posts";

    ASSERT_FALSE(app_test::ok(desk, "send_text", {{"conversation", id}, {"text", "after"}}).is_null());
    for (Device* d : {&phone, &tablet}) {
      run_round(*d);
      const auto said = bodies(*d, id);
      EXPECT_EQ(std::count(said.begin(), said.end(), "after"), 1) << d->status()["device"];
      for (const Post* post : rows) {
        if (!post->said) continue;
        EXPECT_EQ(std::count(said.begin(), said.end(), post->said()), 1) << post->name;
      }
    }
  }
}

// A command that posts into a conversation (leaving it, the member's workspace profile, the
// presence) waits for a commit at work there: it answers after the commit did, and what it
// posted is read by everyone, the newcomer too, with what follows.
TEST_F(ServerTest, CommandsThatPostWaitForACommitAtWork) {
  People people(*server, dir.path(), {"ann", "bob"});
  ASSERT_TRUE(people.signed_in);
  const std::string& bob = people.bob;
  Device &desk = *people.desk, &phone = *people.phone;
  const std::string ops = make_ops(desk, {account_id(bob)});
  ASSERT_FALSE(ops.empty());
  run_round(phone);

  struct Command {
    const char* name;
    bool workspace;  // into the workspace group, where an invitation is at work
    std::function<nlohmann::json(const std::string& id)> args;
  };
  const Command commands[] = {
      {"leave", false,
       [](const std::string& id) {
         return nlohmann::json{{"conversation", id}};
       }},
      {"team_set_profile", true,
       [](const std::string& id) {
         return nlohmann::json{{"team", id}, {"profile", {{"display_name", "Ann"}}}};
       }},
      {"presence_set", true,
       [](const std::string&) {
         return nlohmann::json{{"state", "away"}};
       }},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    std::string id = ops;
    if (!command.workspace) {
      id = app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}});
      run_round(phone);
    }
    const std::string dan = server->new_account("dan");
    Device tablet(*server, dir.path() / dan);
    ASSERT_EQ(tablet.sign_in(dan, "Tablet"), "null");

    CommitAtWork adding(*server, desk, command.workspace ? "team_invite" : "add_members",
                        command.workspace
                            ? nlohmann::json{{"team", ops}, {"accounts", {account_id(dan)}}}
                            : nlohmann::json{{"conversation", id}, {"accounts", {account_id(dan)}}},
                        3000);
    const app::Answer answer = desk.call(command.name, command.args(id));
    EXPECT_TRUE(adding.past_its_hold()) << "the command posted while the commit was at work";
    EXPECT_EQ(answer, "null");
    EXPECT_EQ(adding.answer(), "null");

    // Who speaks afterwards: ann, unless she left.
    Device& speaker = command.workspace ? desk : phone;
    if (!command.workspace) run_round(phone);
    const std::string after = std::string("after ") + command.name;
    ASSERT_FALSE(app_test::ok(speaker, "send_text", {{"conversation", id}, {"text", after}}).is_null());
    for (Device* d : {&phone, &tablet}) {
      if (d == &speaker) continue;
      run_round(*d);
      const auto said = bodies(*d, id);
      EXPECT_EQ(std::count(said.begin(), said.end(), after), 1) << d->status()["device"];
    }
  }
}

}  // namespace
