#include "app/lib/tasks.hpp"

namespace app {

void Tasks::reap_locked(std::list<Entry>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done) out.splice(out.end(), entries_, it);
    it = next;
  }
}

bool Tasks::spawn(std::function<void(std::stop_token)> body) {
  std::list<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    reap_locked(ended);
    Entry& entry = entries_.emplace_back();
    // The thread starts only once its entry exists, so it can mark itself done.
    entry.thread = std::jthread([this, &entry, body = std::move(body)](std::stop_token stop) mutable {
      body(stop);
      body = nullptr;  // release what the task captured before the entry counts as done
      std::lock_guard done_lock(mutex_);
      entry.done = true;
    });
  }
  // Joined outside the lock: an ended thread may still be taking it to mark itself done.
  ended.clear();
  return true;
}

void Tasks::shutdown() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.splice(all.end(), entries_);
  }
  for (auto& e : all) e.thread.request_stop();
  all.clear();  // each jthread joins as it goes
}

std::size_t Tasks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t Tasks::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_)
    if (!e.done) ++n;
  return n;
}

}  // namespace app
