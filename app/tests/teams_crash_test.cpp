// A device killed (SIGKILL) while it creates a workspace, with the server holding one of its sends:
// after its restart and a few rounds, the creator and the person it invited each hold either
// nothing of the workspace or all of it (its log, "general" with both in it, the settings naming
// "general").
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "kill_support.hpp"
#include "workspaces_support.hpp"

namespace teams_crash_test {

using app_test::Device;
using app_test::Server;
using app_test::ServerTest;

using Someone = workspaces_test::Person;

// What a device holds of the workspace: nothing, or the whole of it with the given members.
void expect_nothing_or_whole(Someone& who, const std::vector<std::string>& members) {
  SCOPED_TRACE(who.id);
  const auto list = who.teams();
  ASSERT_LE(list.size(), 1u) << list.dump();
  if (list.empty()) return;
  const auto& t = list[0];
  EXPECT_EQ(t["enforced"], true);
  EXPECT_EQ(t["members"], nlohmann::json(members));
  ASSERT_EQ(t["channels"].size(), 1u) << t.dump();
  const auto& general = t["channels"][0];
  EXPECT_EQ(general["name"], "general");
  EXPECT_EQ(general["default"], true);
  EXPECT_EQ(general["joined"], true);
  EXPECT_EQ(general["members"], members.size());
  EXPECT_EQ(t["settings"]["default_channels"], nlohmann::json::array({general["id"]}));
}

class TeamsCrash : public ServerTest {
 protected:
  // Runs `step` on a fresh start of `who` in a child process while the server holds the first
  // request to `path`, kills the child once the server has it, lets the server serve it and starts
  // `who` again. Whether the child died that way.
  bool killed_during(Someone& who, const char* path, const std::function<void(Device&)>& step) {
    who.device.reset();  // the child owns the state file now
    const bool killed = app_test::killed_while_held(*server, who.data, who.keys, {path}, step);
    who.restart(*server);
    return killed;
  }
};

TEST_F(TeamsCrash, ACreationCutShortLeavesNothingOrTheWholeWorkspace) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"killed while its people are added", "/v1/send"},
      {"killed while its log goes to them", "/v1/sealed/send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
    ASSERT_TRUE(killed_during(ann, c.path, [&](Device& d) {
      (void)d.call("team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", {bob.id}}});
    }));
    for (int i = 0; i < 4; ++i) {
      ann.round();
      bob.round();
    }
    std::vector<std::string> both{ann.id, bob.id};
    std::sort(both.begin(), both.end());
    expect_nothing_or_whole(ann, both);
    expect_nothing_or_whole(bob, both);
    EXPECT_EQ(ann.teams().size(), bob.teams().size()) << "one of them holds a workspace the other does not";
  }
}

}  // namespace teams_crash_test
