// The library as this build compiles it: the pinned versions, the one cipher, FTS5, pages that
// hold none of the rows' text in the clear, and libsodium's primitives sealing the pages as the
// library's own would.
#include <gtest/gtest.h>
#include <sqlite3mc/pages.h>
#include <sqlite3mc/sqlite3.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "zolt_testing/temp_dir.hpp"

namespace {

struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

std::string one_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Sqlite3mc, PinnedVersions) {
  EXPECT_STREQ(sqlite3_libversion(), "3.53.4");
  EXPECT_STREQ(SQLITE3MC_VERSION_STRING, "SQLite3 Multiple Ciphers 2.4.0");
}

TEST(Sqlite3mc, ChaCha20IsTheOnlyCipher) {
  EXPECT_EQ(sqlite3mc_cipher_count(), 1);
  EXPECT_STREQ(sqlite3mc_cipher_name(1), "chacha20");
  Db d;
  ASSERT_EQ(sqlite3_open(":memory:", &d.db), SQLITE_OK);
  EXPECT_EQ(one_text(d.db, "PRAGMA cipher"), "chacha20");
}

TEST(Sqlite3mc, Fts5MatchesAccentedWords) {
  Db d;
  ASSERT_EQ(sqlite3_open(":memory:", &d.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(d.db,
                         "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61 remove_diacritics 0');"
                         "INSERT INTO t VALUES('meet in zürich'),('meet in zurich');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(d.db);
  EXPECT_EQ(one_text(d.db, "SELECT body FROM t WHERE t MATCH '\"zürich\"'"), "meet in zürich");
  EXPECT_EQ(one_text(d.db, "SELECT count(*) FROM t WHERE t MATCH 'meet'"), "2");
}

// The database file and its write-ahead log never hold a row's text or the file header in the
// clear, and the same file opens only with its key.
TEST(Sqlite3mc, KeyedFilesHoldNoPlaintext) {
  zolt_testing::TempDir dir("zolt-sqlite3mc");
  const auto path = dir / "t.db";
  const std::string key = "raw:" + std::string(32, '\x5a');
  const std::string secret = "a-very-recognisable-secret-text";
  {
    Db d;
    ASSERT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
    ASSERT_EQ(sqlite3_key(d.db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(d.db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE t(x TEXT); CREATE VIRTUAL TABLE f USING fts5(x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(d.db);
    const std::string ins = "INSERT INTO t VALUES('" + secret + "'); INSERT INTO f VALUES('" + secret + "');";
    ASSERT_EQ(sqlite3_exec(d.db, ins.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string wal = file_bytes(dir / "t.db-wal");
    EXPECT_GT(wal.size(), 4096u);
    EXPECT_EQ(wal.find(secret), std::string::npos);
    ASSERT_EQ(sqlite3_exec(d.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::string main = file_bytes(path);
  EXPECT_GT(main.size(), 4096u);
  EXPECT_EQ(main.find(secret), std::string::npos);
  EXPECT_EQ(main.find("SQLite format 3"), std::string::npos);
  {
    Db d;
    ASSERT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
    const std::string other = "raw:" + std::string(32, '\x5b');
    ASSERT_EQ(sqlite3_key(d.db, other.data(), static_cast<int>(other.size())), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(d.db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_NOTADB);
  }
  Db d;
  ASSERT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(d.db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  EXPECT_EQ(one_text(d.db, "SELECT x FROM t"), secret);
}

// libsodium's stream and tag are the library's own, at the block counter's wrap too (the counter
// starts from a page's random nonce).
TEST(Sqlite3mcPages, StreamIsTheLibrarysOwn) {
  const std::pair<std::uint32_t, std::size_t> cases[] = {
      {0, 0},
      {0, 64},
      {1, 4064},
      {7, 65},
      {0xFFFFFFFFu, 64},
      {0xFFFFFFFFu, 65},
      {0xFFFFFFFFu, 4064},
      {0xFFFFFFC1u, 4096},
      {0xFFFFFFC0u, 4096},
      {0xFFFFFFF0u, 4000},
  };
  for (const auto& [counter, n] : cases)
    EXPECT_TRUE(zolt_sqlite3mc_stream_agrees(counter, n)) << counter << " " << n;
}

TEST(Sqlite3mcPages, TagIsTheLibrarysOwn) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4080u, 4112u}) EXPECT_TRUE(zolt_sqlite3mc_tag_agrees(n)) << n;
}

class Codec {
 public:
  explicit Codec(bool fast) { zolt_sqlite3mc_fast_pages(fast ? 1 : 0); }
  ~Codec() { zolt_sqlite3mc_fast_pages(1); }
};

const std::string kKey = "raw:" + std::string(32, '\x33');

// Rows `from` to `to` added in one commit, left in the log (no checkpoint at the close).
void add_rows(const std::filesystem::path& path, int from, int to) {
  Db d;
  ASSERT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(d.db, kKey.data(), static_cast<int>(kKey.size())), SQLITE_OK);
  ASSERT_EQ(sqlite3_db_config(d.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(d.db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE IF NOT EXISTS t(n INTEGER PRIMARY KEY, x TEXT);"
                         "CREATE INDEX IF NOT EXISTS t_x ON t(x);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(d.db);
  const std::string sql = "WITH RECURSIVE k(n) AS (SELECT " + std::to_string(from) +
                          " UNION ALL SELECT n + 1 FROM k WHERE n < " + std::to_string(to) +
                          ") INSERT INTO t SELECT n, printf('row %d ', n) || hex(zeroblob(90)) FROM k";
  ASSERT_EQ(sqlite3_exec(d.db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(d.db);
}

void checkpoint(const std::filesystem::path& path) {
  Db d;
  ASSERT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(d.db, kKey.data(), static_cast<int>(kKey.size())), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(d.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(d.db);
}

// "count total-length" of the rows, and the first row from "row AT " on, read through the index.
std::string rows_of(const std::filesystem::path& path, int at) {
  Db d;
  EXPECT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
  EXPECT_EQ(sqlite3_key(d.db, kKey.data(), static_cast<int>(kKey.size())), SQLITE_OK);
  const std::string sql =
      "SELECT count(*) || ' ' || sum(length(x)) || ' ' || (SELECT x FROM t INDEXED BY t_x WHERE x >= "
      "'row " +
      std::to_string(at) + " ' ORDER BY x LIMIT 1) FROM t";
  return one_text(d.db, sql.c_str());
}

// What rows_of answers for rows 1 to `count`.
std::string rows_expected(int count, int at) {
  long total = 0;
  for (int n = 1; n <= count; ++n) total += static_cast<long>(std::to_string(n).size()) + 5 + 180;
  return std::to_string(count) + " " + std::to_string(total) + " row " + std::to_string(at) + " " +
         std::string(180, '0');
}

// Pages sealed by either code open with the other, from the log and from the database file, and
// a changed byte of a page still fails its tag.
TEST(Sqlite3mcPages, EitherCodeOpensTheOthersPages) {
  zolt_testing::TempDir dir("zolt-sqlite3mc-pages");
  const auto path = dir / "t.db";
  {
    Codec library(false);
    add_rows(path, 1, 300);
    checkpoint(path);
    add_rows(path, 301, 600);  // in the log
  }
  {
    Codec fast(true);
    EXPECT_EQ(rows_of(path, 250), rows_expected(600, 250));
    add_rows(path, 601, 900);
    checkpoint(path);
    add_rows(path, 901, 1200);
  }
  {
    Codec library(false);
    EXPECT_EQ(rows_of(path, 1100), rows_expected(1200, 1100));
    checkpoint(path);
  }
  {
    Codec fast(true);
    EXPECT_EQ(rows_of(path, 42), rows_expected(1200, 42));
  }
  // One byte of the second page changed: its tag no longer holds.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4096 + 100);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    f.seekp(4096 + 100);
    f.write(&c, 1);
  }
  Db d;
  ASSERT_EQ(sqlite3_open(path.c_str(), &d.db), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(d.db, kKey.data(), static_cast<int>(kKey.size())), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(d.db, "SELECT total(length(x)) FROM t", -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_CORRUPT);
  sqlite3_finalize(st);
}

}  // namespace
