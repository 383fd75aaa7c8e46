#include "zolt_client/store/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3mc/sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_testing/fork.hpp"
#include "zolt_testing/temp_dir.hpp"
#include "zolt_testing/vectors.hpp"

namespace zs = zolt_client::store;
using zolt_client::Error;

namespace {

crypto::SecretBytes key_of(std::uint8_t fill) {
  return zs::database_key(crypto::Bytes(32, fill));
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::int64_t one_int(zs::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().to_string());
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << (row ? "no row" : row.error().to_string());
  return row && *row ? st->int64(0) : -1;
}

std::string one_text(zs::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return "error: " + st.error().to_string();
  auto row = st->step();
  if (!row) return "error: " + row.error().to_string();
  return *row ? std::string(st->text(0)) : std::string();
}

// A database of a few pages: a table of texts, committed and checkpointed into the file.
void make_database(const std::filesystem::path& path, const crypto::SecretBytes& key) {
  auto db = zs::Database::open(path, key);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE((*db)->writer().exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  auto tx = zs::Transaction::begin((*db)->writer());
  ASSERT_TRUE(tx.has_value());
  for (int i = 0; i < 200; ++i) {
    auto st = (*db)->writer().prepare("INSERT INTO t(body) VALUES(?)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, "row " + std::to_string(i) + std::string(100, 'x')).run());
  }
  ASSERT_TRUE(tx->commit());
  ASSERT_TRUE((*db)->checkpoint(true));
}

// The key is pinned: a change would leave every device's database unreadable.
TEST(StoreKey, DerivedFromTheVaultKeyByHkdfWithItsLabel) {
  EXPECT_EQ(zolt_proto::labels::kStateDatabase, "ZOLT-STATE-DB-v1");
  crypto::Bytes vault(32);
  for (std::size_t i = 0; i < vault.size(); ++i) vault[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(zolt_testing::to_hex(zs::database_key(vault)),
            "49ee0b52f00dbd9e13cb70acf074f207bdc626eae21ca9f297cb8dc511f33ece");
  EXPECT_NE(zolt_testing::to_hex(zs::database_key(vault)), zolt_testing::to_hex(vault));
  EXPECT_NE(zolt_testing::to_hex(key_of(1)), zolt_testing::to_hex(key_of(2)));
}

TEST(Store, OpensWithTheWriteAheadLogAndFullSync) {
  zolt_testing::TempDir dir("zolt-store");
  auto db = zs::Database::open(dir / "s.db", key_of(1));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(one_text((*db)->writer(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_int((*db)->writer(), "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(one_text((*db)->writer(), "PRAGMA cipher"), "chacha20");
  auto r = (*db)->reader();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(one_text(**r, "PRAGMA journal_mode"), "wal");
  // A reader cannot write.
  EXPECT_FALSE((*r)->exec("CREATE TABLE x(a)"));
}

// Every way the file can be unreadable gives the state file's texts, but a later page that does
// not authenticate once the first did: that is damage, not another key.
TEST(Store, UnreadableFilesGiveTheStateFileTexts) {
  const std::string no_decrypt = "storage: " + std::string(zs::state_text::kNoDecrypt);
  const std::string not_vault = "storage: " + std::string(zs::state_text::kNotVault);
  const std::string damaged = "storage: " + std::string(zs::state_text::kDamaged);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    crypto::SecretBytes key;
    std::string want;
  };
  const auto flip = [](std::size_t at) {
    return [at](const std::filesystem::path& p) {
      std::string b = file_bytes(p);
      ASSERT_GT(b.size(), at);
      b[at] = static_cast<char>(b[at] ^ 0x01);
      put_file(p, b);
    };
  };
  const std::vector<Case> cases = {
      {"wrong key", [](const std::filesystem::path&) {}, key_of(2), no_decrypt},
      {"a bit of the first page", flip(200), key_of(1), no_decrypt},
      {"a bit of its tag", flip(4096 - 20), key_of(1), no_decrypt},
      {"a bit of a later page", flip(3 * 4096 + 300), key_of(1), damaged},
      {"a few bytes", [](const std::filesystem::path& p) { put_file(p, std::string(100, 'z')); }, key_of(1),
       not_vault},
      {"random pages", [](const std::filesystem::path& p) { put_file(p, std::string(8192, 'q')); }, key_of(1),
       no_decrypt},
      {"a database in the clear",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       key_of(1), not_vault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zolt_testing::TempDir dir("zolt-store");
    const auto path = dir / "s.db";
    make_database(path, key_of(1));
    c.spoil(path);
    const std::string before = file_bytes(path);
    // The writer and a reader alike; the read of every row meets a damaged later page.
    auto read_all = [&](zs::Connection::Access access) -> std::string {
      auto conn = zs::Connection::open(path, c.key, access);
      if (!conn) return conn.error().to_string();
      auto st = (*conn)->prepare("SELECT sum(length(body)) FROM t");
      if (!st) return st.error().to_string();
      auto row = st->step();
      if (!row) return row.error().to_string();
      return "read";
    };
    EXPECT_EQ(read_all(zs::Connection::Access::read), c.want);
    EXPECT_EQ(read_all(zs::Connection::Access::write), c.want);
    // The case is told by its mark as well as by its words.
    auto marked = [&] {
      auto conn = zs::Connection::open(path, c.key, zs::Connection::Access::read);
      if (!conn) return conn.error().mark();
      auto st = (*conn)->prepare("SELECT sum(length(body)) FROM t");
      if (!st) return st.error().mark();
      auto row = st->step();
      return row ? Error::Mark::None : row.error().mark();
    }();
    EXPECT_EQ(marked, c.want == damaged      ? Error::Mark::StateDamaged
                      : c.want == no_decrypt ? Error::Mark::StateOtherKey
                                             : Error::Mark::None);
    // Opening never repairs or replaces what it could not read.
    EXPECT_EQ(file_bytes(path), before);
  }
}

TEST(Store, FilesHoldNoTextInTheClear) {
  zolt_testing::TempDir dir("zolt-store");
  const std::string secret = "the-words-nobody-may-read-at-rest";
  {
    auto db = zs::Database::open(dir / "s.db", key_of(1));
    ASSERT_TRUE(db.has_value());
    auto& w = (*db)->writer();
    ASSERT_TRUE(w.exec("CREATE TABLE t(body TEXT); CREATE VIRTUAL TABLE f USING fts5(body)"));
    for (const char* table : {"INSERT INTO t VALUES(?)", "INSERT INTO f VALUES(?)"}) {
      auto st = w.prepare(table);
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(st->bind(1, secret).run());
    }
    const std::string wal = file_bytes(dir / "s.db-wal");
    EXPECT_NE(wal.size(), 0u);
    EXPECT_EQ(wal.find(secret), std::string::npos);
  }
  const std::string main = file_bytes(dir / "s.db");
  EXPECT_NE(main.size(), 0u);
  EXPECT_EQ(main.find(secret), std::string::npos);
}

TEST(Store, ATransactionWithoutCommitLeavesNothing) {
  zolt_testing::TempDir dir("zolt-store");
  auto db = zs::Database::open(dir / "s.db", key_of(1));
  ASSERT_TRUE(db.has_value());
  auto& w = (*db)->writer();
  ASSERT_TRUE(w.exec("CREATE TABLE t(a INTEGER)"));
  {
    auto tx = zs::Transaction::begin(w);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(w.exec("INSERT INTO t VALUES(1)"));
  }
  EXPECT_EQ(one_int(w, "SELECT count(*) FROM t"), 0);
  auto tx = zs::Transaction::begin(w);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(w.exec("INSERT INTO t VALUES(2)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(one_int(w, "SELECT sum(a) FROM t"), 2);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The database, its log and its shared memory are the owner's alone under the usual umask, and a
// database made before that is closed to others when it opens.
TEST(Store, FilesAreTheOwnersAloneWhateverTheUmask) {
  zolt_testing::TempDir dir("zolt-store");
  const auto path = dir / "s.db";
  const mode_t old = ::umask(022);
  {
    auto db = zs::Database::open(path, key_of(1));
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE((*db)->writer().exec("CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
    auto r = (*db)->reader();
    ASSERT_TRUE(r.has_value());
    for (const char* suffix : {"", "-wal", "-shm"})
      EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
    ASSERT_TRUE((*db)->writer().exec("INSERT INTO t VALUES(2)"));
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0644);
  }
  auto db = zs::Database::open(path, key_of(1));
  ::umask(old);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_TRUE((*db)->writer().exec("INSERT INTO t VALUES(3)"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
}

// A reader answers from the last commit while the writer is in the middle of a transaction, and
// does not wait for it to end.
TEST(Store, ReadersSeeTheLastCommitWhileTheWriterWrites) {
  zolt_testing::TempDir dir("zolt-store");
  auto db = zs::Database::open(dir / "s.db", key_of(1));
  ASSERT_TRUE(db.has_value());
  auto& w = (*db)->writer();
  ASSERT_TRUE(w.exec("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1)"));
  auto tx = zs::Transaction::begin(w);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(w.exec("UPDATE t SET a = 2"));
  {
    auto r = (*db)->reader();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(one_int(**r, "SELECT a FROM t"), 1);
  }
  ASSERT_TRUE(tx->commit());
  // The reader given back to the pool reads the new commit.
  auto r = (*db)->reader();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(one_int(**r, "SELECT a FROM t"), 2);
}

// A side connection (the checkpoint thread's, a read of the whole state) leaves the file's journal
// as the writer set it: on a file the writer is still making, the two would both switch it, and
// one of them fail at once with "database is locked".
TEST(Store, ASideConnectionLeavesTheJournalToTheWriter) {
  zolt_testing::TempDir dir("zolt-store");
  const auto path = dir / "s.db";
  std::ofstream(path).close();
  {
    auto side = zs::Connection::open(path, key_of(1), zs::Connection::Access::update);
    ASSERT_TRUE(side.has_value()) << side.error().to_string();
    EXPECT_EQ(one_text(**side, "PRAGMA journal_mode"), "delete");
  }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  auto db = zs::Database::open(path, key_of(1));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(one_text((*db)->writer(), "PRAGMA journal_mode"), "wal");
}

// Commits that grow the log wake the checkpoint thread; the log's content reaches the file and
// survives a reopen.
TEST(Store, CheckpointsRunOnTheirOwnThread) {
  zolt_testing::TempDir dir("zolt-store");
  const auto path = dir / "s.db";
  {
    auto db = zs::Database::open(path, key_of(1));
    ASSERT_TRUE(db.has_value());
    auto& w = (*db)->writer();
    ASSERT_TRUE(w.exec("CREATE TABLE t(body BLOB)"));
    const crypto::Bytes page(3000, 0x42);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int rows = 0;
    while ((*db)->checkpoints_run() == 0 && std::chrono::steady_clock::now() < deadline) {
      auto tx = zs::Transaction::begin(w);
      ASSERT_TRUE(tx.has_value());
      for (int i = 0; i < 50; ++i, ++rows) {
        auto st = w.prepare("INSERT INTO t VALUES(?)");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind_blob(1, page).run());
      }
      ASSERT_TRUE(tx->commit());
    }
    EXPECT_GT((*db)->checkpoints_run(), 0u);
    EXPECT_EQ(one_int(w, "SELECT count(*) FROM t"), rows);
  }
  // Closed, the log is in the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "s.db-wal"));
  auto again = zs::Database::open(path, key_of(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(one_int((*again)->writer(), "SELECT count(*) FROM t"), 0);
}

// The record of the last save: the highest number written, whichever slot a damaged write or
// damage left whole; none without a file or after a first write cut short; damaged when neither
// slot opens (under the database's key alone).
TEST(CommitRecord, KeepsTheHighestNumberThroughADamagedSlot) {
  zolt_testing::TempDir dir("zolt-store");
  const auto db = dir / "s.db";
  const auto file = zs::CommitRecord::path_of(db);
  const std::string damaged = "storage: " + std::string(zs::state_text::kRecordDamaged);
  auto read = [&](const crypto::SecretBytes& key) -> std::string {
    auto n = zs::CommitRecord(db, key).read();
    if (!n) return n.error().to_string();
    return *n ? std::to_string(**n) : "none";
  };
  EXPECT_EQ(read(key_of(1)), "none");
  {
    zs::CommitRecord r(db, key_of(1));
    for (std::uint64_t n : {1, 2, 3, 4, 5}) ASSERT_TRUE(r.write(n));
    ASSERT_TRUE(r.write(2)) << "lower: not written, no error";
  }
  EXPECT_EQ(read(key_of(1)), "5");
  EXPECT_EQ(read(key_of(2)), damaged);
  // A later process writes into the slot that does not hold the highest.
  ASSERT_TRUE(zs::CommitRecord(db, key_of(1)).write(6));
  const std::string both = file_bytes(file);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> spoil;
    std::string want;
  };
  const std::size_t slot = both.size() / 2;
  const std::vector<Case> cases = {
      {"a byte of the newer slot",
       [&](std::string b) {
         b[slot + 40] ^= 1;
         return b;
       },
       "5"},
      {"a byte of the older slot",
       [&](std::string b) {
         b[40] ^= 1;
         return b;
       },
       "6"},
      {"both slots",
       [&](std::string b) {
         b[40] ^= 1;
         b[slot + 40] ^= 1;
         return b;
       },
       damaged},
      {"the newer slot cut",
       [&](std::string b) {
         b.resize(slot + 10);
         return b;
       },
       "5"},
      {"a first write cut short",
       [&](std::string b) {
         b.resize(20);
         return b;
       },
       "none"},
      {"empty", [&](std::string) { return std::string(); }, "none"},
  };
  for (const auto& c : cases) {
    put_file(file, c.spoil(both));
    EXPECT_EQ(read(key_of(1)), c.want) << c.name;
  }
}

// ---- damage

// The pages of table `t` as the file holds them: every page past the first few, where make_database
// put its rows.
constexpr std::size_t kPage = 4096;

void spoil_page(const std::filesystem::path& p, std::size_t page) {
  std::string b = file_bytes(p);
  ASSERT_GT(b.size(), (page + 1) * kPage);
  for (std::size_t i = 100; i < 140; ++i) b[page * kPage + i] = static_cast<char>(b[page * kPage + i] ^ 0x5a);
  put_file(p, b);
}

std::string sum_of_t(zs::Connection& c) {
  auto st = c.prepare("SELECT sum(length(body)) FROM t");
  if (!st) return st.error().to_string();
  auto row = st->step();
  if (!row) return row.error().to_string();
  return "read";
}

// A first page that does not authenticate is another key's, unless the record of the last save
// opens under the key: then it is this device's key and the page is damaged. A file cut short is
// damaged too. Nothing is changed by being refused.
TEST(StoreDamage, AWrongKeyIsToldApartFromADamagedFirstPage) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::uint8_t key;
    bool record;
    Error::Mark want;
  };
  const auto cut = [](double part) {
    return [part](const std::filesystem::path& p) {
      std::string b = file_bytes(p);
      b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * part) / kPage * kPage);
      put_file(p, b);
    };
  };
  const std::vector<Case> cases = {
      {"another key", [](const std::filesystem::path&) {}, 2, true, Error::Mark::StateOtherKey},
      {"the header, without a record", [](const auto& p) { spoil_page(p, 0); }, 1, false,
       Error::Mark::StateOtherKey},
      {"the header", [](const auto& p) { spoil_page(p, 0); }, 1, true, Error::Mark::StateDamaged},
      {"cut to half", cut(0.5), 1, true, Error::Mark::StateDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zolt_testing::TempDir dir("zolt-store");
    const auto path = dir / "s.db";
    make_database(path, key_of(1));
    if (c.record) ASSERT_TRUE(zs::CommitRecord(path, key_of(1)).write(4));
    c.spoil(path);
    const std::string before = file_bytes(path);
    auto db = zs::Database::open(path, key_of(c.key));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().mark(), c.want);
    EXPECT_EQ(db.error().text(),
              c.want == Error::Mark::StateDamaged ? zs::state_text::kDamaged : zs::state_text::kNoDecrypt);
    EXPECT_EQ(file_bytes(path), before);
  }
}

// The first damaged page any connection reads stops every write: no transaction begins, no commit
// (one outside a transaction included) and no checkpoint runs, the close copies nothing into the
// file, and whoever listens is told once, whether they listened before or after.
TEST(StoreDamage, TheFirstDamagedPageReadStopsEveryWrite) {
  zolt_testing::TempDir dir("zolt-store");
  const auto path = dir / "s.db";
  make_database(path, key_of(1));
  auto db = zs::Database::open(path, key_of(1));
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // Closed whole and not changed since: nothing to check.
  EXPECT_EQ((*db)->pages_check(), zs::Database::PagesCheck::none);
  auto& w = (*db)->writer();
  ASSERT_TRUE(w.exec("CREATE TABLE u(a); INSERT INTO u VALUES(1)"));
  int told = 0;
  (*db)->on_damage([&](const Error& e) {
    ++told;
    EXPECT_EQ(e.mark(), Error::Mark::StateDamaged);
  });
  // Damaged under the open database, in pages no connection has read yet.
  spoil_page(path, 3);
  const std::string db_bytes = file_bytes(path);
  const std::string log_bytes = file_bytes(path.string() + "-wal");
  {
    auto r = (*db)->reader();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(sum_of_t(**r), "storage: " + std::string(zs::state_text::kDamaged));
  }
  EXPECT_EQ(told, 1);
  ASSERT_TRUE((*db)->damage());
  EXPECT_EQ((*db)->damage()->mark(), Error::Mark::StateDamaged);
  auto tx = zs::Transaction::begin(w);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().mark(), Error::Mark::StateDamaged);
  auto alone = w.exec("INSERT INTO u VALUES(2)");
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().mark(), Error::Mark::StateDamaged);
  EXPECT_FALSE((*db)->checkpoint(true));
  EXPECT_EQ(one_int(w, "SELECT count(*) FROM u"), 1);
  int late = 0;
  (*db)->on_damage([&](const Error&) { ++late; });
  EXPECT_EQ(late, 1);
  db->reset();
  EXPECT_EQ(told, 1);
  // Kept as it was found, with no mark of a clean close.
  EXPECT_EQ(file_bytes(path), db_bytes);
  EXPECT_EQ(file_bytes(path.string() + "-wal"), log_bytes);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-closed"));
}

// After an unclean end, or when the file is not as its last close left it, every page is read once
// after open, on a thread of its own: a damaged page in a table nobody reads is found and stops the
// writes. A clean close with nothing changed since needs no check.
TEST(StoreDamage, EveryPageIsCheckedAfterAnUncleanEndOrAChangedFile) {
  zolt_testing::TempDir dir("zolt-store");
  const auto path = dir / "s.db";
  make_database(path, key_of(1));
  const auto mark = path.string() + "-closed";
  ASSERT_TRUE(std::filesystem::exists(mark));
  auto checked = [&](bool spoil, bool unclean) {
    if (unclean) std::filesystem::remove(mark);
    if (spoil) spoil_page(path, 4);
    auto db = zs::Database::open(path, key_of(1));
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) return zs::Database::PagesCheck::none;
    EXPECT_TRUE((*db)->wait_pages_checked(std::chrono::seconds(60)));
    const auto got = (*db)->pages_check();
    if (got == zs::Database::PagesCheck::damaged) {
      EXPECT_EQ((*db)->damage()->text(), zs::state_text::kDamaged);
      EXPECT_FALSE(zs::Transaction::begin((*db)->writer()));
    }
    return got;
  };
  EXPECT_EQ(checked(false, false), zs::Database::PagesCheck::none);
  EXPECT_EQ(checked(false, true), zs::Database::PagesCheck::whole);
  EXPECT_EQ(checked(false, false), zs::Database::PagesCheck::none);
  // The file changed since its clean close.
  EXPECT_EQ(checked(true, false), zs::Database::PagesCheck::damaged);
  // And found again at the next start: a damaged database's close leaves no mark of its own.
  EXPECT_EQ(checked(false, false), zs::Database::PagesCheck::damaged);
}

// A log removed or replaced while the database is open would take the commits in it away at the
// next start: the next flush finds it and nothing more is written.
TEST(StoreDamage, ALogRemovedWhileOpenStopsTheWrites) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    zolt_testing::TempDir dir("zolt-store");
    const auto path = dir / "s.db";
    auto db = zs::Database::open(path, key_of(1));
    ASSERT_TRUE(db.has_value());
    auto& w = (*db)->writer();
    ASSERT_TRUE(w.exec("CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
    ASSERT_TRUE((*db)->flush_log());
    const auto wal = path.string() + "-wal";
    const std::string log = file_bytes(wal);
    std::filesystem::remove(wal);
    if (replaced) put_file(wal, log);
    ASSERT_TRUE(w.exec("INSERT INTO t VALUES(2)"));
    auto flushed = (*db)->flush_log();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().mark(), Error::Mark::StateLogMissing);
    EXPECT_EQ(flushed.error().text(), zs::state_text::kLogMissing);
    EXPECT_FALSE(zs::Transaction::begin(w));
  }
}

// ---- the writer killed at random points

// The child: commits transaction after transaction, each setting the counter to n and adding the
// rows of n (some of them many pages, so kills land inside a write), reporting n on the pipe once
// its commit returned; a low checkpoint threshold is not needed, the sizes wake the checkpoints.
[[noreturn]] void crash_child(const std::filesystem::path& path, int report_fd, std::uint32_t seed) {
  auto db = zs::Database::open(path, key_of(7));
  if (!db) _exit(10);
  auto& w = (*db)->writer();
  if (!w.exec("CREATE TABLE IF NOT EXISTS counter(id INTEGER PRIMARY KEY CHECK(id = 1), n INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS rows(n INTEGER NOT NULL, body BLOB NOT NULL);"
              "CREATE INDEX IF NOT EXISTS rows_n ON rows(n);"
              "INSERT OR IGNORE INTO counter VALUES(1, 0)"))
    _exit(11);
  std::int64_t n = 0;
  {
    auto st = w.prepare("SELECT n FROM counter");
    if (!st || !st->step().value_or(false)) _exit(12);
    n = st->int64(0);
  }
  std::mt19937 rng(seed);
  for (;;) {
    ++n;
    auto tx = zs::Transaction::begin(w);
    if (!tx) _exit(13);
    const int pieces = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < pieces; ++i) {
      const crypto::Bytes body(rng() % 3 == 0 ? 40000 : 200, static_cast<std::uint8_t>(n));
      auto st = w.prepare("INSERT INTO rows VALUES(?, ?)");
      if (!st || !st->bind(1, n).bind_blob(2, body).run()) _exit(14);
    }
    // Old rows go, so pages are freed and reused.
    if (auto st = w.prepare("DELETE FROM rows WHERE n < ?"); !st || !st->bind(1, n - 30).run()) _exit(15);
    if (auto st = w.prepare("UPDATE counter SET n = ?"); !st || !st->bind(1, n).run()) _exit(16);
    if (!tx->commit()) _exit(17);
    if (::write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(18);
  }
}

TEST(StoreCrash, AKilledWriterLeavesTheLastCommit) {
  zolt_testing::TempDir dir("zolt-store-crash");
  const auto path = dir / "s.db";
  std::mt19937 rng(20261219);
  std::int64_t last_reported = 0;
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = zolt_testing::fork_when_quiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      crash_child(path, fds[1], static_cast<std::uint32_t>(kill));
    }
    ::close(fds[1]);
    // Killed after a random number of reported commits (none at times: then it dies opening or
    // in its first transaction), and a random moment after that report.
    const int commits = static_cast<int>(rng() % 6);
    std::int64_t got = 0;
    for (int i = 0; i < commits; ++i) {
      if (::read(fds[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) break;
      last_reported = got;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    // Commits reported after the last read are committed too.
    while (::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) last_reported = got;
    ::close(fds[0]);

    // The log a kill leaves is whole to the check before an open.
    EXPECT_TRUE(zs::check_log(path).has_value()) << "kill " << kill;
    auto c = zs::Connection::open(path, key_of(7), zs::Connection::Access::write);
    ASSERT_TRUE(c.has_value()) << "kill " << kill << ": " << c.error().to_string();
    if (last_reported == 0 && one_text(**c, "SELECT count(*) FROM sqlite_schema") == "0") continue;
    EXPECT_EQ(one_text(**c, "PRAGMA integrity_check"), "ok") << "kill " << kill;
    const std::int64_t n = one_int(**c, "SELECT n FROM counter");
    // The last commit that returned, or the one whose commit was on its way when it was killed.
    EXPECT_GE(n, last_reported) << "kill " << kill;
    EXPECT_LE(n, last_reported + 1) << "kill " << kill;
    // All of that transaction, nothing of a later one.
    EXPECT_EQ(one_int(**c, "SELECT max(n) FROM rows"), n) << "kill " << kill;
    EXPECT_EQ(one_int(**c, "SELECT count(*) FROM rows WHERE n > " + std::to_string(n)), 0);
    last_reported = n;
    if (HasFailure()) return;
  }
  EXPECT_GT(last_reported, kKills / 2);
}

}  // namespace
