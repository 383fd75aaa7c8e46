#include "zolt_client/base/pool.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "crypto/crypto.hpp"

namespace zolt_client::inline base {

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

Error storage_error(std::string text) {
  return Error::storage(std::move(text));
}

BlockingPool::BlockingPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::move_only_function<void()> job;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
          if (stopping_) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  dropped.clear();  // their waiters learn the job was cancelled
}

void BlockingPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(m_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      job = nullptr;
    }
  }
  cv_.notify_one();
  // `job` still set: the pool is stopping and the job goes unrun here.
}

void BlockingPool::spread(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  // Shared with the helper jobs: one that starts after every index is taken finds nothing to do,
  // even once the caller has returned.
  struct Spread {
    const std::function<void(std::size_t)>* fn;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable finished;
    std::size_t done = 0;  // under m
    void take() {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        (*fn)(i);
        std::lock_guard lock(m);
        if (++done == n) finished.notify_all();
      }
    }
  };
  auto s = std::make_shared<Spread>();
  s->fn = &fn;
  s->n = n;
  for (std::size_t h = 0; h < std::min(helpers, n - 1); ++h) post([s] { s->take(); });
  s->take();
  std::unique_lock lock(s->m);
  s->finished.wait(lock, [&] { return s->done == n; });
}

std::size_t BlockingPool::in_order(std::size_t n, std::size_t helpers,
                                   const std::function<void(std::size_t)>& work,
                                   const std::function<bool(std::size_t)>& after) {
  if (n == 0) return 0;
  // Shared with the helper jobs, as in `spread`.
  struct Ordered {
    const std::function<void(std::size_t)>* work;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable changed;
    std::vector<bool> ready;  // under m
    std::size_t done = 0;     // under m
    void run(std::size_t i) {
      (*work)(i);
      std::lock_guard lock(m);
      ready[i] = true;
      ++done;
      changed.notify_all();
    }
    // Runs the next index if any is left; false when none is.
    bool take_one() {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return false;
      run(i);
      return true;
    }
  };
  auto s = std::make_shared<Ordered>();
  s->work = &work;
  s->n = n;
  s->ready.assign(n, false);
  // The first result is the calling thread's, so the helpers start on the later ones. Helpers
  // past the processors left beside the calling thread would only take turns with it.
  s->next = 1;
  static const std::size_t processors = usable_processors();  // read once: a call per batch is a hot path
  helpers = std::min(helpers, processors - 1);
  for (std::size_t h = 0; h < std::min(helpers, n - 1); ++h)
    post([s] {
      while (s->take_one()) {
      }
    });
  s->run(0);
  std::size_t passed = 0;
  for (; passed < n; ++passed) {
    // The calling thread makes the result it needs next when no helper has taken it, and
    // otherwise waits for it: passing results on in order comes before making later ones.
    if (std::size_t unclaimed = passed; s->next.compare_exchange_strong(unclaimed, passed + 1)) {
      s->run(passed);
    } else {
      std::unique_lock lock(s->m);
      s->changed.wait(lock, [&] { return s->ready[passed]; });
    }
    if (!after(passed)) break;
  }
  // Nothing new starts; what was started is waited for, since it uses the caller's data.
  const std::size_t started = std::min(n, s->next.exchange(n));
  std::unique_lock lock(s->m);
  s->changed.wait(lock, [&] { return s->done == started; });
  return passed;
}

BlockingPool& blocking_pool() {
  // The primitives' libraries start first, so the pool's threads have ended before their exit
  // clean-up runs.
  crypto::init();
  static BlockingPool pool(std::clamp<std::size_t>(usable_processors(), 2, 4));
  return pool;
}

}  // namespace zolt_client::inline base
