#pragma once
// The encrypted database a device keeps its state in (SQLite with every page of the file and of
// its write-ahead log sealed by ChaCha20-Poly1305 under a key derived from the device vault key).
// One writer connection, used by whoever holds the client-state lock; readers of their own that
// never wait for it (write-ahead log); checkpoints on a thread of their own, so a commit never
// waits for one. Every commit is on disk before it returns (synchronous=FULL).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zolt_client::store {

// The Storage texts of an unreadable store, the same as those of the older state file.
namespace state_text {
inline constexpr std::string_view kNotVault = "state file is not a ZOLT vault";
inline constexpr std::string_view kNoDecrypt = "state file does not decrypt with this device's key";
inline constexpr std::string_view kEncrypt = "encrypt";
inline constexpr std::string_view kCorrupt = "corrupt state";
inline constexpr std::string_view kRemoved = "the state file was removed";
// A database that lost saves it had made: told, never opened as the older state it now holds.
inline constexpr std::string_view kLogCut =
    "the state database is damaged: its log breaks off before later saves";
inline constexpr std::string_view kOlder = "the state database is older than its last save";
inline constexpr std::string_view kRecordDamaged = "the record of the state database's last save is damaged";
// A page of the database or of its log that does not read, once the first page did (the key is
// this device's), or the database cut short.
inline constexpr std::string_view kDamaged = "The history database on this device is damaged.";
inline constexpr std::string_view kLogMissing =
    "the state database's log is missing: the saves it held are gone";
}  // namespace state_text

// A stored state refused, the case told by the error's mark (Storage with `text`): damaged, older
// than its last save, a missing log, another device's key.
Error refusal(Error::Mark mark, std::string_view text);

inline constexpr std::size_t kKeyBytes = 32;

// A function of one text that the SQL of every connection opened after this call may use (the
// tables' triggers call it): its answer, or none (SQL NULL) for a NULL argument or when `f`
// answers none. It is deterministic and has no side effects; what it answers is wiped once
// SQLite has copied it.
using TextFunction = std::optional<std::string> (*)(std::string_view);
void add_text_function(std::string name, TextFunction f);

// The database key of a 32-byte device vault key: HKDF-SHA256 without salt, the label
// `zolt_proto::labels::kStateDatabase` as info, 32 bytes.
crypto::SecretBytes database_key(crypto::ByteView vault_key);

class Connection;

// The write-ahead log of the database at `path` checked before it is opened: past the first frame
// that does not check, whole frames of the same log that end two commits or more mean the log
// broke off in its middle (Storage "the state database is damaged: its log breaks off before
// later saves"); a kill, or a crash between flushes, tears at most the last commit, which the
// library leaves out as it should. No log, or an empty one, is whole.
[[nodiscard]] std::expected<void, Error> check_log(const std::filesystem::path& path);

// The number of the last save of a database, kept beside it ("<database>-commit") where damage to
// the database or its log cannot take it back: two slots of a few bytes, each sealed
// (XChaCha20-Poly1305) under a key derived from the database key, written in turn, so a write cut
// short leaves the other one whole.
class CommitRecord {
 public:
  CommitRecord(const std::filesystem::path& database, crypto::ByteView database_key);
  static std::filesystem::path path_of(const std::filesystem::path& database);
  // The highest number a slot holds; none without a record. Storage "the record of the state
  // database's last save is damaged" when the file is there but no slot opens.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> read() const;
  // `n` on disk before it returns; never lower than the number written before. Safe from any
  // thread.
  [[nodiscard]] std::expected<void, Error> write(std::uint64_t n);

 private:
  // The highest number of the slots and, in `at`, the slot that holds it.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> read_slots(unsigned& at) const;
  std::filesystem::path path_;
  crypto::SecretBytes key_;
  struct Written;
  std::shared_ptr<Written> written_;
};

// One prepared statement of a connection, kept by it for the next use of the same text. It is
// reset and its values cleared when this handle goes. A text whose kept statement is held by
// another handle (a read inside another read of the same text) gets a statement of its own,
// finalized when this handle goes. Column and parameter numbers start at 1 for parameters (SQLite's rule)
// and at 0 for columns.
class Statement {
 public:
  Statement(Statement&& o) noexcept : c_(o.c_), st_(o.st_), held_(o.held_) {
    o.st_ = nullptr;
    o.held_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, std::string_view text);
  Statement& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  // The text must stay until the statement has run (a temporary in the same expression does).
  Statement& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Statement& bind(int i, const std::optional<std::int64_t>& v);
  Statement& bind(int i, const std::optional<std::string>& v);
  Statement& bind_blob(int i, crypto::ByteView v);
  Statement& bind_null(int i);

  // The next row: true while there is one. After the last row (or a failure) the statement is
  // ready to run again; values bound to one that stopped before its end start it over.
  [[nodiscard]] std::expected<bool, Error> step();
  // Runs to the end, rows left unread.
  [[nodiscard]] std::expected<void, Error> run();

  bool null(int col) const;
  std::int64_t int64(int col) const;
  // Valid until the next step or the end of this handle.
  std::string_view text(int col) const;
  crypto::ByteView blob(int col) const;

 private:
  friend class Connection;
  // `held` is the kept statement's mark, cleared when this handle goes; none for one of its own.
  Statement(Connection* c, sqlite3_stmt* st, bool* held) : c_(c), st_(st), held_(held) {}
  void fresh();
  Connection* c_;
  sqlite3_stmt* st_;
  bool* held_;
};

class Checkpoints;
// What the connections of one database know of its damage (store.cpp).
class Health;

// One connection to the database, used by one thread at a time.
class Connection {
 public:
  // `write` creates the file when it is missing, `update` writes an existing one (checkpoints),
  // `read` opens an existing file read-only.
  enum class Access { write, update, read };
  // A first page that does not authenticate (a wrong key, or that page damaged) is Storage "state
  // file does not decrypt with this device's key" (marked another device's key); a later page that
  // does not, once the first did, "The history database on this device is damaged." (marked
  // damaged), which `health` then knows; a file that cannot be an encrypted database (a few bytes,
  // a database in the clear) "state file is not a ZOLT vault"; anything else Storage with
  // SQLite's text.
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, Error> open(
      const std::filesystem::path& path, crypto::ByteView key, Access access,
      std::shared_ptr<Health> health = nullptr);
  // A database in memory of its own, without a key (a state that is never saved keeps its rows
  // there).
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, Error> open_memory();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Access access() const { return access_; }
  // Statements without results or parameters, one after the other.
  [[nodiscard]] std::expected<void, Error> exec(std::string_view sql);
  std::expected<Statement, Error> prepare(std::string_view sql);
  std::int64_t changes() const;
  // The rows changed by every statement since the connection opened, those of virtual tables'
  // own work (a full-text index's merging) included.
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // The error of a failed call of this connection.
  Error failure(int rc) const;
  sqlite3* handle() const { return db_; }
  // The damage its database's connections found, if any: nothing is committed after it.
  std::optional<Error> damage() const;

 private:
  friend class Checkpoints;
  Connection(sqlite3* db, Access access, std::shared_ptr<Health> health);
  sqlite3* db_;
  Access access_;
  std::shared_ptr<Health> health_;
  bool read_ = false;  // its first page authenticated
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// BEGIN IMMEDIATE on the writer: the changes of one round, committed together or not at all.
// Rolled back when it ends without a commit.
class Transaction {
 public:
  // When the commit reaches the disk: before `commit` returns, or with the next
  // `Database::log_flush` (the commit is then in the log, seen by the readers and kept when the
  // process ends, but not yet safe from the machine's; a commit that starts an emptied log over
  // waits for no disk either, its header flushed with its pages).
  enum class Flush { at_commit, later };
  [[nodiscard]] static std::expected<Transaction, Error> begin(Connection& c, Flush flush = Flush::at_commit);
  Transaction(Transaction&& o) noexcept : c_(o.c_), later_(o.later_) { o.c_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  // Durable once it returns (`Flush::at_commit`). A failed commit is rolled back. Neither begins
  // nor commits once the database's damage is found (that damage's error).
  [[nodiscard]] std::expected<void, Error> commit();

 private:
  Transaction(Connection* c, bool later) : c_(c), later_(later) {}
  // The connection's commits flushed at commit again.
  void flush_at_commit();
  Connection* c_;
  bool later_;
};

// A database of the data folder with its one writer, its readers and its checkpoints.
//
// Damage stops it: the first damaged page any of its connections reads (or its check finds), or
// its log gone from under it, is kept as its damage; from then on nothing is committed, no
// checkpoint runs (its close included), and whoever listens is told once. After an unclean end,
// or when its files are not as its last close left them, every page is read once after it opens,
// on a thread of its own (`pages_check`).
class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens (creating it when missing) the database at `path` with the database key; its log is
  // checked first (check_log). A first page that does not authenticate is the other key's
  // refusal, or damage when the record of the last save opens under this key.
  [[nodiscard]] static std::expected<std::shared_ptr<Database>, Error> open(const std::filesystem::path& path,
                                                                            crypto::ByteView key);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The writer; the caller holds the client-state lock.
  Connection& writer() { return *writer_; }
  // A reader connection for the time of the lease, from a pool (it keeps the database open): a
  // read sees the last commit made before it began, and never waits for the writer.
  class Reader {
   public:
    Reader(Reader&&) noexcept = default;
    ~Reader();
    Connection& operator*() const { return *c_; }
    Connection* operator->() const { return c_.get(); }

   private:
    friend class Database;
    Reader(std::shared_ptr<Database> db, std::unique_ptr<Connection> c)
        : db_(std::move(db)), c_(std::move(c)) {}
    std::shared_ptr<Database> db_;
    std::unique_ptr<Connection> c_;
  };
  [[nodiscard]] std::expected<Reader, Error> reader();

  // Runs a checkpoint now on the calling thread (tests and the end of a migration); `truncate`
  // also empties the log.
  [[nodiscard]] std::expected<void, Error> checkpoint(bool truncate);
  // How many checkpoints the checkpoint thread has run, for tests.
  std::uint64_t checkpoints_run() const;

  // The log flushed to the disk: every commit made before the call is durable once it returns.
  // It takes neither the writer nor a lock a commit waits for, so it runs beside the next commit.
  [[nodiscard]] std::expected<void, Error> flush_log();
  // The same flush, holding only what it needs (a connection that reads): the database may close
  // while it runs.
  std::function<std::expected<void, Error>()> log_flush();

  // Log frames past which a commit wakes the checkpoint thread (pages of 4096 bytes).
  static constexpr std::uint64_t kCheckpointFrames = 1000;
  // No commit for this long, with at least `kIdleFrames` frames in the log: the checkpoint thread
  // copies the whole log into the database and empties it (when no reader still reads from it).
  // A shorter log stays until more commits join it: emptied after every few commits, the pages
  // they changed would be written twice.
  static constexpr std::chrono::milliseconds kIdleCheckpoint{300};
  static constexpr std::uint64_t kIdleFrames = 250;
  // How many times the log was emptied, for tests.
  std::uint64_t logs_emptied() const;
  // When it closes, its files are left exactly as they are (no checkpoint): a database refused
  // for what it lost keeps what was found.
  void leave_files_untouched();

  // Why a database that holds fewer saves than its record says lost them, as its files were found
  // at open: the database empty or its log's header or last frames damaged (damaged), no log
  // after an unclean end (a missing log), else an older copy (older than its last save).
  Error lost_saves() const;

  // The damage found, if any (marked damaged, or a missing log).
  std::optional<Error> damage() const;
  // `f` is called once with the damage, on the thread that found it (at once when it was found
  // before); it must not wait for anything that thread may hold.
  void on_damage(std::function<void(const Error&)> f);

  // The check of every page after open: not needed (or the database closed before it ended),
  // under way, every page read whole, or damage found.
  enum class PagesCheck { none, running, whole, damaged };
  PagesCheck pages_check() const;
  // Waits until the check is no longer under way; false when `limit` passed first.
  bool wait_pages_checked(std::chrono::milliseconds limit) const;

  // Whether the idle checkpoint may empty the log, for the benchmark that weighs it and the tests
  // that keep saves in the log (on by default, for every database of the process).
  static void set_idle_emptying(bool on);

 private:
  Database(std::filesystem::path path, crypto::SecretBytes key, std::unique_ptr<Connection> writer,
           std::shared_ptr<Health> health);
  struct Found;
  void check_pages();
  std::filesystem::path path_;
  crypto::SecretBytes key_;
  std::unique_ptr<Connection> writer_;
  std::unique_ptr<Checkpoints> checkpoints_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
  struct Flusher;
  std::shared_ptr<Flusher> flusher_;
  std::shared_ptr<Health> health_;
  std::unique_ptr<Found> found_;
  struct Check;
  std::unique_ptr<Check> check_;
  bool untouched_ = false;
};

// The database file and its companions ("-wal", "-shm", the record of its last save, the mark
// its last close left) removed; missing ones count as removed.
[[nodiscard]] std::expected<void, Error> remove_database(const std::filesystem::path& path);

}  // namespace zolt_client::store
