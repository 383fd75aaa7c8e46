#include "zolt_client/store/store.hpp"

#include <fcntl.h>
#include <sqlite3mc/sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::store {
namespace {

// A reader or the checkpoint thread waits this long for a lock held for a moment (the log being
// reset or recovered), never for a transaction.
constexpr int kBusyMs = 5000;
// The log is cut back to this size when it starts over.
constexpr const char* kJournalLimit = "PRAGMA journal_size_limit=67108864";

// A page that does not authenticate under the key: the first reads as "not a database", a later
// one as a damaged page.
bool page_unreadable(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

Error sqlite_error(sqlite3* db, int rc) {
  if (db && sqlite3_errcode(db) == rc) return Error::storage(sqlite3_errmsg(db));
  return Error::storage(sqlite3_errstr(rc));
}

Error other_key() {
  return refusal(Error::Mark::StateOtherKey, state_text::kNoDecrypt);
}

// A file that cannot hold an encrypted database: shorter than the smallest page, or a database
// in the clear (its header is sealed in every database of ours).
bool not_a_vault(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  if (st.st_size < 512) return true;
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::memcmp(head, "SQLite format 3", 16) == 0;
}

struct TextFunctions {
  std::mutex m;
  std::vector<std::pair<std::string, TextFunction>> list;
};
TextFunctions& text_functions() {
  static TextFunctions fns;
  return fns;
}

void call_text_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto f = reinterpret_cast<TextFunction>(sqlite3_user_data(ctx));
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view arg(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  std::optional<std::string> out = f(arg);
  if (!out) return sqlite3_result_null(ctx);
  sqlite3_result_text64(ctx, out->data(), out->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  crypto::wipe(out->data(), out->size());
}

// The text functions on a connection just opened.
int define_text_functions(sqlite3* db) {
  TextFunctions& fns = text_functions();
  std::lock_guard l(fns.m);
  for (const auto& [name, f] : fns.list) {
    const int rc =
        sqlite3_create_function_v2(db, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   reinterpret_cast<void*>(f), call_text_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace

Error refusal(Error::Mark mark, std::string_view text) {
  return Error::marked(Error::storage(std::string(text)), mark);
}

// What the connections of one database know of its damage: the first found is kept, and told
// once to those who listen.
class Health {
 public:
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  std::optional<Error> damage() const {
    std::lock_guard l(m_);
    return damage_;
  }
  // Keeps `e` unless damage was found before; those who listen are told on this thread.
  void found(Error e) {
    std::vector<std::function<void(const Error&)>> told;
    {
      std::lock_guard l(m_);
      if (damage_) return;
      damage_ = std::move(e);
      damaged_.store(true, std::memory_order_release);
      told.swap(listeners_);
    }
    for (auto& f : told) f(*damage_);
  }
  void listen(std::function<void(const Error&)> f) {
    std::unique_lock l(m_);
    if (!damage_) return listeners_.push_back(std::move(f));
    const Error e = *damage_;
    l.unlock();
    f(e);
  }
  // The writer's commit hook: a commit after the damage was found is rolled back.
  static int refuse_commit(void* self) { return static_cast<Health*>(self)->damaged() ? 1 : 0; }

 private:
  mutable std::mutex m_;
  std::atomic<bool> damaged_{false};
  std::optional<Error> damage_;
  std::vector<std::function<void(const Error&)>> listeners_;
};

void add_text_function(std::string name, TextFunction f) {
  TextFunctions& fns = text_functions();
  std::lock_guard l(fns.m);
  for (auto& [n, g] : fns.list)
    if (n == name) {
      g = f;
      return;
    }
  fns.list.emplace_back(std::move(name), f);
}

crypto::SecretBytes database_key(crypto::ByteView vault_key) {
  const crypto::SecretBytes prk = crypto::hkdf_extract({}, vault_key);
  auto key = crypto::hkdf_expand(prk, crypto::view(zolt_proto::labels::kStateDatabase), kKeyBytes);
  return key ? std::move(*key) : crypto::SecretBytes{};
}

// ---- the log, checked before it is opened

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The log's own checksum (SQLite's write-ahead log format): pairs of 32-bit words, in the byte
// order its magic number names, folded into two sums.
void fold(bool big, const std::uint8_t* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  auto word = [&](std::size_t at) {
    const std::uint32_t v = be32(p + at);
    return big ? v : __builtin_bswap32(v);
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s0 += word(i) + s1;
    s1 += word(i + 4) + s0;
  }
}

}  // namespace

namespace {

// The write-ahead log as found before the library reads it.
struct LogShape {
  bool present = false;       // the file is there
  bool empty = true;          // it holds no byte
  bool header_whole = false;  // its header checks
  // Past the frames that check from its start, a frame of this log that does not, or part of a
  // frame (frames of an earlier log, which a log started over leaves behind it, are neither).
  bool tail = false;
  int commits_after = 0;  // whole frames of this log ending commits past the first that does not check
};

LogShape inspect_log(const std::filesystem::path& path) {
  LogShape shape;
  std::ifstream in(path.string() + "-wal", std::ios::binary);
  if (!in) return shape;
  shape.present = true;
  std::uint8_t head[32];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  shape.empty = in.gcount() == 0;
  if (in.gcount() != sizeof head) {
    shape.tail = !shape.empty;
    return shape;
  }
  const std::uint32_t magic = be32(head);
  // A header that does not check: the library takes no frame of it.
  if (magic != 0x377f0682 && magic != 0x377f0683) return shape;
  const bool big = (magic & 1) != 0;
  std::uint32_t page = be32(head + 8);
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return shape;
  std::uint32_t s0 = 0, s1 = 0;
  fold(big, head, 24, s0, s1);
  if (s0 != be32(head + 24) || s1 != be32(head + 28)) return shape;
  shape.header_whole = true;
  const std::uint32_t salt1 = be32(head + 16), salt2 = be32(head + 20);
  std::vector<std::uint8_t> frame(24 + static_cast<std::size_t>(page));
  bool broken = false;
  for (;;) {
    in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    if (in.gcount() != static_cast<std::streamsize>(frame.size())) {
      if (in.gcount() > 0 && !broken) shape.tail = true;
      break;
    }
    const bool ours = be32(frame.data() + 8) == salt1 && be32(frame.data() + 12) == salt2;
    const bool commit = be32(frame.data() + 4) != 0;
    if (broken) {
      if (ours && commit) ++shape.commits_after;
      continue;
    }
    if (!ours) {
      broken = true;
      continue;
    }
    fold(big, frame.data(), 8, s0, s1);
    fold(big, frame.data() + 24, page, s0, s1);
    if (s0 != be32(frame.data() + 16) || s1 != be32(frame.data() + 20)) broken = shape.tail = true;
  }
  return shape;
}

}  // namespace

std::expected<void, Error> check_log(const std::filesystem::path& path) {
  if (inspect_log(path).commits_after >= 2)
    return std::unexpected(refusal(Error::Mark::StateDamaged, state_text::kLogCut));
  return {};
}

// ---- the record of the last save

namespace {
constexpr std::string_view kRecordMagic = "ZOLTLC01";
constexpr std::size_t kSlot = 8 + crypto::kXChaChaNonce + 8 + crypto::kAeadTag;

// The folder that names `p` on disk, so a file made there is found after a restart.
void sync_folder_of(const std::filesystem::path& p) {
  const std::filesystem::path dir = p.parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

crypto::Bytes record_aad(unsigned slot) {
  crypto::Bytes aad(zolt_proto::labels::kStateCommit.begin(), zolt_proto::labels::kStateCommit.end());
  aad.push_back(static_cast<std::uint8_t>(slot));
  return aad;
}
}  // namespace

struct CommitRecord::Written {
  std::mutex m;
  int fd = -1;
  std::uint64_t highest = 0;
  unsigned next = 0;  // the slot the next write takes
  ~Written() {
    if (fd >= 0) ::close(fd);
  }
};

CommitRecord::CommitRecord(const std::filesystem::path& database, crypto::ByteView database_key)
    : path_(path_of(database)), written_(std::make_shared<Written>()) {
  const crypto::SecretBytes prk = crypto::hkdf_extract({}, database_key);
  auto key = crypto::hkdf_expand(prk, crypto::view(zolt_proto::labels::kStateCommit), kKeyBytes);
  key_ = key ? std::move(*key) : crypto::SecretBytes{};
}

std::filesystem::path CommitRecord::path_of(const std::filesystem::path& database) {
  return database.string() + "-commit";
}

std::expected<std::optional<std::uint64_t>, Error> CommitRecord::read() const {
  unsigned slot = 0;
  return read_slots(slot);
}

std::expected<std::optional<std::uint64_t>, Error> CommitRecord::read_slots(unsigned& at) const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::optional<std::uint64_t>();
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::optional<std::uint64_t> best;
  for (unsigned slot = 0; slot < 2; ++slot) {
    if (bytes.size() < (slot + 1) * kSlot) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + slot * kSlot;
    if (std::memcmp(p, kRecordMagic.data(), 8) != 0) continue;
    auto plain =
        crypto::xchacha20poly1305_open(key_, crypto::ByteView(p + 8, crypto::kXChaChaNonce), record_aad(slot),
                                       crypto::ByteView(p + 8 + crypto::kXChaChaNonce, 8 + crypto::kAeadTag));
    if (!plain || plain->size() != 8) continue;
    std::uint64_t n = 0;
    for (std::uint8_t b : *plain) n = (n << 8) | b;
    if (!best || n > *best) at = slot;
    best = std::max(best.value_or(0), n);
  }
  // A first write cut short leaves less than one slot: no record yet.
  if (!best && bytes.size() > kSlot)
    return std::unexpected(Error::storage(std::string(state_text::kRecordDamaged)));
  return best;
}

std::expected<void, Error> CommitRecord::write(std::uint64_t n) {
  Written& w = *written_;
  std::lock_guard l(w.m);
  if (n <= w.highest) return {};
  auto fail = [&](int err) {
    return std::unexpected(Error::storage(path_.string() + ": " + std::system_category().message(err)));
  };
  if (w.fd < 0) {
    // The slot of the highest number written before is left as it is.
    unsigned held = 1;
    if (auto before = read_slots(held); before && *before) {
      w.highest = std::max(w.highest, **before);
      w.next = held ^ 1;
      if (n <= w.highest) return {};
    }
    const bool fresh = ::access(path_.c_str(), F_OK) != 0;
    w.fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (w.fd < 0) return fail(errno);
    // Found after a restart only by its name.
    if (fresh) sync_folder_of(path_);
  }
  std::uint8_t plain[8];
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  const crypto::Bytes nonce = crypto::random_bytes(crypto::kXChaChaNonce);
  const crypto::Bytes sealed =
      crypto::xchacha20poly1305_seal(key_, nonce, record_aad(w.next), crypto::ByteView(plain, 8));
  std::vector<std::uint8_t> slot(kRecordMagic.begin(), kRecordMagic.end());
  slot.insert(slot.end(), nonce.begin(), nonce.end());
  slot.insert(slot.end(), sealed.begin(), sealed.end());
  const off_t at = static_cast<off_t>(w.next * kSlot);
  if (::pwrite(w.fd, slot.data(), slot.size(), at) != static_cast<ssize_t>(slot.size())) return fail(errno);
  if (::fdatasync(w.fd) != 0) return fail(errno);
  w.highest = n;
  w.next ^= 1;
  return {};
}

// ---- statements

Statement::~Statement() {
  if (!st_) return;
  if (!held_) {
    sqlite3_finalize(st_);
    return;
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  *held_ = false;
}

// Values bound to a statement that has run start it over.
void Statement::fresh() {
  if (sqlite3_stmt_busy(st_)) sqlite3_reset(st_);
}

Statement& Statement::bind(int i, std::int64_t v) {
  fresh();
  sqlite3_bind_int64(st_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  fresh();
  sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int i, const std::optional<std::int64_t>& v) {
  return v ? bind(i, *v) : bind_null(i);
}

Statement& Statement::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Statement& Statement::bind_blob(int i, crypto::ByteView v) {
  // An empty value is a blob of no bytes, not a null.
  static const std::uint8_t none = 0;
  fresh();
  sqlite3_bind_blob64(st_, i, v.empty() ? &none : v.data(), v.size(), SQLITE_STATIC);
  return *this;
}

Statement& Statement::bind_null(int i) {
  fresh();
  sqlite3_bind_null(st_, i);
  return *this;
}

std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  std::optional<Error> failed;
  if (rc != SQLITE_DONE) failed = c_->failure(rc);
  // Done or failed, it is ready to run again (with the same values unless others are bound).
  sqlite3_reset(st_);
  if (failed) return std::unexpected(std::move(*failed));
  return false;
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

bool Statement::null(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

std::int64_t Statement::int64(int col) const {
  return sqlite3_column_int64(st_, col);
}

std::string_view Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

crypto::ByteView Statement::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  if (!p) return {};
  return crypto::ByteView(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
}

// ---- connections

struct Connection::Cache {
  struct Kept {
    sqlite3_stmt* st = nullptr;
    bool held = false;  // a handle of it is alive
  };
  std::unordered_map<std::string, Kept> statements;
};

Connection::Connection(sqlite3* db, Access access, std::shared_ptr<Health> health)
    : db_(db), access_(access), health_(std::move(health)), cache_(std::make_unique<Cache>()) {}

Connection::~Connection() {
  for (auto& [sql, kept] : cache_->statements) sqlite3_finalize(kept.st);
  sqlite3_close_v2(db_);
}

Error Connection::failure(int rc) const {
  if (page_unreadable(rc)) {
    // Before the first page read, the key cannot be told from that page's damage.
    if (!read_) return other_key();
    Error damaged = refusal(Error::Mark::StateDamaged, state_text::kDamaged);
    if (health_) health_->found(damaged);
    return damaged;
  }
  // A commit its hook turned back: the damage found meanwhile.
  if (rc == SQLITE_CONSTRAINT_COMMITHOOK && health_)
    if (auto d = health_->damage()) return *d;
  return sqlite_error(db_, rc);
}

std::optional<Error> Connection::damage() const {
  if (!health_) return std::nullopt;
  return health_->damage();
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::filesystem::path& path,
                                                                   crypto::ByteView key, Access access,
                                                                   std::shared_ptr<Health> health) {
  if (key.size() != kKeyBytes) return std::unexpected(other_key());
  if (not_a_vault(path)) return std::unexpected(Error::storage(std::string(state_text::kNotVault)));
  // The files of a database made before they were the owner's alone are closed to others; new ones
  // are made so (the library's file mode) and the log and shared memory take the database's.
  if (access == Access::write)
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string p = path.string() + suffix;
      if (::chmod(p.c_str(), 0600) == 0 || errno == ENOENT) continue;
      const int err = errno;
      return std::unexpected(Error::storage(p + ": " + std::system_category().message(err)));
    }
  const int flags = (access == Access::write    ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                     : access == Access::update ? SQLITE_OPEN_READWRITE
                                                : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A side connection of an open database: the writer read its first page under this key.
  const bool known = health && access != Access::write;
  std::unique_ptr<Connection> c(new Connection(db, access, std::move(health)));
  c->read_ = known;
  if (rc != SQLITE_OK) return std::unexpected(c->failure(rc));
  {
    // The raw key: nothing is derived from it again inside.
    crypto::SecretBytes raw(4 + key.size());
    std::memcpy(raw.data(), "raw:", 4);
    std::memcpy(raw.data() + 4, key.data(), key.size());
    const int krc = sqlite3_key_v2(db, "main", raw.data(), static_cast<int>(raw.size()));
    if (krc != SQLITE_OK) return std::unexpected(c->failure(krc));
  }
  sqlite3_busy_timeout(db, kBusyMs);
  if (const int frc = define_text_functions(db); frc != SQLITE_OK) return std::unexpected(c->failure(frc));
  // The first read of the file: a wrong key or a damaged first page fails here. Only the writer
  // sets the journal; a side connection switching a file the writer is still making would race
  // it, and one of them fail at once with "database is locked".
  if (access == Access::write) {
    auto mode = c->prepare("PRAGMA journal_mode=WAL");
    if (!mode) return std::unexpected(std::move(mode.error()));
    auto row = mode->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || mode->text(0) != "wal")
      return std::unexpected(Error::storage("the write-ahead log is not available"));
  } else {
    if (auto r = c->exec("SELECT count(*) FROM sqlite_schema"); !r)
      return std::unexpected(std::move(r.error()));
  }
  c->read_ = true;
  if (access != Access::read && c->health_) sqlite3_commit_hook(db, &Health::refuse_commit, c->health_.get());
  // Every commit on disk before it returns; no automatic checkpoint in a commit; temporary data in
  // memory only.
  if (auto r = c->exec("PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0; PRAGMA temp_store=MEMORY"); !r)
    return std::unexpected(std::move(r.error()));
  if (access == Access::write)
    if (auto r = c->exec(kJournalLimit); !r) return std::unexpected(std::move(r.error()));
  return c;
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open_memory() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      ":memory:", &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  std::unique_ptr<Connection> c(new Connection(db, Access::write, nullptr));
  c->read_ = true;
  if (rc != SQLITE_OK) return std::unexpected(c->failure(rc));
  if (const int frc = define_text_functions(db); frc != SQLITE_OK) return std::unexpected(c->failure(frc));
  return c;
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  auto [it, fresh] = cache_->statements.try_emplace(std::string(sql));
  if (fresh) {
    const int rc = sqlite3_prepare_v3(db_, it->first.data(), static_cast<int>(it->first.size()),
                                      SQLITE_PREPARE_PERSISTENT, &it->second.st, nullptr);
    if (rc != SQLITE_OK) {
      cache_->statements.erase(it);
      return std::unexpected(failure(rc));
    }
  } else if (it->second.held) {
    // Held by a caller further up: this one runs beside it.
    sqlite3_stmt* st = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, it->first.data(), static_cast<int>(it->first.size()), &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure(rc));
    return Statement(this, st, nullptr);
  }
  it->second.held = true;
  return Statement(this, it->second.st, &it->second.held);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// ---- transactions

std::expected<Transaction, Error> Transaction::begin(Connection& c, Flush flush) {
  if (auto d = c.damage()) return std::unexpected(std::move(*d));
  const bool later = flush == Flush::later;
  // The level is the connection's and may not change inside a transaction. Nothing of the commit
  // waits for the disk, not even the log's new header when the commit starts an emptied log over
  // (which NORMAL would sync there and then): the log's flush puts header and pages on the disk,
  // and the database file is written only by checkpoints, each of which syncs the log before it
  // copies a page into the file, so the new header is on the disk before any newer page is (the
  // order SQLite's own sync of the header keeps).
  if (later)
    if (auto off = c.prepare("PRAGMA synchronous=OFF"); !off || !off->run())
      return std::unexpected(Error::storage("the commit's flush could not be put off"));
  auto st = c.prepare("BEGIN IMMEDIATE");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->run(); !r) {
    Transaction(&c, later).flush_at_commit();
    return std::unexpected(std::move(r.error()));
  }
  return Transaction(&c, later);
}

void Transaction::flush_at_commit() {
  if (!c_ || !later_) return;
  if (auto full = c_->prepare("PRAGMA synchronous=FULL")) (void)full->run();
  later_ = false;
}

Transaction::~Transaction() {
  if (!c_) return;
  if (!sqlite3_get_autocommit(c_->handle()))
    if (auto st = c_->prepare("ROLLBACK")) (void)st->run();
  flush_at_commit();
}

std::expected<void, Error> Transaction::commit() {
  Connection* c = c_;
  auto st = c->prepare("COMMIT");
  if (!st) return std::unexpected(std::move(st.error()));
  auto r = st->run();
  if (!r && !sqlite3_get_autocommit(c->handle()))
    if (auto back = c->prepare("ROLLBACK")) (void)back->run();
  flush_at_commit();
  c_ = nullptr;
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// ---- checkpoints

namespace {
// Whether a quiet moment may empty a long enough log (Database::set_idle_emptying).
std::atomic<bool> idle_emptying{true};

// Beside the database after its close: its size and modification time as that close left them.
std::filesystem::path closed_mark(const std::filesystem::path& db) {
  return db.string() + "-closed";
}

std::string file_stamp(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {};
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "\n";
}

}  // namespace

// A thread of its own with a connection of its own: woken by a commit that left the log past its
// size, it copies the log into the database while the writer goes on; once no commit came for a
// while and the log is long enough, it copies the whole log and empties it, so the log stays short.
class Checkpoints {
 public:
  Checkpoints(std::filesystem::path path, const crypto::SecretBytes& key, std::shared_ptr<Health> health)
      : path_(std::move(path)), key_(key), health_(std::move(health)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Checkpoints() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  static int hook(void* self, sqlite3*, const char*, int frames) {
    auto* c = static_cast<Checkpoints*>(self);
    if (c->drop_mark_) {
      c->drop_mark_ = false;
      std::error_code gone;
      std::filesystem::remove(closed_mark(c->path_), gone);
      sync_folder_of(c->path_);
    }
    c->committed(static_cast<std::uint64_t>(frames));
    return SQLITE_OK;
  }
  // The mark of the last clean close, taken away at the first commit (on the writer's thread).
  bool drop_mark_ = false;
  void committed(std::uint64_t frames) {
    {
      std::lock_guard l(m_);
      if (frames >= Database::kCheckpointFrames) due_ = true;
      idle_at_ = std::chrono::steady_clock::now() + Database::kIdleCheckpoint;
      // A short log waits for more: copying a few commits' pages at every quiet moment would
      // write them twice.
      dirty_ = frames >= Database::kIdleFrames && idle_emptying.load();
    }
    cv_.notify_all();
  }
  void wake() {
    {
      std::lock_guard l(m_);
      due_ = true;
    }
    cv_.notify_all();
  }
  std::uint64_t run_count() const {
    std::lock_guard l(m_);
    return runs_;
  }
  std::uint64_t emptied() const {
    std::lock_guard l(m_);
    return emptied_;
  }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      if (dirty_ && !due_)
        cv_.wait_until(l, idle_at_,
                       [&] { return stop_ || due_ || std::chrono::steady_clock::now() >= idle_at_; });
      else
        cv_.wait(l, [&] { return stop_ || due_ || dirty_; });
      if (stop_) return;
      const bool idle = !due_ && dirty_ && std::chrono::steady_clock::now() >= idle_at_;
      if (!due_ && !idle) continue;
      due_ = false;
      if (idle) dirty_ = false;
      l.unlock();
      // A damaged database is kept as it was found.
      const bool damaged = health_->damaged();
      if (!c_ && !damaged) {
        // A checkpoint writes the file, which must still be there.
        auto opened = Connection::open(path_, key_, Connection::Access::update, health_);
        if (opened) c_ = std::move(*opened);
      }
      bool empty = false;
      if (c_ && !damaged) {
        // Passive: it takes no lock a writer or a reader would wait for.
        int log = 0, copied = 0;
        const int rc =
            sqlite3_wal_checkpoint_v2(c_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        // All of it copied, the writer idle: the log emptied, unless a reader or a writer is at
        // work, which it then does not wait for.
        if (idle && rc == SQLITE_OK && log > 0 && copied == log) {
          sqlite3_busy_timeout(c_->handle(), 0);
          empty = sqlite3_wal_checkpoint_v2(c_->handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                            nullptr) == SQLITE_OK;
          sqlite3_busy_timeout(c_->handle(), kBusyMs);
        }
      }
      l.lock();
      ++runs_;
      if (empty) ++emptied_;
    }
  }
  std::filesystem::path path_;
  crypto::SecretBytes key_;
  std::shared_ptr<Health> health_;
  std::unique_ptr<Connection> c_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool due_ = false;
  bool dirty_ = false;  // a log long enough to empty once no commit comes for a while
  std::chrono::steady_clock::time_point idle_at_{};
  std::uint64_t runs_ = 0;
  std::uint64_t emptied_ = 0;
  std::thread thread_;
};

// ---- the database

struct Database::Pool {
  std::mutex m;
  std::vector<std::unique_ptr<Connection>> idle;
};

// A connection of its own whose handle of the log flushes it, one flush at a time; the writer's
// handle stays the writer's alone.
struct Database::Flusher {
  std::filesystem::path path;
  crypto::SecretBytes key;
  std::shared_ptr<Health> health;
  std::mutex m;
  std::unique_ptr<Connection> c;
  bool folder_synced = false;       // the log's name in its folder is on disk
  std::optional<ino_t> log_file;    // the log file the commits went to
  std::atomic<bool> closed{false};  // the database closed: its close flushed what it had
  std::expected<void, Error> flush();
};

// What the files were when the database opened, before the library read them.
struct Database::Found {
  bool existed = false;
  std::uint64_t bytes = 0;
  LogShape log;
  bool closed = false;  // its last close left its mark: the end before was not a kill
  bool clean = false;   // and its files are as that close left them
};

// The check of every page after open.
struct Database::Check {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  PagesCheck state = PagesCheck::none;
  bool stop = false;
  sqlite3* reading = nullptr;  // the check's connection while it reads
  std::thread thread;
};

namespace {

// Idle readers kept for the next lease; more may be open at once.
constexpr std::size_t kIdleReaders = 4;

}  // namespace

Database::Database(std::filesystem::path path, crypto::SecretBytes key, std::unique_ptr<Connection> writer,
                   std::shared_ptr<Health> health)
    : path_(std::move(path)),
      key_(std::move(key)),
      writer_(std::move(writer)),
      pool_(std::make_unique<Pool>()),
      flusher_(std::make_shared<Flusher>()),
      health_(std::move(health)),
      found_(std::make_unique<Found>()),
      check_(std::make_unique<Check>()) {
  flusher_->path = path_;
  flusher_->key = key_;
  flusher_->health = health_;
  checkpoints_ = std::make_unique<Checkpoints>(path_, key_, health_);
  sqlite3_wal_hook(writer_->handle(), &Checkpoints::hook, checkpoints_.get());
}

Database::~Database() {
  {
    std::lock_guard l(check_->m);
    check_->stop = true;
    if (check_->reading) sqlite3_interrupt(check_->reading);
  }
  if (check_->thread.joinable()) check_->thread.join();
  sqlite3_wal_hook(writer_->handle(), nullptr, nullptr);
  checkpoints_.reset();
  // Damage found is kept as it was found: nothing is copied into the file.
  const bool keep = untouched_ || health_->damaged();
  if (keep) {
    int was = 0;
    sqlite3_db_config(writer_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &was);
  }
  // The log copied into the file and emptied before anything closes (the last connection to close
  // would do the same, if no other were left open).
  if (!keep)
    (void)sqlite3_wal_checkpoint_v2(writer_->handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  {
    // A flush under way keeps its connection, which only reads, until it ends.
    flusher_->closed = true;
    std::unique_lock l(flusher_->m, std::try_to_lock);
    if (l.owns_lock()) flusher_->c.reset();
  }
  pool_->idle.clear();
  // The writer closes last: the last connection copies the log into the file and removes it.
  writer_.reset();
  if (keep) {
    // Kept as it was found: an empty log this open made goes again (a missing log stays missing).
    std::error_code ec;
    const std::filesystem::path log = path_.string() + "-wal";
    if (!found_->log.present && std::filesystem::file_size(log, ec) == 0 && !ec)
      std::filesystem::remove(log, ec);
    return;
  }
  // A close that left its files whole says so: the next open need not read every page.
  const std::string stamp = file_stamp(path_);
  if (stamp.empty() || std::filesystem::exists(path_.string() + "-wal")) return;
  const int fd = ::open(closed_mark(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A mark cut short matches no file: the next open checks every page.
  (void)!::write(fd, stamp.data(), stamp.size());
  ::close(fd);
}

std::expected<std::shared_ptr<Database>, Error> Database::open(const std::filesystem::path& path,
                                                               crypto::ByteView key) {
  auto found = std::make_unique<Found>();
  {
    struct stat st;
    found->existed = ::stat(path.c_str(), &st) == 0;
    found->bytes = found->existed ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  found->log = inspect_log(path);
  std::string mark;
  {
    std::ifstream in(closed_mark(path), std::ios::binary);
    if (in) mark.assign(std::istreambuf_iterator<char>(in), {});
  }
  found->closed = !mark.empty();
  found->clean = found->closed && !found->log.present && mark == file_stamp(path);
  if (found->log.commits_after >= 2)
    return std::unexpected(refusal(Error::Mark::StateDamaged, state_text::kLogCut));
  // Emptied after saves were made: not opened, which would write a first page into it.
  if (found->existed && found->bytes == 0)
    if (auto saved = CommitRecord(path, key).read(); !saved || *saved)
      return std::unexpected(refusal(Error::Mark::StateDamaged, state_text::kDamaged));
  auto health = std::make_shared<Health>();
  auto writer = Connection::open(path, key, Connection::Access::write, health);
  if (!writer) {
    // The record of the last save opens under this key: the key is this device's, and its first
    // page is damaged.
    if (writer.error().mark() == Error::Mark::StateOtherKey)
      if (auto saved = CommitRecord(path, key).read(); saved && *saved)
        return std::unexpected(refusal(Error::Mark::StateDamaged, state_text::kDamaged));
    return std::unexpected(std::move(writer.error()));
  }
  std::shared_ptr<Database> db(
      new Database(path, crypto::to_secret(key), std::move(*writer), std::move(health)));
  // Its first commit takes the mark away: a kill after it is an unclean end. A database refused
  // before it writes keeps the mark, and tells the same case at the next start.
  db->checkpoints_->drop_mark_ = found->closed;
  const bool check = found->existed && found->bytes > 0 && !found->clean;
  db->found_ = std::move(found);
  if (check) {
    db->check_->state = PagesCheck::running;
    db->check_->thread = std::thread([raw = db.get()] { raw->check_pages(); });
  }
  return db;
}

void Database::check_pages() {
  // Behind everything else the process does.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
  auto finish = [this](PagesCheck state) {
    std::lock_guard l(check_->m);
    check_->reading = nullptr;
    check_->state = state;
    check_->cv.notify_all();
  };
  auto c = Connection::open(path_, key_, Connection::Access::read, health_);
  if (!c) return finish(health_->damaged() ? PagesCheck::damaged : PagesCheck::none);
  // Pages are what is checked. The search index's own check of its words is left out: run beside
  // the index being filled it told a whole file as damaged. Its pages are read with every table's.
  sqlite3_drop_modules((*c)->handle(), nullptr);
  bool stopped = false;
  {
    std::lock_guard l(check_->m);
    stopped = check_->stop;
    if (!stopped) check_->reading = (*c)->handle();
  }
  if (stopped) return finish(PagesCheck::none);
  // Every page of every table and index read (each one's tag checked as it is decrypted), and the
  // pages that belong to none accounted for.
  bool whole = false;
  bool ended = false;  // the check ran to its end
  if (auto st = (*c)->prepare("PRAGMA quick_check")) {
    bool first = true;
    for (;;) {
      auto row = st->step();
      if (!row) break;
      if (!*row) {
        ended = true;
        break;
      }
      whole = first && st->text(0) == "ok";
      first = false;
    }
  }
  if (ended && !whole) health_->found(refusal(Error::Mark::StateDamaged, state_text::kDamaged));
  {
    // Closed only once no interrupt can reach it.
    std::lock_guard l(check_->m);
    check_->reading = nullptr;
  }
  c->reset();
  finish(health_->damaged() ? PagesCheck::damaged : ended ? PagesCheck::whole : PagesCheck::none);
}

Database::PagesCheck Database::pages_check() const {
  std::lock_guard l(check_->m);
  return check_->state;
}

bool Database::wait_pages_checked(std::chrono::milliseconds limit) const {
  std::unique_lock l(check_->m);
  return check_->cv.wait_for(l, limit, [&] { return check_->state != PagesCheck::running; });
}

std::optional<Error> Database::damage() const {
  return health_->damage();
}

void Database::on_damage(std::function<void(const Error&)> f) {
  health_->listen(std::move(f));
}

Error Database::lost_saves() const {
  const Found& f = *found_;
  const LogShape& log = f.log;
  // Emptied, or its log cut at its start or its end: what it lost is damage.
  if (f.bytes == 0 || (log.present && !log.empty && !log.header_whole) || log.tail)
    return refusal(Error::Mark::StateDamaged, state_text::kDamaged);
  // No log where an unclean end leaves one: the saves it held went with it.
  if (!log.present && !f.closed) return refusal(Error::Mark::StateLogMissing, state_text::kLogMissing);
  return refusal(Error::Mark::StateOlder, state_text::kOlder);
}

void Database::set_idle_emptying(bool on) {
  idle_emptying.store(on);
}

Database::Reader::~Reader() {
  if (!db_ || !c_) return;
  std::lock_guard l(db_->pool_->m);
  if (db_->pool_->idle.size() < kIdleReaders) db_->pool_->idle.push_back(std::move(c_));
}

std::expected<Database::Reader, Error> Database::reader() {
  {
    std::lock_guard l(pool_->m);
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return Reader(shared_from_this(), std::move(c));
    }
  }
  auto c = Connection::open(path_, key_, Connection::Access::read, health_);
  if (!c) return std::unexpected(std::move(c.error()));
  return Reader(shared_from_this(), std::move(*c));
}

std::expected<void, Error> Database::checkpoint(bool truncate) {
  if (auto d = health_->damage()) return std::unexpected(std::move(*d));
  const int rc = sqlite3_wal_checkpoint_v2(writer_->handle(), "main",
                                           truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                           nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(writer_->failure(rc));
  return {};
}

std::uint64_t Database::checkpoints_run() const {
  return checkpoints_->run_count();
}

std::uint64_t Database::logs_emptied() const {
  return checkpoints_->emptied();
}

void Database::leave_files_untouched() {
  untouched_ = true;
  int was = 0;
  sqlite3_db_config(writer_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &was);
}

std::expected<void, Error> Database::flush_log() {
  return flusher_->flush();
}

std::function<std::expected<void, Error>()> Database::log_flush() {
  return [f = flusher_] { return f->flush(); };
}

std::expected<void, Error> Database::Flusher::flush() {
  std::lock_guard l(m);
  if (auto d = health->damage()) return std::unexpected(std::move(*d));
  if (!c) {
    if (closed) return {};
    // Its first read opened its handle of the log, kept while it is open.
    auto opened = Connection::open(path, key, Connection::Access::read, health);
    if (!opened) return std::unexpected(std::move(opened.error()));
    c = std::move(*opened);
  }
  sqlite3_file* log = nullptr;
  const int rc = sqlite3_file_control(c->handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK || !log || !log->pMethods)
    return std::unexpected(Error::storage("the database's log is not open"));
  if (const int src = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); src != SQLITE_OK)
    return std::unexpected(c->failure(src));
  if (!folder_synced) {
    // A log made since the database opened is found after a restart only by its name.
    const std::filesystem::path dir = path.parent_path();
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return std::unexpected(Error::storage(std::system_category().message(err)));
    }
    ::close(fd);
    folder_synced = true;
  }
  // The log the commits went to is still the one the folder names: one removed or replaced while
  // the database is open takes those commits with it at the next start.
  struct stat st;
  const bool named = ::stat((path.string() + "-wal").c_str(), &st) == 0;
  if (named && !log_file) log_file = st.st_ino;
  if (!named || st.st_ino != *log_file) {
    health->found(refusal(Error::Mark::StateLogMissing, state_text::kLogMissing));
    return std::unexpected(*health->damage());
  }
  return {};
}

std::expected<void, Error> remove_database(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "", "-commit", "-closed"}) {
    const std::string p = path.string() + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(Error::storage(std::system_category().message(errno)));
  }
  return {};
}

}  // namespace zolt_client::store
