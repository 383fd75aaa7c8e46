// Saves taken under the client-state lock and written after it: in whatever order they are
// written, the file on disk only moves forward, and a save that answers is on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

class SaveOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = crypto::random_bytes(32);
    file_ = StateFile::create(dir_, key_);
  }

  PendingSave take(const std::string& text) {
    return PendingSave(*file_, crypto::to_secret(crypto::to_bytes(text)));
  }
  // What a restarted program reads: the file through a StateFile of its own.
  std::string on_disk() const {
    auto opened = open_state_file(StateFile::create(dir_, key_));
    if (!opened) return "error: " + opened.error().to_string();
    if (!*opened) return "none";
    return std::string((*opened)->begin(), (*opened)->end());
  }
  static std::string outcome(std::expected<void, Error> r) { return r ? "ok" : r.error().to_string(); }

  zolt_testing::TempDir temp_{"zolt-order"};
  fs::path dir_ = temp_.path();
  crypto::Bytes key_;
  std::optional<StateFile> file_;
};

TEST_F(SaveOrder, InEveryWriteOrderTheFileHoldsTheLatestSnapshotWrittenSoFar) {
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0},
                                                {2, 0, 1}, {0, 2, 1}, {1, 0, 2}};
  for (const auto& order : orders) {
    fs::remove(dir_ / "state.zolt");
    file_ = StateFile::create(dir_, key_);
    std::vector<std::optional<PendingSave>> saves;
    for (int i = 0; i < 3; ++i) saves.emplace_back(take("snapshot " + std::to_string(i)));
    EXPECT_LT(saves[0]->number(), saves[1]->number());
    EXPECT_LT(saves[1]->number(), saves[2]->number());
    int newest = -1;
    for (int i : order) {
      // A write that answers leaves its own snapshot or a later one on disk.
      EXPECT_EQ(outcome(std::move(*saves[i]).write()), "ok");
      newest = std::max(newest, i);
      EXPECT_EQ(on_disk(), "snapshot " + std::to_string(newest))
          << "order " << ::testing::PrintToString(order);
    }
  }
}

TEST_F(SaveOrder, WritersOnManyThreadsNeverMoveTheFileBackwards) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::mutex state_lock;  // stands in for the client-state lock
  int counter = 0;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto number_on_disk = [&] {
    const std::string s = on_disk();
    return s == "none" ? 0 : std::stoi(s);
  };
  // Reads the file all along: what it holds only ever grows.
  std::thread reader([&] {
    int last = 0;
    while (!done.load()) {
      const int now = number_on_disk();
      if (now < last) failures.fetch_add(1);
      last = std::max(last, now);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        int mine;
        std::optional<PendingSave> save;
        {
          std::lock_guard lock(state_lock);
          mine = ++counter;
          save.emplace(take(std::to_string(mine)));
        }
        if (!std::move(*save).write() || number_on_disk() < mine) failures.fetch_add(1);
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(on_disk(), std::to_string(kThreads * kRounds));
}

TEST_F(SaveOrder, AFailedWriteFailsTheEarlierSavesItWasToCarryAndKeepsTheFile) {
  ASSERT_EQ(outcome(take("one").write()), "ok");
  PendingSave two = take("two");
  PendingSave three = take("three");
  // A directory in the temporary file's place makes the write fail, even for root.
  fs::create_directory(dir_ / "state.tmp");
  const std::string failed = outcome(std::move(three).write());
  EXPECT_TRUE(failed.starts_with("storage: ")) << failed;
  // The earlier snapshot is not written in its place: the caller of the later one was told.
  EXPECT_EQ(outcome(std::move(two).write()), failed);
  EXPECT_EQ(on_disk(), "one");
  fs::remove(dir_ / "state.tmp");
  EXPECT_EQ(outcome(take("four").write()), "ok");
  EXPECT_EQ(on_disk(), "four");
}

TEST_F(SaveOrder, NothingIsWrittenBackAfterTheFileIsRemoved) {
  ASSERT_EQ(outcome(take("one").write()), "ok");
  PendingSave late = take("late");
  ASSERT_TRUE(remove_state_file(*file_));
  EXPECT_EQ(outcome(std::move(late).write()), "storage: the state file was removed");
  EXPECT_EQ(outcome(take("later still").write()), "storage: the state file was removed");
  EXPECT_FALSE(fs::exists(dir_ / "state.zolt"));
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));
  // A new file of the same folder (a new sign-in) saves again.
  file_ = StateFile::create(dir_, key_);
  EXPECT_EQ(outcome(take("new").write()), "ok");
  EXPECT_EQ(on_disk(), "new");
}

}  // namespace
}  // namespace zolt_client
