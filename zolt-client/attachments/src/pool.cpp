#include "zolt_client/attachments/pool.hpp"

#include <algorithm>
#include <atomic>

#include "crypto/crypto.hpp"

namespace zolt_client::attachments {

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

BlockingPool& blocking_pool() {
  // The primitives' libraries start first, so the pool's threads have ended before their exit
  // clean-up runs.
  crypto::init();
  static BlockingPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

}  // namespace zolt_client::attachments
