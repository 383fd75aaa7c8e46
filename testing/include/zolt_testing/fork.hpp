// A child forked to be killed: it goes on with the parent's store and devices, so it must not
// inherit a lock another thread held at that moment.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace zolt_testing {

// Whether every other thread of this process is asleep (blocked, or gone): one at work (a
// command's task still ending after its answer, the store's checkpoints woken by a commit) may
// hold a lock of its own, of the sanitizer's runtime or of a library, which a child forked then
// waits on for ever.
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

// fork() once the process's other threads have been asleep for a while (up to 10 s).
inline pid_t fork_when_quiet() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int quiet = 0;
  while (quiet < 5 && std::chrono::steady_clock::now() < until) {
    quiet = others_asleep() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::fork();
}

}  // namespace zolt_testing
