#include "parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "mls/validation.hpp"

namespace mls {

namespace {

constexpr unsigned kMaxThreads = 4;
std::atomic<unsigned> g_threads{0};  // 0: from the processors

// The processors this process may run on (under taskset, fewer than the machine's).
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Starts `fn` on a thread that owns nothing of the caller's, or runs nothing when none is to be had.
template <class F>
void detached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error&) {
    // No thread: the caller's own does the work.
  }
}

}  // namespace

void set_check_threads(unsigned threads) {
  g_threads.store(threads, std::memory_order_relaxed);
}

unsigned check_threads() {
  static const unsigned usable = std::min(kMaxThreads, usable_processors());
  const unsigned set = g_threads.load(std::memory_order_relaxed);
  return set ? set : usable;
}

std::size_t first_failing(std::size_t count, const std::function<bool(std::size_t)>& holds,
                          const std::function<void()>& meanwhile) {
  const unsigned threads = check_threads();
  if (count < kParallelFrom || threads < 2) {
    if (meanwhile) meanwhile();
    for (std::size_t i = 0; i < count; ++i)
      if (!holds(i)) return i;
    return count;
  }
  // Shared with the helpers, which may start after the caller has returned: such a one finds every
  // index taken and touches nothing else. An index taken is counted in `finished` once its check
  // is done (or skipped), and the caller returns only when all are.
  struct Shared {
    std::size_t count = 0;
    const std::function<bool(std::size_t)>* holds = nullptr;
    std::atomic<std::size_t> next{0}, first{0}, finished{0};
    void work() {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        // A later index cannot change the answer once an earlier one failed.
        if (i < first.load(std::memory_order_relaxed) && !(*holds)(i)) {
          std::size_t seen = first.load(std::memory_order_relaxed);
          while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
        }
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) finished.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->holds = &holds;
  shared->first = count;
  for (unsigned t = 1; t < threads; ++t) detached([shared] { shared->work(); });
  if (meanwhile) meanwhile();
  shared->work();
  for (std::size_t done; (done = shared->finished.load(std::memory_order_acquire)) < count;)
    shared->finished.wait(done, std::memory_order_acquire);
  return shared->first.load(std::memory_order_relaxed);
}

void run_beside(bool apart, const std::function<void()>& other, const std::function<void()>& mine) {
  if (!apart || check_threads() < 2) {
    mine();
    other();
    return;
  }
  // Whoever claims `other` first runs it: the helper, or the caller once `mine` is done.
  struct Shared {
    const std::function<void()>* other = nullptr;
    std::atomic<bool> claimed{false}, done{false};
  };
  auto shared = std::make_shared<Shared>();
  shared->other = &other;
  detached([shared] {
    if (shared->claimed.exchange(true, std::memory_order_acq_rel)) return;
    (*shared->other)();
    shared->done.store(true, std::memory_order_release);
    shared->done.notify_all();
  });
  mine();
  if (!shared->claimed.exchange(true, std::memory_order_acq_rel)) {
    other();
    return;
  }
  shared->done.wait(false, std::memory_order_acquire);
}

}  // namespace mls
