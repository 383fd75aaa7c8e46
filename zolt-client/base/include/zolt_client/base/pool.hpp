#pragma once
// The fixed blocking pool: file cryptography and hashing run on its threads so the thread of a
// command or the sync loop only waits, and the chunks of one file or the segments of one recording
// are spread over its free threads.
// A job that cannot finish (it throws, or the pool is shut down before it runs) becomes a storage
// error.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zolt_client/base/error.hpp"

namespace zolt_client::inline base {

// The processors this process may run on (at least 1).
std::size_t usable_processors();

// A blocking-pool job that could not finish: Storage with its text.
Error storage_error(std::string text);

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. A job still queued when the pool is destroyed is dropped unrun.
  void post(std::move_only_function<void()> job);

  // fn(0) .. fn(n - 1), on the calling thread and up to `helpers` of the pool's threads; returns
  // when all are done. The caller takes indices too, so a busy pool only makes it slower, and a
  // job of the pool may spread its own work.
  void spread(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& fn);

  // As `spread`, and after(i) runs on the calling thread in index order, each as soon as work(i)
  // is done, so the results can go out while later ones are still made. An after() that returns
  // false ends it: work not started yet is skipped. Returns the count of after() calls that
  // returned true, once no work runs any more.
  std::size_t in_order(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& work,
                       const std::function<bool(std::size_t)>& after);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool.
BlockingPool& blocking_pool();

// Runs `job` (returning std::expected<T, Error>) on the pool and waits for its answer.
template <class F>
auto run_blocking(BlockingPool& pool, F job) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<R> result;
    bool done = false;
    void finish(std::optional<R> r) {
      std::lock_guard lock(m);
      result = std::move(r);
      done = true;
      cv.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  struct Guard {  // a job dropped unrun still wakes its waiter
    std::shared_ptr<Slot> slot;
    Guard(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Guard(Guard&& o) noexcept = default;
    ~Guard() {
      if (slot) slot->finish(std::nullopt);
    }
  };
  pool.post([job = std::move(job), guard = Guard(slot)]() mutable {
    std::optional<R> r;
    try {
      r.emplace(job());
    } catch (const std::exception& e) {
      r.emplace(std::unexpected(storage_error(e.what())));
    } catch (...) {
      r.emplace(std::unexpected(storage_error("blocking job failed")));
    }
    auto s = std::move(guard.slot);
    s->finish(std::move(r));
  });
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (!slot->result) return std::unexpected(storage_error("blocking job cancelled"));
  return std::move(*slot->result);
}

template <class F>
auto run_blocking(F job) -> std::invoke_result_t<F&> {
  return run_blocking(blocking_pool(), std::move(job));
}

}  // namespace zolt_client::inline base
