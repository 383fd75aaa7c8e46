// The blocking pool: a job that throws or never runs becomes a storage error, and a spread
// runs every index once on however many threads are free.

#include "zolt_client/base/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zolt_client {
namespace {

TEST(Jobs, AJobThatCannotFinishIsAStorageError) {
  auto thrown = run_blocking([]() -> std::expected<int, Error> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), Error::storage("boom"));
  // Jobs of a pool that goes away before they run are cancelled, not lost.
  std::expected<int, Error> late = 0;
  {
    auto pool = std::make_unique<BlockingPool>(1);
    std::mutex gate;
    gate.lock();
    std::thread first([&] {
      (void)run_blocking(*pool, [&]() -> std::expected<int, Error> {
        std::lock_guard g(gate);
        return 1;
      });
    });
    std::thread second([&] { late = run_blocking(*pool, []() -> std::expected<int, Error> { return 2; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread closer([&] { pool.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.unlock();
    first.join();
    second.join();
    closer.join();
  }
  if (!late) {
    EXPECT_EQ(late.error(), Error::storage("blocking job cancelled"));
  }
}

TEST(Jobs, ASpreadRunsEveryIndexOnceEvenWithABusyPool) {
  BlockingPool pool(2);
  std::mutex gate;
  gate.lock();
  pool.post([&] { std::lock_guard g(gate); });  // one thread held: the caller and one helper take the rest
  std::vector<std::atomic<int>> runs(64);
  pool.spread(runs.size(), 4, [&](std::size_t i) { runs[i].fetch_add(1); });
  gate.unlock();
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// Results pass on in index order however the threads finish, and a stop returns only once no
// work runs any more, since the work uses the caller's data.
TEST(Jobs, InOrderPassesResultsInOrderAndAStopWaitsForStartedWork) {
  BlockingPool pool(4);
  for (std::size_t stop_at : {std::size_t{64}, std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(stop_at);
    std::atomic<int> running = 0;
    std::vector<std::size_t> seen;
    const std::size_t passed = pool.in_order(
        64, 3,
        [&](std::size_t i) {
          ++running;
          std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 400));
          --running;
        },
        [&](std::size_t i) {
          seen.push_back(i);
          return i != stop_at;
        });
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(passed, std::min<std::size_t>(stop_at, 64));
    ASSERT_EQ(seen.size(), std::min<std::size_t>(stop_at + 1, 64));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  }
}

}  // namespace
}  // namespace zolt_client
