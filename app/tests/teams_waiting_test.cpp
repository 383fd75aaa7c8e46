// A workspace change whose commit gets no answer this device can read (nothing served, or served
// with its answer lost) waits: the command answers what it is waiting for in plain words, asking
// again makes nothing twice, and the next round (or the loop, woken by the first answer) finishes
// it. A refusal stays a refusal. A device killed while such a change waits finishes it after its
// restart, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "kill_support.hpp"
#include "workspaces_support.hpp"

namespace teams_waiting_test {

using app_test::ServerTest;
using workspaces_test::Person;
using workspaces_test::rounds;

struct Fault {
  const char* name;
  nlohmann::json rule;  // without its path
  bool unknown;         // the device cannot know whether the server took it, or may take it next time
};
const Fault kFaults[] = {
    {"cut", {{"action", "cut"}}, true},
    {"cut_body", {{"action", "cut_body"}}, true},
    {"cut_served", {{"action", "cut_served"}}, true},
    // A refusal of the moment is kept and sent again like an answer that was lost.
    {"503", {{"status", 503}, {"error", "busy"}}, true},
    {"403", {{"status", 403}, {"error", "refused"}}, false},
};

// The next `count` signed sends meet the fault.
void fault_sends(app_test::Server& server, const Fault& f, int count) {
  nlohmann::json rule = f.rule;
  rule["path"] = "/v1/send";
  rule["method"] = "POST";
  rule["count"] = count;
  server.fault(rule);
}

std::string waits(const std::string& what) {
  return what + "\u2026 this finishes when the server answers";
}

nlohmann::json parsed(const app::Answer& a) {
  if (!a) {
    ADD_FAILURE() << a.error();
    return nullptr;
  }
  return nlohmann::json::parse(*a);
}

bool lists(const nlohmann::json& list, const std::string& who) {
  return list.is_array() && std::find(list.begin(), list.end(), who) != list.end();
}

// The channels of the workspace named `name` that the device holds.
int channels_named(Person& p, const std::string& team, const std::string& name) {
  int n = 0;
  for (const auto& c : parsed(p.call("conversations")))
    n += c["kind"] == "channel" && c.value("team", "") == team && c["title"] == name;
  return n;
}

// The audit lines of `action` about `who` in the conversation `conversation` of the workspace.
int audited(Person& p, const std::string& team, const std::string& conversation, const std::string& action,
            const std::string& who) {
  int n = 0;
  for (const auto& e : parsed(p.call("team_audit", {{"team", team}})))
    n += e["action"] == action && e["conversation"] == conversation &&
         e["detail"] == (action == "member_removed" ? "removed " : "added ") + who;
  return n;
}

nlohmann::json conversation_waiting(Person& p, const std::string& id) {
  return parsed(p.call("conversation_waiting", {{"conversation", id}}));
}

// A workspace made while the commit that welcomes its people is not answered (or meets a refusal
// of the moment): the answer is the workspace, saying what it waits for; asked again, it is the
// same workspace. The next round welcomes them, once. A refusal for good makes nothing.
TEST_F(ServerTest, AWorkspaceWhoseWelcomeIsNotAnsweredWaitsAndIsOneWorkspaceAskedAgain) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
    const nlohmann::json args = {{"name", "Ops"}, {"topic", "the plan"}, {"accounts", {bob.id}}};
    fault_sends(*server, f, 2);
    if (!f.unknown) {
      EXPECT_EQ(alice.call("team_create", args), app_test::bad("server error 403: refused"));
      EXPECT_TRUE(alice.teams().empty());
      EXPECT_EQ(alice.call("team_create", args), app_test::bad("server error 403: refused"));
      EXPECT_TRUE(parsed(alice.call("team_create", args)).is_object());
      EXPECT_EQ(alice.teams().size(), 1u);
      continue;
    }
    const nlohmann::json first = parsed(alice.call("team_create", args));
    ASSERT_TRUE(first.is_object());
    const std::string team = first["id"];
    EXPECT_EQ(first.value("waiting", nlohmann::json()), waits("Adding " + bob.id)) << first.dump();
    const nlohmann::json again = parsed(alice.call("team_create", args));
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again["id"], team) << "asked again, a second workspace";
    EXPECT_EQ(alice.teams().size(), 1u);
    EXPECT_EQ(alice.team(team).value("waiting", nlohmann::json()), waits("Adding " + bob.id));
    server->clear_faults();
    bool whole = false;
    for (int i = 0; i < 6 && !whole; ++i) {
      rounds({&alice, &bob}, 1);
      const auto g = bob.channel(team, "general");
      whole = g.is_object() && g["joined"] == true && bob.team(team)["enforced"] == true;
    }
    EXPECT_TRUE(whole) << bob.team(team).dump();
    EXPECT_FALSE(alice.team(team).contains("waiting")) << alice.team(team).dump();
    EXPECT_TRUE(lists(alice.team(team)["members"], bob.id));
    for (Person* p : {&alice, &bob}) {
      EXPECT_EQ(p->teams().size(), 1u) << p->name;
      EXPECT_EQ(channels_named(*p, team, "general"), 1) << p->name;
    }
    EXPECT_EQ(audited(alice, team, team, "member_added", bob.id), 1);
  }
}

// A channel made while the commit that adds its people is not answered (or meets a refusal of the
// moment): the answer is the channel, which says what it waits for; asked again, it is the same
// channel. The next round adds them, once, and the channel says nothing more. A refusal for good
// makes nothing.
TEST_F(ServerTest, AChannelWhosePeopleAreNotAnsweredWaitsAndIsOneChannelAskedAgain) {
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob");
    const std::string team = workspaces_test::workspace(alice, {&bob});
    ASSERT_FALSE(team.empty());
    const nlohmann::json args = {
        {"team", team}, {"name", "plans"}, {"topic", ""}, {"public", false}, {"accounts", {bob.id}}};
    // The channel's log record and then the commit that adds bob: the commit meets the fault.
    nlohmann::json rule = f.rule;
    rule["path"] = "/v1/send";
    rule["method"] = "POST";
    rule["count"] = 2;
    rule["skip"] = 1;
    server->fault(rule);
    if (!f.unknown) {
      EXPECT_EQ(alice.call("team_channel_create", args), app_test::bad("server error 403: refused"));
      EXPECT_EQ(channels_named(alice, team, "plans"), 0);
      server->clear_faults();
      EXPECT_TRUE(parsed(alice.call("team_channel_create", args)).is_string());
      EXPECT_EQ(channels_named(alice, team, "plans"), 1);
      continue;
    }
    const nlohmann::json first = parsed(alice.call("team_channel_create", args));
    ASSERT_TRUE(first.is_string());
    const std::string id = first;
    EXPECT_EQ(conversation_waiting(alice, id), waits("Adding " + bob.id));
    EXPECT_EQ(parsed(alice.call("team_channel_create", args)), first) << "asked again, a second channel";
    EXPECT_EQ(channels_named(alice, team, "plans"), 1);
    server->clear_faults();
    alice.round();
    EXPECT_TRUE(conversation_waiting(alice, id).is_null());
    bool joined = false;
    for (int i = 0; i < 4 && !joined; ++i) {
      rounds({&bob, &alice}, 1);
      const auto c = bob.channel(team, "plans");
      joined = c.is_object() && c["joined"] == true;
    }
    EXPECT_TRUE(joined) << bob.team(team).dump();
    EXPECT_EQ(channels_named(bob, team, "plans"), 1);
    EXPECT_EQ(channels_named(alice, team, "plans"), 1);
    EXPECT_EQ(alice.channel(team, "plans")["members"], 2);
  }
}

// Someone taken out (removed, or banned) while the commit is not answered, or met a refusal of the
// moment: the command answers what it waits for, asking again waits with it, and the next round
// takes them out of the workspace and its channels, the audit trail saying so once.
TEST_F(ServerTest, ARemovalWhoseCommitIsNotAnsweredWaitsAndIsAuditedOnceWhenMade) {
  const char* commands[] = {"team_remove", "team_ban"};
  for (const char* command : commands)
    for (const Fault& f : kFaults) {
      SCOPED_TRACE(std::string(command) + ", " + f.name);
      Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
          carol(*server, dir.path(), "carol");
      const std::string team = workspaces_test::workspace(alice, {&bob, &carol});
      ASSERT_FALSE(team.empty());
      const std::string general = alice.channel(team, "general")["id"];
      const bool ban = std::string(command) == "team_ban";
      const nlohmann::json args = ban ? nlohmann::json{{"team", team}, {"account", carol.id}, {"on", true}}
                                      : nlohmann::json{{"team", team}, {"accounts", {carol.id}}};
      // A ban's own record goes first.
      nlohmann::json rule = f.rule;
      rule["path"] = "/v1/send";
      rule["method"] = "POST";
      rule["count"] = 2;
      if (ban) rule["skip"] = 1;
      server->fault(rule);
      if (!f.unknown) {
        server->clear_faults();
        continue;
      }
      {
        const nlohmann::json line = {{"waiting", waits("Removing " + carol.id)}};
        EXPECT_EQ(parsed(alice.call(command, args)), line);
        EXPECT_EQ(parsed(alice.call(command, args)), line) << "asked again";
        EXPECT_EQ(audited(alice, team, team, "member_removed", carol.id), 0) << "audited before it was made";
      }
      server->clear_faults();
      for (int i = 0; i < 3; ++i) rounds({&alice, &bob}, 1);
      EXPECT_FALSE(lists(alice.team(team)["members"], carol.id)) << alice.team(team).dump();
      EXPECT_FALSE(lists(bob.team(team)["members"], carol.id)) << bob.team(team).dump();
      EXPECT_FALSE(alice.team(team).contains("waiting"));
      EXPECT_EQ(alice.channel(team, "general")["members"], 2);
      EXPECT_EQ(audited(alice, team, team, "member_removed", carol.id), 1);
      EXPECT_EQ(audited(alice, team, general, "member_removed", carol.id), 1) << "the channel's removal";
      if (ban) {
        EXPECT_TRUE(lists(alice.team(team)["banned"], carol.id));
      }
      EXPECT_EQ(alice.team(team)["unsent"], 0);
      EXPECT_TRUE(alice.team(team)["removing"].empty()) << alice.team(team).dump();
    }
}

// An approved join request whose invitation commit is not answered: the decision answers what it
// waits for, asking again waits with it, and the next rounds let the person in, the request gone.
TEST_F(ServerTest, AnApprovalWhoseInvitationIsNotAnsweredWaitsAndLetsThePersonInLater) {
  for (const Fault& f : kFaults) {
    if (!f.unknown) continue;
    SCOPED_TRACE(f.name);
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol");
    const std::string team = workspaces_test::workspace(alice, {&bob});
    ASSERT_FALSE(team.empty());
    const nlohmann::json via =
        parsed(carol.call("start_conversation", {{"accounts", {bob.id}}, {"title", ""}}));
    ASSERT_TRUE(via.is_string());
    bob.round();
    ASSERT_EQ(carol.call("team_ask", {{"conversation", via}, {"team", team}, {"note", ""}}), "null");
    bool asked = false;
    for (int i = 0; i < 4 && !asked; ++i) {
      rounds({&bob, &alice}, 1);
      asked = parsed(alice.call("team_asks", {{"team", team}})).size() == 1;
    }
    ASSERT_TRUE(asked);
    fault_sends(*server, f, 2);
    const nlohmann::json args = {{"team", team}, {"account", carol.id}, {"approve", true}};
    const nlohmann::json line = {{"waiting", waits("Adding " + carol.id)}};
    EXPECT_EQ(parsed(alice.call("team_ask_decide", args)), line);
    EXPECT_EQ(parsed(alice.call("team_ask_decide", args)), line) << "asked again";
    server->clear_faults();
    bool in = false;
    for (int i = 0; i < 6 && !in; ++i) {
      rounds({&alice, &carol, &bob}, 1);
      const auto g = carol.channel(team, "general");
      in = g.is_object() && g["joined"] == true;
    }
    EXPECT_TRUE(in) << carol.team(team).dump();
    EXPECT_TRUE(lists(alice.team(team)["members"], carol.id));
    EXPECT_EQ(parsed(alice.call("team_asks", {{"team", team}})), nlohmann::json::array());
    EXPECT_EQ(audited(alice, team, team, "member_added", carol.id), 1);
  }
}

// Whether `ready` comes true within `limit`.
bool within(std::chrono::seconds limit, const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

// With the background loop running: a removal whose commit is not answered, and whose first resend
// by the loop is not answered either, is made within seconds of the server answering again, not
// after the loop's long poll.
TEST_F(ServerTest, TheLoopMakesAWaitingRemovalWithinSecondsOfTheServerAnsweringAgain) {
  for (const Fault& f : kFaults) {
    if (!f.unknown) continue;
    SCOPED_TRACE(f.name);
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol");
    const std::string team = workspaces_test::workspace(alice, {&bob, &carol});
    ASSERT_FALSE(team.empty());
    alice.restart(*server, true);
    // The command's send and the loop's first resend.
    fault_sends(*server, f, 2);
    EXPECT_EQ(parsed(alice.call("team_remove", {{"team", team}, {"accounts", {carol.id}}})),
              nlohmann::json({{"waiting", waits("Removing " + carol.id)}}));
    ASSERT_TRUE(app_test::soon([&] { return server->admin("GET", "/faults")["faults"].empty(); }))
        << "the loop never sent the commit again";
    EXPECT_TRUE(within(std::chrono::seconds(12), [&] {
      const auto t = alice.team(team);
      return t.is_object() && !lists(t.value("members", nlohmann::json()), carol.id) &&
             !t.contains("waiting");
    })) << alice.team(team).dump();
    EXPECT_EQ(audited(alice, team, team, "member_removed", carol.id), 1);
  }
}

// A device killed (SIGKILL) while a workspace change waits for the server's answer: after its
// restart the rounds finish the change, once: one workspace, one channel, one audit line.
TEST_F(ServerTest, AWaitingWorkspaceChangeIsFinishedOnceAfterADeviceKilledMeanwhile) {
  enum class Change { create, channel, remove };
  const std::pair<Change, const char*> changes[] = {{Change::create, "team_create"},
                                                    {Change::channel, "team_channel_create"},
                                                    {Change::remove, "team_remove"}};
  for (const auto& [change, command] : changes)
    for (const Fault& f : kFaults) {
      if (!f.unknown || std::string(f.name) == "cut_served") continue;
      SCOPED_TRACE(std::string(command) + ", " + f.name);
      Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
          carol(*server, dir.path(), "carol");
      std::string team;
      nlohmann::json args;
      if (change == Change::create) {
        args = {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id}}};
      } else {
        team = workspaces_test::workspace(alice, {&bob, &carol});
        ASSERT_FALSE(team.empty());
        args = change == Change::channel ? nlohmann::json{{"team", team},
                                                          {"name", "plans"},
                                                          {"topic", ""},
                                                          {"public", false},
                                                          {"accounts", {bob.id}}}
                                         : nlohmann::json{{"team", team}, {"accounts", {carol.id}}};
      }
      nlohmann::json rule = f.rule;
      rule["path"] = "/v1/send";
      rule["method"] = "POST";
      if (change == Change::channel) rule["skip"] = 1;  // its log record goes through
      server->fault(rule);
      // The child owns alice's state file now; the others let go of theirs too, so no thread of
      // theirs holds a lock the child would inherit.
      for (Person* p : {&alice, &bob, &carol}) p->device.reset();
      const pid_t pid = app_test::fork_when_quiet();
      if (pid == 0) {
        app_test::Device d(*server, alice.data, alice.keys);
        if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
        const app::Answer a = d.call(command, args);
        if (!a) ::_exit(4);
        const nlohmann::json answer = nlohmann::json::parse(*a);
        const bool waiting =
            change == Change::channel
                ? !nlohmann::json::parse(*d.call("conversation_waiting", {{"conversation", answer}}))
                       .is_null()
                : answer.is_object() && answer.contains("waiting");
        if (!waiting) ::_exit(5);
        ::kill(::getpid(), SIGKILL);
        ::_exit(6);
      }
      ASSERT_GT(pid, 0);
      int status = 0;
      // A child that hangs (a lock inherited all the same) is ended, and the case fails.
      const bool ended =
          within(std::chrono::seconds(120), [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      server->clear_faults();
      ASSERT_TRUE(ended) << "the child hung";
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child answered no wait, or died otherwise: " << status;
      for (Person* p : {&alice, &bob, &carol}) p->restart(*server);
      if (change == Change::create) {
        ASSERT_EQ(alice.teams().size(), 1u);
        team = alice.teams()[0]["id"];
      }
      for (int i = 0; i < 4; ++i) rounds({&alice, &bob, &carol}, 1);
      switch (change) {
        case Change::create: {
          for (Person* p : {&alice, &bob}) {
            EXPECT_EQ(p->teams().size(), 1u) << p->name;
            const auto g = p->channel(team, "general");
            EXPECT_TRUE(g.is_object() && g["joined"] == true) << p->team(team).dump();
            EXPECT_EQ(channels_named(*p, team, "general"), 1) << p->name;
          }
          EXPECT_EQ(audited(alice, team, team, "member_added", bob.id), 1);
          break;
        }
        case Change::channel: {
          for (Person* p : {&alice, &bob}) {
            EXPECT_EQ(channels_named(*p, team, "plans"), 1) << p->name;
            const auto c = p->channel(team, "plans");
            EXPECT_TRUE(c.is_object() && c["joined"] == true && c["members"] == 2) << p->team(team).dump();
          }
          EXPECT_TRUE(conversation_waiting(alice, alice.channel(team, "plans")["id"]).is_null());
          break;
        }
        case Change::remove: {
          for (Person* p : {&alice, &bob})
            EXPECT_FALSE(lists(p->team(team)["members"], carol.id)) << p->team(team).dump();
          EXPECT_EQ(audited(alice, team, team, "member_removed", carol.id), 1);
          EXPECT_TRUE(alice.team(team)["removing"].empty()) << alice.team(team).dump();
          break;
        }
      }
      EXPECT_FALSE(alice.team(team).contains("waiting")) << alice.team(team).dump();
    }
}

}  // namespace teams_waiting_test
