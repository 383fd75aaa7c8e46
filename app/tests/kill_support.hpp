// A device killed (SIGKILL) while the test server holds one of its requests: the crash tests of
// messaging, workspaces and backup share it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server_support.hpp"
#include "zolt_testing/fork.hpp"

namespace app_test {

using zolt_testing::fork_when_quiet;

// The request the server holds: the first of `method` to `path`, for `hold_ms`.
struct HeldRequest {
  const char* path;
  const char* method = "POST";
  int hold_ms = 1500;
};

// Runs `step` on a fresh start of the device of `data` and `keys` in a child process while the
// server holds the request of the fault `rule` (a `delay`, or a `delay_reply` that serves it at
// once and holds its answer) for `hold_ms`, kills the child once the server has the request
// (waiting up to 20 s for it), and waits until the server has served it, with nobody left to
// answer, before clearing the faults. The caller has let go of the device first: the child owns
// its state now, and the caller starts it again afterwards.
enum class Killed { yes, never_asked, other };
inline Killed killed_at_fault(Server& server, const std::filesystem::path& data,
                              std::shared_ptr<FakeStore> keys, const nlohmann::json& rule, int hold_ms,
                              const std::function<void(Device&)>& step) {
  server.fault(rule);
  const pid_t pid = fork_when_quiet();
  if (pid == 0) {
    Device d(server, data, std::move(keys));
    if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
    step(d);
    ::_exit(4);
  }
  if (pid < 0) return Killed::other;
  bool taken = false;
  for (int i = 0; i < 800 && !taken; ++i) {
    taken = server.admin("GET", "/faults")["faults"].empty();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms + 500));
  server.clear_faults();
  if (!taken) return WIFEXITED(status) && WEXITSTATUS(status) == 4 ? Killed::never_asked : Killed::other;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? Killed::yes : Killed::other;
}

// The same for the first request of `held`'s method to its path. Whether the server took the
// request and the child died of the kill.
inline bool killed_while_held(Server& server, const std::filesystem::path& data,
                              std::shared_ptr<FakeStore> keys, const HeldRequest& held,
                              const std::function<void(Device&)>& step) {
  return killed_at_fault(
             server, data, std::move(keys),
             {{"path", held.path}, {"method", held.method}, {"action", "delay"}, {"delay_ms", held.hold_ms}},
             held.hold_ms, step) == Killed::yes;
}

}  // namespace app_test
