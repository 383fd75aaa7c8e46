// Workspace changes made while the server refuses, cuts or garbles the posts, or takes them and
// loses the answer: the change is kept on the acting device, shown as not sent yet, and every
// device holds it within two rounds once the fault is gone, also when the acting device was
// restarted in between. Devices run their rounds one by one here (no background loop), so a
// round is a round.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "workspaces_support.hpp"

namespace teams_convergence_test {

using app_test::ServerTest;
using workspaces_test::Person;
using workspaces_test::rounds;

struct Fault {
  const char* name;
  nlohmann::json rule;  // without its path
};

const Fault kFaults[] = {
    {"a 503", {{"status", 503}, {"error", "busy"}}},
    {"a cut connection", {{"action", "cut"}}},
    {"a garbage reply", {{"action", "garbage"}}},
    {"taken, its answer lost", {{"action", "cut_served"}}},
};

class Convergence : public ServerTest {
 protected:
  // Every post (sealed or signed) and every commit meets the fault.
  void break_sends(const Fault& f) {
    for (const char* path : {"/v1/sealed/send", "/v1/send"}) {
      nlohmann::json rule = f.rule;
      rule["path"] = path;
      rule["count"] = 1000;
      server->fault(rule);
    }
  }
};

TEST_F(Convergence, AChangeWhosePostFailsReachesEveryDeviceOnceTheFaultIsGone) {
  enum class Op { role, rename, ban, channel_settings };
  const std::pair<Op, const char*> ops[] = {{Op::role, "a role"},
                                            {Op::rename, "a rename"},
                                            {Op::ban, "a ban"},
                                            {Op::channel_settings, "channel settings"}};
  for (const auto& [op, op_name] : ops) {
    SCOPED_TRACE(op_name);
    Person alice(*server, dir.path(), "alice"), bob(*server, dir.path(), "bob"),
        carol(*server, dir.path(), "carol");
    // A ban takes its account out: one to ban in each case.
    std::vector<std::unique_ptr<Person>> banned;
    std::vector<Person*> others{&carol};
    if (op == Op::ban)
      for (std::size_t i = 0; i < std::size(kFaults) * 2; ++i) {
        banned.push_back(std::make_unique<Person>(*server, dir.path(), "dan"));
        others.push_back(banned.back().get());
      }
    std::vector<Person*> invited{&bob};
    invited.insert(invited.end(), others.begin(), others.end());
    const std::string team = workspaces_test::workspace(alice, invited);
    ASSERT_FALSE(HasFailure());
    const std::string general = alice.channel(team, "general")["id"];
    std::vector<Person*> everyone{&alice, &bob};
    everyone.insert(everyone.end(), others.begin(), others.end());

    int n = 0;
    for (const Fault& fault : kFaults)
      for (bool restart : {false, true}) {
        SCOPED_TRACE(std::string(fault.name) + (restart ? ", the acting device restarted" : ""));
        const int k = n++;
        const std::string role = k % 2 == 0 ? "admin" : "guest";
        const std::string name = "Ops " + std::to_string(k);
        const std::string posting = k % 2 == 0 ? "admins" : "everyone";
        Person* target = op == Op::ban ? banned[static_cast<std::size_t>(k)].get() : nullptr;

        break_sends(fault);
        app::Answer answer;
        switch (op) {
          case Op::role:
            answer = alice.call("team_set_role", {{"team", team}, {"account", carol.id}, {"role", role}});
            break;
          case Op::rename:
            answer = alice.call("team_rename", {{"team", team}, {"name", name}, {"topic", nullptr}});
            break;
          case Op::ban:
            answer = alice.call("team_ban", {{"team", team}, {"account", target->id}, {"on", true}});
            break;
          case Op::channel_settings:
            answer = alice.call("channel_set_posting", {{"channel", general}, {"posting", posting}});
            break;
        }
        // Kept and shown as not sent yet, not as a failure; a ban's removal whose commit may have
        // reached the server, or met a refusal of the moment, says it waits for the answer.
        if (op == Op::ban)
          EXPECT_EQ(answer, nlohmann::json({{"waiting", "Removing " + target->id +
                                                            "\u2026 this finishes when the server answers"}})
                                .dump());
        else
          EXPECT_EQ(answer, "null");
        EXPECT_GT(alice.team(team)["unsent"].get<int>(), 0);
        server->clear_faults();
        if (restart) alice.restart(*server);
        EXPECT_GT(alice.team(team)["unsent"].get<int>(), 0)
            << "the change waits to be sent after a restart too";

        rounds(everyone, 2);
        EXPECT_EQ(alice.team(team)["unsent"], 0);
        for (Person* p : {&alice, &bob, &carol}) {
          SCOPED_TRACE(p->id);
          const auto v = p->team(team);
          ASSERT_TRUE(v.is_object());
          switch (op) {
            case Op::role: {
              const auto held =
                  v["roles"].contains(carol.id) ? v["roles"][carol.id].get<std::string>() : "member";
              EXPECT_EQ(held, role);
              break;
            }
            case Op::rename:
              EXPECT_EQ(v["name"], name);
              break;
            case Op::ban: {
              const auto& b = v["banned"];
              EXPECT_NE(std::find(b.begin(), b.end(), target->id), b.end());
              const auto& m = v["members"];
              EXPECT_EQ(std::find(m.begin(), m.end(), target->id), m.end())
                  << "the banned account is still in";
              break;
            }
            case Op::channel_settings:
              EXPECT_EQ(p->channel(team, "general")["posting"], posting);
              break;
          }
        }
        if (target) {
          EXPECT_TRUE(target->team(team).is_null()) << "the banned device still holds the workspace";
        }
      }
  }
}

}  // namespace teams_convergence_test
