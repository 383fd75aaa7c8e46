// A sign-out killed (SIGKILL) at each of its steps, erasing (`sign_out`) or keeping the state aside
// (`keep_aside`): the next start is never signed in as the device the server deleted, finishes
// what the sign-out began (the server told the device is gone, the state erased or kept aside, the
// key removed after an erase), and a new sign-in works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server_support.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_testing/fork.hpp"

namespace sign_out_kill_test {

namespace fs = std::filesystem;
using app_test::Device;
using app_test::ServerTest;

bool device_active(app_test::Server& server, const std::string& id) {
  for (const auto& d : server.admin("GET", "/devices")["devices"])
    if (d["device"] == id) return d["active"].get<bool>();
  return false;
}

// The key goes to the data folder's own file, so what the killed child did to it is seen after.
std::shared_ptr<app_test::FakeStore> file_keys() {
  auto keys = std::make_shared<app_test::FakeStore>();
  keys->refuse_writes = true;
  return keys;
}

struct Cell {
  const char* command;
  const char* step;
};

TEST_F(ServerTest, ASignOutKilledAtAnyStepIsNeverSignedInAsTheDeletedDevice) {
  const std::vector<Cell> cells = {
      {"sign_out", "marked"},   {"sign_out", "server"},  {"sign_out", "local"},
      {"sign_out", "key"},      {"sign_out", "done"},    {"keep_aside", "marked"},
      {"keep_aside", "server"}, {"keep_aside", "local"}, {"keep_aside", "done"},
  };
  for (const Cell& cell : cells) {
    SCOPED_TRACE(std::string(cell.command) + " killed after " + cell.step);
    const std::string user = server->new_account("out");
    app_test::TempDir scratch("zolt-sign-out-kill");
    const fs::path data = scratch.path() / "data";
    std::string device;
    {
      Device d(*server, data, file_keys());
      ASSERT_EQ(d.sign_in(user), "null");
      device = d.status()["device"];
    }
    ASSERT_TRUE(fs::exists(data / "vault.key"));
    const pid_t pid = zolt_testing::fork_when_quiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      app_test::TestHost host(data);
      const zolt_client::net::Environment env = server->env();
      app::App backend(host, app::App::Options{.environment = [env] { return env; },
                                               .notifier = std::make_shared<app_test::RecordingNotifier>(),
                                               .keys = file_keys(),
                                               .sync_loop = false,
                                               .sign_out_step =
                                                   [step = std::string(cell.step)](std::string_view s) {
                                                     if (s == step) ::kill(::getpid(), SIGKILL);
                                                   }});
      app::Dispatcher dispatcher(backend);
      auto status = app_test::call(dispatcher, "status", "{}");
      if (!status || status->find("\"signed_in\":true") == std::string::npos) ::_exit(2);
      (void)app_test::call(dispatcher, cell.command, "{}");
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;

    Device later(*server, data, file_keys());
    EXPECT_FALSE(later.status()["signed_in"].get<bool>());
    // What the sign-out began is finished after the start: the server knows the device is gone,
    // the state is erased or aside, and no sign-out is left under way.
    const bool keep = std::string_view(cell.command) == "keep_aside";
    EXPECT_TRUE(app_test::soon([&] { return !fs::exists(data / "signed-out"); }));
    EXPECT_FALSE(device_active(*server, device));
    EXPECT_FALSE(zolt_client::state_stored(data));
    EXPECT_EQ(fs::exists(data / "kept"), keep);
    EXPECT_EQ(fs::exists(data / "vault.key"), keep);
    EXPECT_FALSE(later.status()["signed_in"].get<bool>());
    ASSERT_EQ(later.sign_in(user), "null");
    EXPECT_NE(later.status()["device"], device);
  }
}

}  // namespace sign_out_kill_test
