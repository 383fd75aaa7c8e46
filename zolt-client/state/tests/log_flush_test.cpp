// A commit taken under the client-state lock is put in the database's log without waiting for
// the disk; its write flushes the log before it answers. The flushes are counted underneath the
// database's encryption, where they reach the file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../tests/support/counted_flushes.hpp"
#include "signed_in.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

using state_test::message;

class LogFlush : public state_test::SignedIn {
 protected:
  LogFlush() : SignedIn("zolt-logflush") {}
  void SetUp() override { sign_in(); }
  // Declared before the state's database opens, so its connections are counted.
  zolt_testing::CountedFlushes::InPlace counted_;
  zolt_testing::CountedFlushes& flushes_ = zolt_testing::CountedFlushes::get();
};

TEST_F(LogFlush, ACommitUnderTheLockWaitsOnNoDiskAndItsWriteFlushesTheLog) {
  ASSERT_TRUE(st_.save());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    st_.messages.append("c1", message("m" + std::to_string(i), 1'700'000'000'000 + i));
    const int before = flushes_.log_flushes();
    auto pending = st_.snapshot();
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_EQ(flushes_.log_flushes(), before) << "the commit waited for the disk";
    // Already in the log: a reader sees it before the flush.
    auto c = side();
    ASSERT_TRUE(c);
    auto st = c->prepare("SELECT count(*) FROM messages WHERE conv = 'c1'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->int64(0), i + 1);
    ASSERT_TRUE(std::move(*pending).write());
    EXPECT_GT(flushes_.log_flushes(), before) << "the write answered before the log was on disk";
  }
  // A save under the lock flushes before it answers.
  st_.messages.append("c1", message("n", 1'800'000'000'000));
  const int before = flushes_.log_flushes();
  ASSERT_TRUE(st_.save());
  EXPECT_GT(flushes_.log_flushes(), before);
}

// Once the log was emptied into the file (as the checkpoints empty it after a pause), the next
// commit starts it over, and the log's new header is written then: that commit waits on no disk
// either, and its write flushes the header with its pages.
TEST_F(LogFlush, TheFirstCommitAfterTheLogWasEmptiedWaitsOnNoDiskEither) {
  ASSERT_TRUE(st_.save());
  const std::filesystem::path log = database_path(dir_).string() + "-wal";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    {
      auto c = side();
      ASSERT_TRUE(c);
      auto emptied = c->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_TRUE(emptied);
      ASSERT_TRUE(emptied->step().value_or(false));
      ASSERT_EQ(emptied->int64(0), 0) << "the log was not emptied";
    }
    ASSERT_EQ(std::filesystem::file_size(log), 0u);
    st_.messages.append("c1", message("after a pause " + std::to_string(i), 1'700'000'000'000 + i));
    const int before = flushes_.log_flushes();
    auto pending = st_.snapshot();
    ASSERT_TRUE(pending) << pending.error().to_string();
    EXPECT_EQ(flushes_.log_flushes(), before) << "the commit that started the log over waited for the disk";
    EXPECT_GT(std::filesystem::file_size(log), 0u);
    ASSERT_TRUE(std::move(*pending).write());
    EXPECT_GT(flushes_.log_flushes(), before) << "the write answered before the log was on disk";
  }
}

// Writes of commits a later write already flushed, and of a commit that changed nothing after
// flushed ones, ask nothing more of the disk.
TEST_F(LogFlush, AWriteAlreadyCoveredFlushesNothingMore) {
  ASSERT_TRUE(st_.save());
  st_.messages.append("c1", message("a", 1'700'000'000'000));
  auto first = st_.snapshot();
  ASSERT_TRUE(first);
  st_.messages.append("c1", message("b", 1'700'000'000'001));
  auto second = st_.snapshot();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::move(*second).write());
  const int after_second = flushes_.log_flushes();
  ASSERT_TRUE(std::move(*first).write());
  EXPECT_EQ(flushes_.log_flushes(), after_second);
  auto unchanged = st_.snapshot();
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(std::move(*unchanged).write());
  EXPECT_EQ(flushes_.log_flushes(), after_second);
}

}  // namespace
}  // namespace zolt_client
