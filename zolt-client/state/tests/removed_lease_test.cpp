// A reader's lease that outlives the removal of the state keeps the removed database open. When
// it closes last, after a new state was made in the same folder, the new database (whose log and
// shared index have the same names as the old one's) keeps every commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "signed_in.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

using state_test::message;

class RemovedLease : public state_test::SignedIn {
 protected:
  RemovedLease() : SignedIn("zolt-removedlease") {}

  // The ids of the messages of "c1" the folder's database holds, read on a connection of its own.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> out;
    auto c = side();
    if (!c) return out;
    auto rows = read_message_rows(*c, "c1");
    EXPECT_TRUE(rows.has_value());
    if (rows && *rows)
      for (const Message& m : **rows) out.push_back(m.id);
    return out;
  }
};

TEST_F(RemovedLease, TheRemovedDatabaseClosedLastLeavesTheNewOneWhole) {
  sign_in();
  SharedState shared;
  shared.state = st_;
  State& old = shared.state;
  old.messages.append("c1", message("old", 1'700'000'000'000));
  ASSERT_TRUE(old.save());
  std::optional<store::Database::Reader> lease;
  {
    auto db = shared.committed.database();
    ASSERT_TRUE(db);
    auto r = db->reader();
    ASSERT_TRUE(r.has_value());
    lease.emplace(std::move(*r));
  }
  // A read on the lease, so it holds the old file's pages and its shared index.
  ASSERT_TRUE(read_message_rows(**lease, "c1").has_value());
  ASSERT_TRUE(remove_state_file(*old.file));

  // Another sign-in in the same folder, its commits in the new database's log.
  sign_in();
  const fs::path wal = database_path(dir_).string() + "-wal";
  st_.messages.append("c1", message("new1", 1'710'000'000'000));
  ASSERT_TRUE(st_.save());
  st_.messages.append("c1", message("new2", 1'710'000'000'001));
  ASSERT_TRUE(st_.save());
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"new1", "new2"}));

  // The lease ends: the removed database closes with its last connection.
  lease.reset();
  EXPECT_TRUE(fs::exists(wal)) << "the new database's log went with the old database";
  st_.messages.append("c1", message("new3", 1'710'000'000'002));
  ASSERT_TRUE(st_.save());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"new1", "new2", "new3"}));
  // And after a restart.
  auto back = restore_saved_state(StateFile::create(dir_, vault_), state_test::engine());
  ASSERT_TRUE(back.has_value() && *back);
  EXPECT_EQ((*back)->messages.list("c1").size(), 3u);
}

}  // namespace
}  // namespace zolt_client
