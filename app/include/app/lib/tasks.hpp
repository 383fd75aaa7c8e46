// The threads of the application's asynchronous work: every asynchronous command and every
// background loop runs on a thread of its own, and shutdown asks each to stop and joins it, so
// nothing outlives the state it uses.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace app {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { shutdown(); }

  // Runs `body` on a new thread; its stop token fires at shutdown. False, and `body` is not run,
  // once shutdown has begun. Threads that have ended are joined here.
  bool spawn(std::function<void(std::stop_token)> body);

  // Refuses new tasks, asks every running one to stop and waits for all of them. A task that is
  // still blocked in a wait that ignores its stop token delays the return until that wait ends.
  void shutdown();

  // Tasks started and not yet joined (ended ones included until the next spawn reaps them).
  std::size_t size() const;
  // Tasks still running.
  std::size_t running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };
  void reap_locked(std::list<Entry>& out);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  bool stopping_ = false;
};

}  // namespace app
