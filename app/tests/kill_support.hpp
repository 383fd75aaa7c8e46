// A device killed (SIGKILL) while the test server holds one of its requests: the crash tests of
// messaging, workspaces and backup share it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "server_support.hpp"

namespace app_test {

// Whether every other thread of this process is asleep (blocked, or gone): one at work (a
// command's task still ending after its answer, a store writing) may hold a lock of the
// sanitizer's runtime or of a library, which a child forked then waits on for ever.
inline bool others_asleep() {
  const std::string self = std::to_string(::gettid());
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // The state follows the name in parentheses, which may hold anything.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    const char state = line[close + 2];
    if (state != 'S' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

// fork() once the process's other threads have been asleep for a while (up to 10 s): the child
// runs a device, and must not inherit a lock some other thread held at that moment.
inline pid_t fork_when_quiet() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int quiet = 0;
  while (quiet < 5 && std::chrono::steady_clock::now() < until) {
    quiet = others_asleep() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::fork();
}

// The request the server holds: the first of `method` to `path`, for `hold_ms`.
struct HeldRequest {
  const char* path;
  const char* method = "POST";
  int hold_ms = 1500;
};

// Runs `step` on a fresh start of the device of `data` and `keys` in a child process while the
// server holds `held`, kills the child once the server has the request (waiting up to 20 s for
// it), and waits until the server has served it, with nobody left to answer, before clearing the
// faults. The caller has let go of the device first: the child owns its state now, and the
// caller starts it again afterwards. Whether the server took the request and the child died of
// the kill.
inline bool killed_while_held(Server& server, const std::filesystem::path& data,
                              std::shared_ptr<FakeStore> keys, const HeldRequest& held,
                              const std::function<void(Device&)>& step) {
  server.fault(
      {{"path", held.path}, {"method", held.method}, {"action", "delay"}, {"delay_ms", held.hold_ms}});
  const pid_t pid = fork_when_quiet();
  if (pid == 0) {
    Device d(server, data, std::move(keys));
    if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
    step(d);
    ::_exit(4);
  }
  if (pid < 0) return false;
  bool taken = false;
  for (int i = 0; i < 800 && !taken; ++i) {
    taken = server.admin("GET", "/faults")["faults"].empty();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(held.hold_ms + 500));
  server.clear_faults();
  return taken && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace app_test
