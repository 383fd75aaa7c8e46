// Saves taken under the client-state lock and answered after it: the stored state only moves
// forward, a save that answers is on disk, and nothing is written once the state was removed.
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
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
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

  // A state whose KT round stands for the snapshot.
  State numbered(int n) const {
    State st;
    st.device_id = "alice@home.test/laptop";
    st.auth_secret = crypto::SecretBytes(32, 5);
    st.kt.last_round = static_cast<std::uint64_t>(n);
    st.file = *file_;
    return st;
  }
  std::expected<PendingSave, Error> take(int n) const { return numbered(n).snapshot(); }
  // What a restarted program reads: the database through a StateFile of its own.
  std::string on_disk() const {
    auto opened = read_saved_state(StateFile::create(dir_, key_));
    if (!opened) return "error: " + opened.error().to_string();
    if (!*opened) return "none";
    auto parts = split_state_plaintext(**opened);
    if (!parts) return "error: " + parts.error().to_string();
    auto saved = Saved::from_str(parts->json);
    if (!saved) return "error: " + saved.error().text();
    return std::to_string(saved->kt.last_round);
  }
  static std::string outcome(std::expected<void, Error> r) { return r ? "ok" : r.error().to_string(); }
  static std::string outcome(std::expected<PendingSave, Error> r) {
    return r ? outcome(std::move(*r).write()) : r.error().to_string();
  }

  zolt_testing::TempDir temp_{"zolt-order"};
  fs::path dir_ = temp_.path();
  crypto::Bytes key_;
  std::optional<StateFile> file_;
};

TEST_F(SaveOrder, InEveryAnswerOrderTheStoreHoldsTheLatestSnapshotTaken) {
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0},
                                                {2, 0, 1}, {0, 2, 1}, {1, 0, 2}};
  int base = 0;
  for (const auto& order : orders) {
    std::vector<std::optional<PendingSave>> saves;
    for (int i = 0; i < 3; ++i) {
      auto taken = take(base + i);
      ASSERT_TRUE(taken) << taken.error().to_string();
      saves.emplace_back(std::move(*taken));
    }
    EXPECT_LT(saves[0]->number(), saves[1]->number());
    EXPECT_LT(saves[1]->number(), saves[2]->number());
    for (int i : order) {
      // A save that answers is on disk with everything taken after it.
      EXPECT_EQ(outcome(std::move(*saves[i]).write()), "ok");
      EXPECT_EQ(on_disk(), std::to_string(base + 2)) << "order " << ::testing::PrintToString(order);
    }
    base += 3;
  }
}

TEST_F(SaveOrder, WritersOnManyThreadsNeverMoveTheStoreBackwards) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::mutex state_lock;  // stands in for the client-state lock
  int counter = 0;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::mutex first_m;
  std::string first;  // the first failure, told when the test fails
  auto failed = [&](const std::string& why) {
    failures.fetch_add(1);
    std::lock_guard l(first_m);
    if (first.empty()) first = why;
  };
  auto number_on_disk = [&] {
    const std::string s = on_disk();
    if (s.starts_with("error")) {
      failed(s);
      return 0;
    }
    return s == "none" ? 0 : std::stoi(s);
  };
  // Reads the store all along: what it holds only ever grows.
  std::thread reader([&] {
    int last = 0;
    while (!done.load()) {
      const int now = number_on_disk();
      if (now < last) failed("read " + std::to_string(now) + " after " + std::to_string(last));
      last = std::max(last, now);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        int mine;
        std::expected<PendingSave, Error> save = std::unexpected(Error::storage("not taken"));
        {
          std::lock_guard lock(state_lock);
          mine = ++counter;
          save = take(mine);
        }
        if (!save) {
          failed(save.error().to_string());
          continue;
        }
        if (auto w = std::move(*save).write(); !w) failed(w.error().to_string());
        if (const int now = number_on_disk(); now < mine)
          failed("saved " + std::to_string(mine) + ", read " + std::to_string(now));
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << first;
  EXPECT_EQ(on_disk(), std::to_string(kThreads * kRounds));
}

TEST_F(SaveOrder, AFailedCommitIsAnsweredAndKeepsTheStore) {
  ASSERT_EQ(outcome(take(1)), "ok");
  file_->fail_saves(true);
  const std::string failed = outcome(take(2));
  EXPECT_TRUE(failed.starts_with("storage: ")) << failed;
  EXPECT_EQ(on_disk(), "1");
  file_->fail_saves(false);
  EXPECT_EQ(outcome(take(4)), "ok");
  EXPECT_EQ(on_disk(), "4");
}

TEST_F(SaveOrder, NothingIsWrittenBackAfterTheStateIsRemoved) {
  ASSERT_EQ(outcome(take(1)), "ok");
  auto late = take(2);
  ASSERT_TRUE(late);
  ASSERT_TRUE(remove_state_file(*file_));
  EXPECT_EQ(outcome(std::move(*late).write()), "storage: the state file was removed");
  EXPECT_EQ(outcome(take(3)), "storage: the state file was removed");
  EXPECT_FALSE(fs::exists(dir_ / "state.db"));
  EXPECT_FALSE(fs::exists(dir_ / "state.db-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "state.zolt"));
  EXPECT_EQ(on_disk(), "none");
  // A new state of the same folder (a new sign-in) saves again.
  file_ = StateFile::create(dir_, key_);
  EXPECT_EQ(outcome(take(5)), "ok");
  EXPECT_EQ(on_disk(), "5");
}

}  // namespace
}  // namespace zolt_client
