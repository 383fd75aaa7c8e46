// The library as this build compiles it: the pinned versions, the one cipher, FTS5, and pages that
// hold none of the rows' text in the clear.
#include <gtest/gtest.h>
#include <sqlite3mc/sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
