#include "zolt_client/state/database.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "../../tests/support/counted_flushes.hpp"
#include "../../tests/support/fake_mls.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_testing/fork.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

std::string text_of(crypto::ByteView b) {
  return std::string(b.begin(), b.end());
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StateDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = crypto::random_bytes(32);
    auto mls = CoreMls::create("alice@home.test/laptop");
    ASSERT_TRUE(mls.has_value());
    ASSERT_TRUE((*mls)->create_conversation(std::nullopt).has_value());
    st_.mls = *mls;
    st_.device_id = "alice@home.test/laptop";
    st_.auth_secret = crypto::to_secret(crypto::random_bytes(32));
    st_.attestation = {"{\"v\":1}", "k1", "c2ln"};
    st_.config = net::config_for("http://127.0.0.1:1", {});
    st_.config.homes = {{"zeta.test", "http://127.0.0.1:9"}, {"alpha.test", "http://127.0.0.1:8"}};
    st_.file = StateFile::create(dir_, vault_);
    st_.contacts["bob@home.test"] = {
        "bob@home.test", {{"bob@home.test/phone", {"bWxz", 5, std::nullopt}}}, false};
    for (const char* conv : {"c1", "c2"}) {
      st_.conversations[conv].id = conv;
      st_.conversations[conv].title = std::string("chat ") + conv;
    }
    st_.messages.set("c0-empty", {});
    for (int i = 0; i < 40; ++i) {
      Message m;
      m.id = "m" + std::to_string(i);
      m.from = "bob@home.test/phone";
      m.body = "text \"" + std::to_string(i) + "\" zürich\n";
      m.ts = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
      if (i % 5 == 0) m.expires_ms = 1'800'000'000'000;
      if (i % 7 == 3) m.thread = "m3";
      if (i > 0 && i % 4 == 0) m.reply = ReplyRef{"m" + std::to_string(i - 1), "bob@home.test", "earlier"};
      if (i % 3 == 0) m.reactions["carol@home.test"] = {"👍", 9};
      st_.messages.append(i % 2 ? "c1" : "c2", m);
    }
  }

  // The state file of the state as the save writes it, and the plaintext it holds.
  crypto::SecretBytes write_state_file() {
    auto plain = st_.plaintext();
    EXPECT_TRUE(plain.has_value());
    EXPECT_TRUE(seal_state_file(*st_.file, *plain));
    return *plain;
  }

  std::string stored_plaintext(store::Database& db) {
    auto back = read_state_plaintext(db.writer());
    EXPECT_TRUE(back.has_value()) << back.error().to_string();
    return back ? text_of(*back) : std::string();
  }

  zolt_testing::TempDir temp_{"zolt-statedb"};
  fs::path dir_ = temp_.path();
  crypto::Bytes vault_;
  State st_;
};

TEST_F(StateDatabaseTest, AStateFileMovesInWithTheSameBytes) {
  const crypto::SecretBytes plain = write_state_file();
  EXPECT_TRUE(state_stored(dir_));
  auto db = open_state_database(dir_, vault_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE(*db);
  EXPECT_FALSE(state_file_exists(dir_));
  EXPECT_TRUE(fs::exists(database_path(dir_)));
  EXPECT_TRUE(state_stored(dir_));
  EXPECT_EQ(stored_plaintext(**db), text_of(plain));

  // The rows the flows find messages by.
  {  // statements go before their connection does
    auto& w = (*db)->writer();
    auto st = w.prepare("SELECT count(*), count(expires), count(thread), count(reply_to) FROM messages");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->int64(0), 40);
    EXPECT_EQ(st->int64(1), 8);
    EXPECT_EQ(st->int64(2), 6);
    EXPECT_EQ(st->int64(3), 9);
    auto at = w.prepare("SELECT seq, ts, reply_to FROM messages WHERE conv = 'c1' AND id = 'm9'");
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(at->step().value_or(false));
    EXPECT_EQ(at->int64(0), 4);
    EXPECT_EQ(at->int64(1), 1'700'000'000'009);
    EXPECT_TRUE(at->null(2));
    auto mls = w.prepare("SELECT count(*) FROM mls");
    ASSERT_TRUE(mls.has_value());
    ASSERT_TRUE(mls->step().value_or(false));
    EXPECT_GT(mls->int64(0), 1);
  }

  // Opened again, it is the database that opens, read back the same.
  db->reset();
  auto again = open_state_database(dir_, vault_);
  ASSERT_TRUE(again.has_value() && *again);
  EXPECT_EQ(stored_plaintext(**again), text_of(plain));
  // And the state restores from it.
  auto back = read_state_plaintext((*again)->writer());
  ASSERT_TRUE(back.has_value());
  auto restored = restore_state(
      *back, StateFile::create(dir_, vault_),
      MlsRestoreWithKey([](std::string_view id, crypto::ByteView key,
                           crypto::ByteView blob) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
        auto r = CoreMls::restore(id, key, blob);
        if (!r) return std::unexpected(r.error());
        return std::shared_ptr<MlsAccess>(*r);
      }));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(restored->messages, st_.messages);
  EXPECT_EQ(restored->contacts, st_.contacts);
}

TEST_F(StateDatabaseTest, NothingStoredOpensNothing) {
  EXPECT_FALSE(state_stored(dir_));
  auto db = open_state_database(dir_, vault_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_FALSE(*db);
  EXPECT_FALSE(fs::exists(database_path(dir_)));
}

// A record in another form than the save's (white space, another order of the members) moves in
// as the save would write it.
TEST_F(StateDatabaseTest, ARecordInAnotherFormMovesInAsTheSaveWritesIt) {
  const crypto::SecretBytes plain = write_state_file();
  auto parts = split_state_plaintext(plain);
  ASSERT_TRUE(parts.has_value());
  std::string json(parts->json);
  const std::string canonical = json;
  // "v" moved to the end, a space after the brace.
  ASSERT_TRUE(json.starts_with("{\"v\":1,"));
  json = "{ " + json.substr(7, json.size() - 8) + ",\"v\":1}";
  crypto::SecretBytes other(4);
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) other[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  other.insert(other.end(), json.begin(), json.end());
  other.insert(other.end(), parts->mls_store.begin(), parts->mls_store.end());
  ASSERT_TRUE(seal_state_file(*st_.file, other));

  auto db = open_state_database(dir_, vault_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE(*db);
  EXPECT_EQ(stored_plaintext(**db), text_of(plain));
  EXPECT_FALSE(state_file_exists(dir_));
}

// An unreadable state file stays as it is, with its texts, and nothing is moved.
TEST_F(StateDatabaseTest, AStateFileThatDoesNotOpenStays) {
  write_state_file();
  const std::string before = file_bytes(st_.file->path());
  auto db = open_state_database(dir_, crypto::random_bytes(32));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "storage: state file does not decrypt with this device's key");
  EXPECT_EQ(file_bytes(st_.file->path()), before);
  EXPECT_FALSE(fs::exists(database_path(dir_)));
}

// A database that does not open under the key keeps its texts too, and is not replaced.
TEST_F(StateDatabaseTest, ADatabaseThatDoesNotOpenStays) {
  write_state_file();
  ASSERT_TRUE(open_state_database(dir_, vault_).value());
  const std::string before = file_bytes(database_path(dir_));
  auto db = open_state_database(dir_, crypto::random_bytes(32));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "storage: state file does not decrypt with this device's key");
  EXPECT_EQ(file_bytes(database_path(dir_)), before);
}

// Stopped after the move's commit but before the state file went: the database holds the newer
// state and wins; the file goes.
TEST_F(StateDatabaseTest, AStateFileLeftBesideTheDatabaseGoes) {
  write_state_file();
  const std::string old_file = file_bytes(st_.file->path());
  {
    auto db = open_state_database(dir_, vault_);
    ASSERT_TRUE(db.has_value() && *db);
    // A later change, in the database only.
    ASSERT_TRUE((*db)->writer().exec("UPDATE members SET json = '\"later\"' WHERE name = 'endpoints_api'"));
  }
  std::ofstream(st_.file->path(), std::ios::binary) << old_file;
  auto db = open_state_database(dir_, vault_);
  ASSERT_TRUE(db.has_value() && *db);
  EXPECT_FALSE(state_file_exists(dir_));
  EXPECT_NE(stored_plaintext(**db).find("\"endpoints_api\":\"later\""), std::string::npos);
}

// A database begun but never committed (killed in its first transaction) is made again from the
// state file.
TEST_F(StateDatabaseTest, ADatabaseNeverCommittedIsMadeAgain) {
  const crypto::SecretBytes plain = write_state_file();
  {
    auto db = store::Database::open(database_path(dir_), store::database_key(vault_));
    ASSERT_TRUE(db.has_value());
    auto tx = store::Transaction::begin((*db)->writer());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(create_state_tables((*db)->writer()));
  }
  auto db = open_state_database(dir_, vault_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE(*db);
  EXPECT_EQ(stored_plaintext(**db), text_of(plain));
}

TEST_F(StateDatabaseTest, AnotherLayoutIsRefused) {
  write_state_file();
  {
    auto db = open_state_database(dir_, vault_);
    ASSERT_TRUE(db.has_value() && *db);
    ASSERT_TRUE((*db)->writer().exec("UPDATE meta SET value = 9 WHERE name = 'schema'"));
  }
  auto db = open_state_database(dir_, vault_);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "storage: state database layout 9 not supported");
}

// The move killed at many points: each time the state file or the database holds the whole state
// (the one that opens gives the same bytes), and the next open finishes the move.
TEST_F(StateDatabaseTest, AMoveKilledAnywhereLeavesOneWholeCopy) {
  // Enough messages that the move writes many pages, so kills land all through it.
  for (int i = 0; i < 1500; ++i) {
    Message m;
    m.id = "bulk" + std::to_string(i);
    m.body = std::string(200, 'b');
    m.ts = static_cast<std::uint64_t>(i);
    st_.messages.append("c" + std::to_string(3 + i % 30), m);
  }
  const crypto::SecretBytes plain = write_state_file();
  const std::string want = text_of(plain);
  const std::string file_copy = file_bytes(st_.file->path());
  // The database's files are changed through a file system that tells of each write, truncation
  // and sync: the child kills itself (SIGKILL) right before the change numbered `kill_at`, so each
  // kill lands on a step of the move whatever the machine's load.
  zolt_testing::CountedFlushes::InPlace counted;
  struct Changes {
    std::atomic<long> seen{0};
    std::atomic<long> kill_at{-1};
  } changes;
  zolt_testing::CountedFlushes::get().on_change(
      [](void* arg) {
        auto* c = static_cast<Changes*>(arg);
        if (c->seen++ == c->kill_at) ::raise(SIGKILL);
      },
      &changes);
  struct Unhook {
    ~Unhook() { zolt_testing::CountedFlushes::get().on_change(nullptr, nullptr); }
  } unhook;
  // One whole move, counted, to spread the kills over its changes.
  {
    auto db = open_state_database(dir_, vault_);
    ASSERT_TRUE(db.has_value() && *db);
  }
  const long total = changes.seen;
  ASSERT_GT(total, 0);
  constexpr int kKills = 50;
  std::mt19937 rng(49);
  int from_file = 0, from_db = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_TRUE(store::remove_database(database_path(dir_)));
    std::ofstream(st_.file->path(), std::ios::binary | std::ios::trunc) << file_copy;
    // A sweep over every change of the move, with some jitter.
    changes.seen = 0;
    changes.kill_at = total * kill / kKills + static_cast<long>(rng() % (total / kKills + 1));
    if (changes.kill_at >= total) changes.kill_at = total - 1;
    const pid_t pid = zolt_testing::fork_when_quiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = open_state_database(dir_, vault_);
      _exit(db.has_value() ? 0 : 1);
    }
    changes.kill_at = -1;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "kill " << kill << ": the move ended first";

    // What a start finds: the whole database, else the whole state file.
    bool whole_db = false;
    if (fs::exists(database_path(dir_))) {
      auto db = store::Database::open(database_path(dir_), store::database_key(vault_));
      ASSERT_TRUE(db.has_value()) << "kill " << kill << ": " << db.error().to_string();
      auto held = holds_state((*db)->writer());
      ASSERT_TRUE(held.has_value());
      if (*held) {
        whole_db = true;
        EXPECT_EQ(stored_plaintext(**db), want) << "kill " << kill;
      }
    }
    if (!whole_db) {
      auto opened = open_state_file(*st_.file);
      ASSERT_TRUE(opened.has_value()) << "kill " << kill << ": " << opened.error().to_string();
      ASSERT_TRUE(opened->has_value()) << "kill " << kill << ": neither the file nor the database";
      EXPECT_EQ(text_of(**opened), want) << "kill " << kill;
    }
    (whole_db ? from_db : from_file)++;
    auto db = open_state_database(dir_, vault_);
    ASSERT_TRUE(db.has_value() && *db) << "kill " << kill;
    EXPECT_EQ(stored_plaintext(**db), want) << "kill " << kill;
    EXPECT_FALSE(state_file_exists(dir_));
    if (HasFailure()) return;
  }
  // Kills landed before and after the commit.
  EXPECT_GT(from_file, 0);
  EXPECT_GT(from_db, 0);
}

// ---- saves of what changed

class SavedRowsTest : public StateDatabaseTest {
 protected:
  void SetUp() override {
    StateDatabaseTest::SetUp();
    write_state_file();
    auto db = open_state_database(dir_, vault_);
    ASSERT_TRUE(db.has_value() && *db);
    db_ = *db;
    auto rows = SavedRows::read(db_->writer());
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    rows_ = std::move(*rows);
  }
  SavedRows::Written save(const std::vector<std::string>& conversations) {
    auto tx = store::Transaction::begin(db_->writer());
    EXPECT_TRUE(tx.has_value());
    auto written = rows_.write(db_->writer(), st_, conversations);
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_TRUE(tx->commit());
    rows_.committed();
    return written.value_or(SavedRows::Written{});
  }
  std::string want() {
    auto plain = st_.plaintext();
    EXPECT_TRUE(plain.has_value());
    return text_of(*plain);
  }
  std::shared_ptr<store::Database> db_;
  SavedRows rows_;
};

TEST_F(SavedRowsTest, OnlyWhatChangedIsWritten) {
  struct Step {
    const char* name;
    std::function<void(State&)> change;
    std::vector<std::string> conversations;
    std::size_t members, messages, mls;
  };
  const std::vector<Step> steps = {
      {"nothing", [](State&) {}, {}, 0, 0, 0},
      {"a conversation named without change", [](State&) {}, {"c1"}, 0, 0, 0},
      {"a text appended",
       [](State& st) {
         Message m;
         m.id = "new1";
         m.body = "appended";
         st.messages.append("c1", m);
       },
       {"c1"},
       0,
       1,
       0},
      {"a reaction on an older text",
       [](State& st) {
         st.messages.rewrite("c2", [](auto& list) { list[3].reactions["dave@home.test"] = {"🎉", 11}; });
       },
       {"c2"},
       0,
       1,
       0},
      {"a text deleted from the middle",
       [](State& st) { st.messages.rewrite("c2", [](auto& list) { list.erase(list.begin() + 18); }); },
       {"c2"},
       0,
       2,
       0},
      {"a contact added",
       [](State& st) {
         st.contacts["carol@home.test"] = {"carol@home.test", {}, false};
       },
       {},
       1,
       0,
       0},
      {"a conversation forgotten", [](State& st) { st.messages.remove_list("c1"); }, {"c1"}, 0, 21, 0},
      {"a group made in the engine",
       [](State& st) { ASSERT_TRUE(st.mls->create_conversation(std::nullopt).has_value()); },
       {},
       0,
       0,
       99},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(st_);
    const auto written = save(step.conversations);
    EXPECT_EQ(written.members, step.members);
    EXPECT_EQ(written.messages, step.messages);
    // The engine's entries: some, never all of them again.
    if (step.mls == 99)
      EXPECT_GT(written.mls, 0u);
    else
      EXPECT_EQ(written.mls, step.mls);
    EXPECT_EQ(stored_plaintext(*db_), want());
  }
}

// Random changes, each saved with the conversations it touched: the database always reads back
// as the whole state the save would have written.
TEST_F(SavedRowsTest, TheDatabaseAlwaysReadsBackAsTheState) {
  std::mt19937 rng(4949);
  int made = 0;
  for (int step = 0; step < 80; ++step) {
    std::vector<std::string> touched;
    const std::string conv = "c" + std::to_string(rng() % 5);
    auto list = st_.messages.list(conv);
    bool forgotten = false;
    touched.push_back(conv);
    switch (rng() % 6) {
      case 0:
      case 1: {
        Message m;
        m.id = "r" + std::to_string(made++);
        m.body = std::string(rng() % 300, 'r');
        m.ts = rng();
        if (rng() % 3 == 0) m.expires_ms = rng();
        list.push_back(m);
        break;
      }
      case 2:
        if (!list.empty()) list[rng() % list.size()].read = true;
        break;
      case 3:
        if (!list.empty()) list.erase(list.begin() + static_cast<long>(rng() % list.size()));
        break;
      case 4:
        forgotten = true;
        break;
      default:
        st_.kt.known.insert("k" + std::to_string(step));
        break;
    }
    if (forgotten)
      st_.messages.remove_list(conv);
    else
      st_.messages.set(conv, std::move(list));
    save(touched);
    // Compared whole, told apart by the step (the texts are long).
    ASSERT_TRUE(stored_plaintext(*db_) == want()) << "step " << step;
  }
}

// A save whose transaction did not commit is written again by the next one.
TEST_F(SavedRowsTest, AChangeNotCommittedIsWrittenByTheNextSave) {
  st_.contacts["carol@home.test"] = {"carol@home.test", {}, false};
  {
    auto tx = store::Transaction::begin(db_->writer());
    ASSERT_TRUE(tx.has_value());
    auto written = rows_.write(db_->writer(), st_, {});
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->members, 1u);
  }
  EXPECT_EQ(save({}).members, 1u);
  EXPECT_EQ(stored_plaintext(*db_), want());
}

}  // namespace
}  // namespace zolt_client
