#include "zolt_client/state/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "save_marks.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/state/folder_lock.hpp"
#include "zolt_client/state/link.hpp"
#include "zolt_client/state/reads.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"

namespace zolt_client::inline state {
namespace {
constexpr log::Target kDatabaseTarget("state");

// The members of the saved record in the order the save writes them.
constexpr std::array<std::string_view, 18> kMembers = {
    "v",           "device_id",     "auth_secret",     "mls_key",
    "attestation", "home_keys",     "contacts",        "conversations",
    "messages",    "endpoints_api", "endpoints_homes", "kt",
    "sealed",      "link",          "backup",          "rich",
    "ws",          "teams"};

constexpr std::string_view kTables =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    // the record's members but the messages, each as its JSON text, in the record's order
    "CREATE TABLE members(pos INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, json TEXT NOT NULL);"
    // every conversation of the messages member, also those without a message
    "CREATE TABLE message_lists(conv TEXT PRIMARY KEY) WITHOUT ROWID;"
    // one row per message, in the conversation's order of `seq`
    "CREATE TABLE messages(conv TEXT NOT NULL, seq INTEGER NOT NULL, id TEXT NOT NULL, ts INTEGER NOT NULL,"
    " expires INTEGER, thread TEXT, reply_to TEXT, json TEXT NOT NULL, up INTEGER, file TEXT, unread "
    "INTEGER);"
    "CREATE UNIQUE INDEX messages_order ON messages(conv, seq);"
    "CREATE INDEX messages_id ON messages(conv, id);"
    "CREATE INDEX messages_expiry ON messages(expires) WHERE expires IS NOT NULL;"
    "CREATE INDEX messages_thread ON messages(conv, thread) WHERE thread IS NOT NULL;"
    "CREATE INDEX messages_reply ON messages(conv, reply_to) WHERE reply_to IS NOT NULL;"
    // the MLS key store, one entry a row
    "CREATE TABLE mls(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;";

// The indexes of the columns a message is found by beside its id, thread and reply: when its
// time is up, the attachment it carries, and whether it is another's and unread. A database of
// the first layout gains the columns and these indexes once.
constexpr std::string_view kFoundBy =
    "CREATE INDEX messages_up ON messages(conv, up) WHERE up IS NOT NULL;"
    "CREATE INDEX messages_file ON messages(file, conv) WHERE file IS NOT NULL;"
    "CREATE INDEX messages_unread ON messages(conv, seq) WHERE unread = 1;";

// A member's place in the record.
std::int64_t member_pos(std::string_view name) {
  for (std::size_t i = 0; i < kMembers.size(); ++i)
    if (kMembers[i] == name) return static_cast<std::int64_t>(i);
  return static_cast<std::int64_t>(kMembers.size());
}

// Texts of the state that are wiped when they go.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(Wiped&&) = default;
  Wiped& operator=(Wiped&&) = default;
  ~Wiped() { crypto::wipe(text.data(), text.size()); }
};

std::int64_t clamp64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// The columns of a message's row beside its record text.
struct Columns {
  std::int64_t ts = 0;
  std::optional<std::int64_t> expires;
  std::optional<std::string> thread;
  std::optional<std::string> reply_to;
  std::optional<std::int64_t> up;
  std::optional<std::string> file;
  std::optional<std::int64_t> unread;
  explicit Columns(const Message& m) : ts(clamp64(m.ts)), thread(m.thread) {
    if (m.expires_ms) expires = clamp64(*m.expires_ms);
    if (m.reply) reply_to = m.reply->id;
    if (auto t = Messages::time_up(m)) up = clamp64(*t);
    if (m.att) file = m.att->id;
    if (!m.mine && !m.read) unread = 1;
  }
};

struct SplitMessage {
  std::string conv;
  Wiped json;
  std::string id;
  Columns columns;
};

// The saved record cut into what the tables hold.
struct Split {
  std::vector<std::pair<std::string, Wiped>> members;  // all but the messages
  std::vector<std::string> lists;
  std::vector<SplitMessage> messages;
};

constexpr std::string_view kPutMessage =
    "INSERT INTO messages(conv, seq, id, ts, expires, thread, reply_to, json, up, file, unread)"
    " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(conv, seq) DO UPDATE SET id = excluded.id, ts = excluded.ts, expires = excluded.expires,"
    " thread = excluded.thread, reply_to = excluded.reply_to, json = excluded.json, up = excluded.up,"
    " file = excluded.file, unread = excluded.unread";

std::expected<void, Error> put_row(store::Statement& put, const std::string& conv, std::int64_t at,
                                   std::string_view id, const Columns& k, std::string_view json) {
  return put.bind(1, conv)
      .bind(2, at)
      .bind(3, id)
      .bind(4, k.ts)
      .bind(5, k.expires)
      .bind(6, k.thread)
      .bind(7, k.reply_to)
      .bind(8, json)
      .bind(9, k.up)
      .bind(10, k.file)
      .bind(11, k.unread)
      .run();
}

// One message's row at its place: its record text beside the columns it is found by.
std::expected<void, Error> put_message_row(store::Connection& c, const std::string& conv, std::int64_t at,
                                           const Message& m, std::string_view json) {
  auto put = c.prepare(kPutMessage);
  if (!put) return std::unexpected(std::move(put.error()));
  return put_row(*put, conv, at, m.id, Columns(m), json);
}

// The record's text cut into its members (each exactly as it stands), the messages one by one.
// Fails when a member is missing, repeated or out of the save's order.
std::expected<Split, Error> split(std::string_view json) {
  auto fail = [](const jsonrec::Error& e) { return std::unexpected(Error::storage("state: " + e.text())); };
  auto s = jsonrec::text_source(json);
  Split out;
  if (auto r = s->enter_object(); !r) return fail(r.error());
  std::size_t at = 0;
  for (;;) {
    auto key = s->next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    if (at >= kMembers.size() || **key != kMembers[at])
      return std::unexpected(Error::storage("state: members out of order"));
    ++at;
    if (**key != "messages") {
      auto raw = s->take_raw();
      if (!raw) return fail(raw.error());
      out.members.emplace_back(std::move(**key), Wiped(std::move(*raw)));
      continue;
    }
    if (auto r = s->enter_object(); !r) return fail(r.error());
    for (;;) {
      auto conv = s->next_key();
      if (!conv) return fail(conv.error());
      if (!*conv) break;
      out.lists.push_back(**conv);
      if (auto r = s->enter_array(); !r) return fail(r.error());
      for (;;) {
        auto more = s->next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto raw = s->take_raw();
        if (!raw) return fail(raw.error());
        Wiped text(std::move(*raw));
        auto m = Message::from_str(text.text);
        if (!m) return fail(m.error());
        SplitMessage row{**conv, std::move(text), m->id, Columns(*m)};
        crypto::wipe(m->body.data(), m->body.size());
        out.messages.push_back(std::move(row));
      }
      if (auto r = s->leave_array(); !r) return fail(r.error());
    }
    if (auto r = s->leave_object(); !r) return fail(r.error());
  }
  if (auto r = s->leave_object(); !r) return fail(r.error());
  if (auto r = jsonrec::finish_text(*s); !r) return fail(r.error());
  if (at != kMembers.size()) return std::unexpected(Error::storage("state: members out of order"));
  return out;
}

// The MLS store blob: "ZOLTMLS1", a big-endian u64 count, then u32 length, key, u32 length, value.
struct Entry {
  crypto::ByteView key;
  crypto::ByteView value;
};
std::optional<std::vector<Entry>> split_blob(crypto::ByteView blob) {
  constexpr std::string_view magic = "ZOLTMLS1";
  if (blob.size() < 16 || std::memcmp(blob.data(), magic.data(), magic.size()) != 0) return std::nullopt;
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count = (count << 8) | blob[8 + i];
  std::size_t at = 16;
  auto u32 = [&](std::uint32_t& v) {
    if (blob.size() - at < 4) return false;
    v = (std::uint32_t{blob[at]} << 24) | (std::uint32_t{blob[at + 1]} << 16) |
        (std::uint32_t{blob[at + 2]} << 8) | std::uint32_t{blob[at + 3]};
    at += 4;
    return true;
  };
  std::vector<Entry> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t kl = 0, vl = 0;
    if (!u32(kl) || blob.size() - at < kl) return std::nullopt;
    const crypto::ByteView k = blob.subspan(at, kl);
    at += kl;
    if (!u32(vl) || blob.size() - at < vl) return std::nullopt;
    out.push_back({k, blob.subspan(at, vl)});
    at += vl;
  }
  if (at != blob.size()) return std::nullopt;
  return out;
}

void put_u32(crypto::SecretBytes& out, std::size_t v) {
  const std::array<std::uint8_t, 4> be = {static_cast<std::uint8_t>(v >> 24),
                                          static_cast<std::uint8_t>(v >> 16),
                                          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), be.begin(), be.end());
}

std::expected<void, Error> write_split(store::Connection& c, const Split& sp) {
  auto ins_member = c.prepare("INSERT INTO members(pos, name, json) VALUES(?, ?, ?)");
  if (!ins_member) return std::unexpected(std::move(ins_member.error()));
  for (const auto& [name, json] : sp.members)
    if (auto r = ins_member->bind(1, member_pos(name)).bind(2, name).bind(3, json.text).run(); !r) return r;
  auto ins_list = c.prepare("INSERT INTO message_lists(conv) VALUES(?)");
  if (!ins_list) return std::unexpected(std::move(ins_list.error()));
  for (const auto& conv : sp.lists)
    if (auto r = ins_list->bind(1, conv).run(); !r) return r;
  auto ins = c.prepare(kPutMessage);
  if (!ins) return std::unexpected(std::move(ins.error()));
  std::int64_t seq = 0;
  const std::string* conv = nullptr;
  for (const auto& m : sp.messages) {
    if (!conv || *conv != m.conv) seq = 0;
    conv = &m.conv;
    if (auto r = put_row(*ins, m.conv, seq++, m.id, m.columns, m.json.text); !r) return r;
  }
  return {};
}

std::expected<void, Error> write_mls(store::Connection& c, crypto::ByteView blob) {
  auto meta = c.prepare("INSERT INTO meta(name, value) VALUES(?, ?)");
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (blob.empty()) return meta->bind(1, "mls").bind(2, "none").run();
  auto entries = split_blob(blob);
  if (!entries) {
    // Not in the form the engine writes: kept whole, so the engine reads what it read before.
    if (auto r = meta->bind(1, "mls").bind(2, "whole").run(); !r) return r;
    auto whole = c.prepare("INSERT INTO meta(name, value) VALUES('mls_whole', ?)");
    if (!whole) return std::unexpected(std::move(whole.error()));
    return whole->bind_blob(1, blob).run();
  }
  if (auto r = meta->bind(1, "mls").bind(2, "rows").run(); !r) return r;
  auto ins = c.prepare("INSERT OR REPLACE INTO mls(key, value) VALUES(?, ?)");
  if (!ins) return std::unexpected(std::move(ins.error()));
  for (const auto& e : *entries)
    if (auto r = ins->bind_blob(1, e.key).bind_blob(2, e.value).run(); !r) return r;
  return {};
}

std::expected<std::string, Error> meta_text(store::Connection& c, std::string_view name) {
  auto st = c.prepare("SELECT value FROM meta WHERE name = ?");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, name);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string();
  return std::string(st->text(0));
}

constexpr std::string_view kPutSaves =
    "INSERT INTO meta(name, value) VALUES('saves', ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value";

// The number of the last save the database holds; none before the first (or in a database made
// before saves were counted).
std::expected<std::uint64_t, Error> saves_number(store::Connection& c) {
  auto st = c.prepare("SELECT value FROM meta WHERE name = 'saves'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t n = *row ? st->int64(0) : 0;
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The state file once its state is in the database.
std::expected<void, Error> remove_old_file(const StateFile& file) {
  if (::unlink(file.path().c_str()) != 0 && errno != ENOENT)
    return std::unexpected(Error::storage(std::system_category().message(errno)));
  return {};
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& dir) {
  return dir / kDatabaseFileName;
}

bool state_stored(const std::filesystem::path& dir) {
  return state_file_exists(dir) || file_exists(database_path(dir));
}

std::expected<void, Error> create_state_tables(store::Connection& c) {
  if (auto r = c.exec(kTables); !r) return r;
  if (auto r = c.exec(kFoundBy); !r) return r;
  if (auto r = create_search_index(c); !r) return r;
  if (auto r = create_activity_index(c); !r) return r;
  auto st = c.prepare("INSERT INTO meta(name, value) VALUES('schema', ?)");
  if (!st) return std::unexpected(std::move(st.error()));
  return st->bind(1, kDatabaseSchema).run();
}

std::expected<bool, Error> holds_state(store::Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'meta'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || st->int64(0) == 0) return false;
  auto v = c.prepare("SELECT value FROM meta WHERE name = 'schema'");
  if (!v) return std::unexpected(std::move(v.error()));
  auto vr = v->step();
  if (!vr) return std::unexpected(std::move(vr.error()));
  if (!*vr) return false;
  if (v->int64(0) < 1 || v->int64(0) > kDatabaseSchema)
    return std::unexpected(
        Error::storage("state database layout " + std::to_string(v->int64(0)) + " not supported"));
  return true;
}

std::expected<void, Error> upgrade_state_tables(store::Connection& c) {
  auto v = c.prepare("SELECT value FROM meta WHERE name = 'schema'");
  if (!v) return std::unexpected(std::move(v.error()));
  auto vr = v->step();
  if (!vr) return std::unexpected(std::move(vr.error()));
  if (!*vr || v->int64(0) >= kDatabaseSchema) return {};
  if (auto r = v->run(); !r) return r;
  auto tx = store::Transaction::begin(c);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = c.exec("ALTER TABLE messages ADD COLUMN up INTEGER; ALTER TABLE messages ADD COLUMN file TEXT;"
                      "ALTER TABLE messages ADD COLUMN unread INTEGER");
      !r)
    return r;
  {
    auto rows = c.prepare("SELECT rowid, json FROM messages");
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto set = c.prepare("UPDATE messages SET up = ?, file = ?, unread = ? WHERE rowid = ?");
    if (!set) return std::unexpected(std::move(set.error()));
    for (;;) {
      auto row = rows->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto m = Message::from_str(rows->text(1));
      if (!m) return std::unexpected(Error::storage("state: " + m.error().text()));
      const Columns k(*m);
      crypto::wipe(m->body.data(), m->body.size());
      if (auto r = set->bind(1, k.up).bind(2, k.file).bind(3, k.unread).bind(4, rows->int64(0)).run(); !r)
        return r;
    }
  }
  if (auto r = c.exec(kFoundBy); !r) return r;
  auto put = c.prepare("UPDATE meta SET value = ? WHERE name = 'schema'");
  if (!put) return std::unexpected(std::move(put.error()));
  if (auto r = put->bind(1, kDatabaseSchema).run(); !r) return r;
  return tx->commit();
}

std::expected<void, Error> write_state_plaintext(store::Connection& c, crypto::ByteView plaintext) {
  auto parts = split_state_plaintext(plaintext);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto cut = split(parts->json);
  if (!cut) {
    // Another form of the same record (keys in another order, white space, an array): the save's
    // own form of what it reads.
    auto saved = Saved::from_str(parts->json);
    if (!saved) return std::unexpected(Error::storage("state: " + saved.error().text()));
    const crypto::SecretBytes canonical = saved->to_json();
    cut = split(std::string_view(reinterpret_cast<const char*>(canonical.data()), canonical.size()));
    if (!cut) return std::unexpected(std::move(cut.error()));
  }
  if (auto r = c.exec("DELETE FROM members; DELETE FROM message_lists; DELETE FROM messages; DELETE FROM mls;"
                      "DELETE FROM meta WHERE name <> 'schema'");
      !r)
    return r;
  if (auto r = write_split(c, *cut); !r) return r;
  return write_mls(c, parts->mls_store);
}

std::expected<crypto::SecretBytes, Error> read_state_plaintext(store::Connection& c, bool with_messages,
                                                               bool with_mls) {
  crypto::SecretBytes plain;
  plain.reserve(4096);
  plain.resize(4);
  {
    SecretSink sink(plain);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    w.begin_object();
    auto members = c.prepare("SELECT name, json FROM members ORDER BY pos");
    if (!members) return std::unexpected(std::move(members.error()));
    std::size_t at = 0;
    auto messages = [&]() -> std::expected<void, Error> {
      w.key("messages");
      w.begin_object();
      auto lists = c.prepare("SELECT conv FROM message_lists ORDER BY conv");
      if (!lists) return std::unexpected(std::move(lists.error()));
      auto rows = c.prepare("SELECT json FROM messages WHERE conv = ? ORDER BY seq");
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (;;) {
        auto more = lists->step();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        const std::string conv(lists->text(0));
        w.key(conv);
        w.begin_array();
        // A finished statement starts over when run again: each list's rows are read once, and
        // not at all for the small members' view.
        if (with_messages) rows->bind(1, conv);
        for (; with_messages;) {
          auto row = rows->step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) break;
          w.raw(rows->text(0));
        }
        w.end_array();
      }
      w.end_object();
      return {};
    };
    for (;;) {
      auto more = members->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const std::string_view name = members->text(0);
      if (at < kMembers.size() && kMembers[at] == "messages") {
        if (auto r = messages(); !r) return std::unexpected(std::move(r.error()));
        ++at;
      }
      if (at >= kMembers.size() || kMembers[at] != name)
        return std::unexpected(Error::storage(std::string(state_text::kCorrupt)));
      ++at;
      w.key(name);
      w.raw(members->text(1));
    }
    if (at != kMembers.size()) return std::unexpected(Error::storage(std::string(state_text::kCorrupt)));
    w.end_object();
  }
  const std::size_t json_len = plain.size() - 4;
  if (json_len > 0xffffffffu) return std::unexpected(Error::storage("state too large"));
  for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(json_len >> (24 - 8 * i));

  if (!with_messages && !with_mls) return plain;
  auto mls = meta_text(c, "mls");
  if (!mls) return std::unexpected(std::move(mls.error()));
  if (*mls == "whole") {
    auto st = c.prepare("SELECT value FROM meta WHERE name = 'mls_whole'");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(Error::storage(std::string(state_text::kCorrupt)));
    const crypto::ByteView b = st->blob(0);
    plain.insert(plain.end(), b.begin(), b.end());
  } else if (*mls == "rows") {
    auto count = c.prepare("SELECT count(*) FROM mls");
    if (!count) return std::unexpected(std::move(count.error()));
    if (auto row = count->step(); !row) return std::unexpected(std::move(row.error()));
    const auto n = static_cast<std::uint64_t>(count->int64(0));
    if (auto r = count->run(); !r) return std::unexpected(std::move(r.error()));
    std::array<std::uint8_t, 16> head = {'Z', 'O', 'L', 'T', 'M', 'L', 'S', '1'};
    for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    plain.insert(plain.end(), head.begin(), head.end());
    auto rows = c.prepare("SELECT key, value FROM mls ORDER BY key");
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (;;) {
      auto row = rows->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const crypto::ByteView k = rows->blob(0), v = rows->blob(1);
      put_u32(plain, k.size());
      plain.insert(plain.end(), k.begin(), k.end());
      put_u32(plain, v.size());
      plain.insert(plain.end(), v.begin(), v.end());
    }
  } else if (*mls != "none") {
    return std::unexpected(Error::storage(std::string(state_text::kCorrupt)));
  }
  return plain;
}

std::expected<std::shared_ptr<store::Database>, Error> open_state_database(const std::filesystem::path& dir,
                                                                           crypto::ByteView vault_key) {
  const std::filesystem::path path = database_path(dir);
  StateFile file = StateFile::create(dir, vault_key);
  const crypto::SecretBytes key = store::database_key(vault_key);
  if (file_exists(path)) {
    auto db = store::Database::open(path, key);
    if (!db) return std::unexpected(std::move(db.error()));
    auto held = holds_state((*db)->writer());
    if (!held) return std::unexpected(std::move(held.error()));
    // The number of its last save on disk, kept beside it: a database that holds less lost saves
    // it had made (its log cut or damaged), and is refused rather than opened as an older state.
    auto recorded = store::CommitRecord(path, key).read();
    if (!recorded) {
      (*db)->leave_files_untouched();
      return std::unexpected(store::refusal(Error::Mark::StateDamaged, recorded.error().text()));
    }
    if (*recorded && **recorded > 0) {
      std::uint64_t holds = 0;
      if (*held) {
        auto n = saves_number((*db)->writer());
        if (!n) return std::unexpected(std::move(n.error()));
        holds = *n;
      }
      if (holds < **recorded) {
        (*db)->leave_files_untouched();
        return std::unexpected((*db)->lost_saves());
      }
    }
    if (*held) {
      // Moved before, and the file was left behind by a stop right after the move.
      if (state_file_exists(dir))
        if (auto r = remove_old_file(file); !r) return std::unexpected(std::move(r.error()));
      // A database made before the search index, or with an earlier one, gets one of this layout:
      // its tables at once, its rows after start.
      if (auto r = prepare_search_index((*db)->writer()); !r) return std::unexpected(std::move(r.error()));
      // And one made before the activity's index, that one.
      if (auto r = ensure_activity_index((*db)->writer()); !r) return std::unexpected(std::move(r.error()));
      if (auto r = upgrade_state_tables((*db)->writer()); !r) return std::unexpected(std::move(r.error()));
      return std::move(*db);
    }
    // A move or a first save cut short: nothing of it was committed.
    db->reset();
    if (auto r = store::remove_database(path); !r) return std::unexpected(std::move(r.error()));
  }
  auto opened = open_state_file(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::shared_ptr<store::Database>();
  const crypto::SecretBytes& plaintext = **opened;

  auto db = store::Database::open(path, key);
  if (!db) return std::unexpected(std::move(db.error()));
  auto& w = (*db)->writer();
  {
    auto tx = store::Transaction::begin(w);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = create_state_tables(w); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_state_plaintext(w, plaintext); !r) return std::unexpected(std::move(r.error()));
    // Read back before the commit: what the file held, or nothing is moved.
    auto back = read_state_plaintext(w);
    if (!back) return std::unexpected(std::move(back.error()));
    auto want = split_state_plaintext(plaintext);
    if (!want) return std::unexpected(std::move(want.error()));
    auto got = split_state_plaintext(*back);
    if (!got) return std::unexpected(std::move(got.error()));
    const bool same_json = got->json == want->json || [&] {
      // A record the move wrote in the save's form: the same record read back.
      auto a = Saved::from_str(got->json);
      auto b = Saved::from_str(want->json);
      return a && b && *a == *b;
    }();
    const bool same_mls = got->mls_store.size() == want->mls_store.size() &&
                          std::equal(got->mls_store.begin(), got->mls_store.end(), want->mls_store.begin());
    if (!same_json || !same_mls)
      return std::unexpected(
          Error::storage("the state read back from the database differs from the state file"));
    if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  }
  // The whole state in the database file and its name on disk before the state file goes.
  if (auto r = (*db)->checkpoint(true); !r) return std::unexpected(std::move(r.error()));
  sync_dir(dir);
  if (auto r = remove_old_file(file); !r) return std::unexpected(std::move(r.error()));
  sync_dir(dir);
  log::debug(kDatabaseTarget, "the state file was moved into the state database");
  return std::move(*db);
}

namespace {

SavedRows::Digest digest_of(crypto::ByteView bytes) {
  const crypto::Bytes d = crypto::blake2b(bytes, 16);
  SavedRows::Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

SavedRows::Digest digest_of(std::string_view text) {
  return digest_of(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::expected<SavedRows, Error> SavedRows::read(store::Connection& c) {
  SavedRows out;
  auto members = c.prepare("SELECT name, json FROM members");
  if (!members) return std::unexpected(std::move(members.error()));
  for (;;) {
    auto row = members->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.members_[std::string(members->text(0))] = digest_of(members->text(1));
  }
  auto mode = meta_text(c, "mls");
  if (!mode) return std::unexpected(std::move(mode.error()));
  out.mls_mode_ = *mode;
  // The key store's rows are read when a save needs them all, not at the start: an engine over
  // them tells its changes apart.
  out.mls_complete_ = *mode != "rows";
  return out;
}

std::expected<void, Error> SavedRows::read_mls_rows(store::Connection& c) {
  if (mls_complete_) return {};
  auto mls = c.prepare("SELECT key, value FROM mls");
  if (!mls) return std::unexpected(std::move(mls.error()));
  std::map<std::string, Digest> all;
  for (;;) {
    auto row = mls->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const crypto::ByteView k = mls->blob(0);
    all[std::string(k.begin(), k.end())] = digest_of(mls->blob(1));
  }
  mls_ = std::move(all);
  mls_complete_ = true;
  return {};
}

std::expected<SavedRows::Written, Error> SavedRows::write(store::Connection& c, const State& st,
                                                          const std::vector<std::string>& conversations) {
  Written done;
  next_members_ = members_;
  next_mls_mode_ = mls_mode_;
  pending_ = true;

  // The members, by their text.
  std::optional<Error> failed;
  saved::write_members(st, [&](std::string_view key, crypto::ByteView json) {
    if (failed) return;
    const Digest d = digest_of(json);
    auto at = next_members_.find(std::string(key));
    if (at != next_members_.end() && at->second == d) return;
    const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
    auto up = c.prepare(
        "INSERT INTO members(pos, name, json) VALUES(?, ?, ?)"
        " ON CONFLICT(name) DO UPDATE SET json = excluded.json");
    if (!up) return void(failed = std::move(up.error()));
    if (auto r = up->bind(1, member_pos(key)).bind(2, key).bind(3, text).run(); !r)
      return void(failed = std::move(r.error()));
    next_members_[std::string(key)] = d;
    ++done.members;
  });
  if (failed) return std::unexpected(std::move(*failed));

  // The messages of the conversations named, row by row.
  for (const auto& conv : conversations) {
    if (!st.messages.has_list(conv)) {
      auto del = c.prepare("DELETE FROM messages WHERE conv = ?");
      if (!del) return std::unexpected(std::move(del.error()));
      if (auto r = del->bind(1, conv).run(); !r) return std::unexpected(std::move(r.error()));
      done.messages += static_cast<std::size_t>(c.changes());
      auto gone = c.prepare("DELETE FROM message_lists WHERE conv = ?");
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (auto r = gone->bind(1, conv).run(); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    auto listed = c.prepare("INSERT OR IGNORE INTO message_lists(conv) VALUES(?)");
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (auto r = listed->bind(1, conv).run(); !r) return std::unexpected(std::move(r.error()));
    std::vector<Digest> stored;
    {
      auto rows = c.prepare("SELECT json FROM messages WHERE conv = ? ORDER BY seq");
      if (!rows) return std::unexpected(std::move(rows.error()));
      rows->bind(1, conv);
      for (;;) {
        auto row = rows->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        stored.push_back(digest_of(rows->text(0)));
      }
    }
    std::int64_t seq = 0;
    for (const Message& m : st.messages.list(conv)) {
      Wiped text;
      m.serialize(text.text, jsonrec::Form::stored);
      const std::size_t at = static_cast<std::size_t>(seq);
      if (at < stored.size() && stored[at] == digest_of(text.text)) {
        ++seq;
        continue;
      }
      if (auto r = put_message_row(c, conv, seq, m, text.text); !r)
        return std::unexpected(std::move(r.error()));
      ++done.messages;
      ++seq;
    }
    auto cut = c.prepare("DELETE FROM messages WHERE conv = ? AND seq >= ?");
    if (!cut) return std::unexpected(std::move(cut.error()));
    if (auto r = cut->bind(1, conv).bind(2, seq).run(); !r) return std::unexpected(std::move(r.error()));
    done.messages += static_cast<std::size_t>(c.changes());
  }

  // The MLS key store, entry by entry.
  auto set_mode = [&](std::string_view mode) -> std::expected<void, Error> {
    if (next_mls_mode_ == mode) return {};
    auto st_mode = c.prepare(
        "INSERT INTO meta(name, value) VALUES('mls', ?)"
        " ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    if (!st_mode) return std::unexpected(std::move(st_mode.error()));
    if (auto r = st_mode->bind(1, mode).run(); !r) return r;
    // The key store kept whole goes with any other form.
    if (next_mls_mode_ == "whole")
      if (auto r = c.exec("DELETE FROM meta WHERE name = 'mls_whole'"); !r) return r;
    next_mls_mode_ = std::string(mode);
    ++done.mls;
    return {};
  };
  auto put_entry = [&](crypto::ByteView key, crypto::ByteView value) -> std::expected<void, Error> {
    std::string k(key.begin(), key.end());
    const Digest d = digest_of(value);
    auto at = mls_.find(k);
    if (!mls_cleared_ && at != mls_.end() && at->second == d) return {};
    auto put = c.prepare("INSERT OR REPLACE INTO mls(key, value) VALUES(?, ?)");
    if (!put) return std::unexpected(std::move(put.error()));
    if (auto r = put->bind_blob(1, key).bind_blob(2, value).run(); !r) return r;
    mls_written_[std::move(k)] = d;
    ++done.mls;
    return {};
  };
  auto remove_entry = [&](const std::string& k) -> std::expected<void, Error> {
    // Without every row's digest, a row not known here may still be stored.
    if (mls_cleared_ || (mls_complete_ && !mls_.contains(k))) return {};
    auto del = c.prepare("DELETE FROM mls WHERE key = ?");
    if (!del) return std::unexpected(std::move(del.error()));
    const crypto::ByteView key(reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
    if (auto r = del->bind_blob(1, key).run(); !r) return r;
    mls_written_[k] = std::nullopt;
    if (c.changes() > 0) ++done.mls;
    return {};
  };
  mls_written_.clear();
  mls_cleared_ = false;
  next_mls_mark_.reset();
  next_engine_.reset();

  if (st.mls) {
    // Only what the engine changed since the rows were its store.
    auto changes = st.mls->store_changes(mls_mode_ == "rows" ? mls_mark_ : std::nullopt);
    if (!changes) return std::unexpected(Error::from_core_text(std::move(changes.error())));
    if (*changes) {
      if ((*changes)->whole)
        if (auto r = read_mls_rows(c); !r) return std::unexpected(std::move(r.error()));
      if (auto r = set_mode("rows"); !r) return std::unexpected(std::move(r.error()));
      std::set<std::string> now;
      for (const auto& [key, value] : (*changes)->changed) {
        std::string k(key.begin(), key.end());
        std::expected<void, Error> r = value ? put_entry(key, *value) : remove_entry(k);
        if (!r) return std::unexpected(std::move(r.error()));
        if ((*changes)->whole) now.insert(std::move(k));
      }
      if ((*changes)->whole)
        for (const auto& [k, d] : mls_)
          if (!now.contains(k))
            if (auto r = remove_entry(k); !r) return std::unexpected(std::move(r.error()));
      next_mls_mark_ = (*changes)->mark;
      next_engine_ = st.mls;
      return done;
    }
  }

  // An engine that does not tell its changes apart: its whole export, compared entry by entry.
  crypto::SecretBytes blob;
  if (st.mls) {
    auto exported = st.mls->export_state();
    if (!exported) return std::unexpected(Error::from_core_text(std::move(exported.error())));
    blob = std::move(*exported);
  }
  if (auto r = read_mls_rows(c); !r) return std::unexpected(std::move(r.error()));
  auto clear_rows = [&]() -> std::expected<void, Error> {
    if (mls_.empty()) return {};
    if (auto r = c.exec("DELETE FROM mls"); !r) return r;
    done.mls += mls_.size();
    mls_cleared_ = true;
    return {};
  };
  auto entries = blob.empty() ? std::optional<std::vector<Entry>>() : split_blob(blob);
  if (blob.empty() || !entries) {
    if (auto r = clear_rows(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = set_mode(blob.empty() ? "none" : "whole"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = c.exec("DELETE FROM meta WHERE name = 'mls_whole'"); !r)
      return std::unexpected(std::move(r.error()));
    if (!blob.empty()) {
      auto whole = c.prepare("INSERT INTO meta(name, value) VALUES('mls_whole', ?)");
      if (!whole) return std::unexpected(std::move(whole.error()));
      if (auto r = whole->bind_blob(1, blob).run(); !r) return std::unexpected(std::move(r.error()));
      ++done.mls;
    }
    return done;
  }
  if (auto r = set_mode("rows"); !r) return std::unexpected(std::move(r.error()));
  std::set<std::string> now;
  for (const auto& e : *entries) {
    if (auto r = put_entry(e.key, e.value); !r) return std::unexpected(std::move(r.error()));
    now.emplace(e.key.begin(), e.key.end());
  }
  for (const auto& [k, d] : mls_)
    if (!now.contains(k))
      if (auto r = remove_entry(k); !r) return std::unexpected(std::move(r.error()));
  return done;
}

void SavedRows::committed() {
  if (!pending_) return;
  members_ = std::move(next_members_);
  if (mls_cleared_) mls_.clear();
  for (auto& [k, d] : mls_written_)
    if (d)
      mls_[k] = *d;
    else
      mls_.erase(k);
  mls_mode_ = std::move(next_mls_mode_);
  mls_mark_ = next_mls_mark_;
  // The engine's changes up to here are in the rows: it need not tell them any more.
  if (auto engine = next_engine_.lock(); engine && mls_mark_) engine->store_changes_saved(*mls_mark_);
  next_members_.clear();
  mls_written_.clear();
  mls_cleared_ = false;
  next_mls_mark_.reset();
  next_engine_.reset();
  pending_ = false;
}

void SavedRows::restored(const MlsAccess& engine) {
  if (mls_mode_ == "rows") mls_mark_ = engine.store_origin();
}

}  // namespace zolt_client::inline state

// ---- the saves of a data folder

namespace zolt_client::inline state {

struct StateFile::Saves {
  // Also held by the reads of the messages' rows, which a save's own writing may make.
  std::recursive_mutex m;
  std::shared_ptr<store::Database> db;
  std::optional<SavedRows> rows;
  bool tables = false;        // the database holds the tables (committed)
  std::uint64_t commit = 0;   // the id of the last commit, unique in the process
  std::uint64_t count = 0;    // commits made
  std::uint64_t flushed = 0;  // commits on disk: the first `flushed` of them
  bool removed = false;       // nothing is written after the state was removed
  bool failing = false;
  std::uint64_t saved = 0;  // the number of the last save the database holds (meta "saves")
  // Where that number is kept beside the database, written once a save is on disk.
  std::optional<store::CommitRecord> record;
  // For the proof of the state's age (age.cpp): the number the database held when it was opened,
  // the number of the last save on disk, and the proof.
  std::uint64_t opened = 0;
  std::uint64_t durable = 0;
  std::shared_ptr<AgeKeeper> age;
  // Those waiting for `m` (but the search index's work, which ends its step when one does).
  std::atomic<int> waiting{0};
  // The data folder is this program's while the database is open (folder_lock.hpp).
  std::shared_ptr<const FolderLock> folder;
  // Told of the database's damage, also when it opens after they asked.
  std::vector<std::function<void(const Error&)>> damage_listeners;
};

struct SavesAccess {
  static StateFile::Saves& of(const StateFile& f) { return *f.saves_; }
  static std::shared_ptr<StateFile::Saves> shared(const StateFile& f) { return f.saves_; }
  static const crypto::SecretBytes& key(const StateFile& f) { return f.key_; }
};

namespace {

// The saves' mutex, taken by all but the search index's work: while one waits for it, that work
// ends its step after the row at hand.
class SavesLock {
 public:
  explicit SavesLock(StateFile::Saves& s) : s_(s) {
    if (s_.m.try_lock()) return;
    s_.waiting.fetch_add(1);
    s_.m.lock();
    s_.waiting.fetch_sub(1);
  }
  ~SavesLock() { s_.m.unlock(); }
  SavesLock(const SavesLock&) = delete;
  SavesLock& operator=(const SavesLock&) = delete;

 private:
  StateFile::Saves& s_;
};

std::atomic<std::uint64_t> commit_ids{0};

using By = Messages::Rows::By;
constexpr std::array<By, 7> kScans = {By::all,  By::id,     By::thread, By::reply_to,
                                      By::file, By::unread, By::up_to};

// The accessor's read of a conversation's rows, each by its own index: the order's index would
// answer the order but walk the whole chat.
std::string row_scan_sql(By by, bool newest, bool limited) {
  std::string sql;
  switch (by) {
    case By::all:
      sql = "SELECT seq, json FROM messages WHERE conv = ?1";
      break;
    case By::id:
      sql = "SELECT seq, json FROM messages INDEXED BY messages_id WHERE conv = ?1 AND id = ?2";
      break;
    case By::thread:
      sql = "SELECT seq, json FROM messages INDEXED BY messages_thread WHERE conv = ?1 AND thread = ?2";
      break;
    case By::reply_to:
      sql = "SELECT seq, json FROM messages INDEXED BY messages_reply WHERE conv = ?1 AND reply_to = ?2";
      break;
    case By::file:
      sql = "SELECT seq, json FROM messages INDEXED BY messages_file WHERE file = ?2 AND conv = ?1";
      break;
    case By::unread:
      sql = "SELECT seq, json FROM messages INDEXED BY messages_unread WHERE conv = ?1 AND unread = 1";
      break;
    case By::up_to:
      sql = "SELECT seq, json FROM messages INDEXED BY messages_up WHERE conv = ?1 AND up <= ?2";
      break;
  }
  sql += newest ? " ORDER BY seq DESC" : " ORDER BY seq";
  if (limited) sql += " LIMIT ?3";
  return sql;
}

constexpr std::string_view kCountRows = "SELECT count(*) FROM messages WHERE conv = ?";
constexpr std::string_view kEarliestUp =
    "SELECT seq, up FROM messages INDEXED BY messages_up WHERE conv = ? AND up IS NOT NULL ORDER BY up";
constexpr std::string_view kCarrying =
    "SELECT DISTINCT conv FROM messages INDEXED BY messages_file WHERE file = ? ORDER BY conv";

// The messages' rows as the folder's last commit holds them (and, within a save, as it writes
// them), on the writer's connection.
class SavedMessageRows final : public Messages::Rows {
 public:
  explicit SavedMessageRows(std::shared_ptr<StateFile::Saves> saves) : saves_(std::move(saves)) {}

  bool scan(std::string_view conversation, const Ask& ask, const Visit& visit) override {
    SavesLock l(*saves_);
    if (!saves_->db) return true;  // removed: nothing is left
    const bool limited = ask.limit != static_cast<std::size_t>(-1);
    const std::string sql = row_scan_sql(ask.by, ask.newest, limited);
    auto st = saves_->db->writer().prepare(sql);
    if (!st) return false;
    st->bind(1, conversation);
    if (ask.by == By::up_to)
      st->bind(2, clamp64(ask.up));
    else if (ask.by != By::all && ask.by != By::unread)
      st->bind(2, ask.key);
    if (limited) st->bind(3, clamp64(ask.limit));
    for (;;) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) return true;
      auto m = Message::from_str(st->text(1));
      if (!m) return false;
      if (!visit(st->int64(0), std::move(*m))) return true;
    }
  }

  bool count(std::string_view conversation, std::size_t& n) override {
    SavesLock l(*saves_);
    n = 0;
    if (!saves_->db) return true;
    auto st = saves_->db->writer().prepare(kCountRows);
    if (!st) return false;
    st->bind(1, conversation);
    auto row = st->step();
    if (!row || !*row) return false;
    n = static_cast<std::size_t>(st->int64(0));
    return st->run().has_value();
  }

  bool earliest(std::string_view conversation, const std::function<bool(std::int64_t)>& skip,
                std::optional<std::uint64_t>& up) override {
    SavesLock l(*saves_);
    up.reset();
    if (!saves_->db) return true;
    auto st = saves_->db->writer().prepare(kEarliestUp);
    if (!st) return false;
    st->bind(1, conversation);
    for (;;) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) return true;
      if (skip(st->int64(0))) continue;
      up = static_cast<std::uint64_t>(st->int64(1));
      return true;
    }
  }

  const void* source() const override { return saves_.get(); }

  bool carrying(std::string_view attachment, std::vector<std::string>& conversations) override {
    SavesLock l(*saves_);
    conversations.clear();
    if (!saves_->db) return true;
    auto st = saves_->db->writer().prepare(kCarrying);
    if (!st) return false;
    st->bind(1, attachment);
    for (;;) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) return true;
      conversations.emplace_back(st->text(0));
    }
  }

 private:
  std::shared_ptr<StateFile::Saves> saves_;
};

// The MLS key store's rows as the folder's last commit holds them, on the writer's connection:
// what an engine restored over them reads when it first needs an entry.
class SavedMlsRows final : public MlsStoreRows {
 public:
  explicit SavedMlsRows(std::shared_ptr<StateFile::Saves> saves) : saves_(std::move(saves)) {}

  std::expected<std::optional<crypto::SecretBytes>, MlsError> read(crypto::ByteView key) override {
    std::lock_guard l(saves_->m);
    if (!saves_->db) return std::optional<crypto::SecretBytes>();  // removed: nothing is left
    auto st = saves_->db->writer().prepare("SELECT value FROM mls WHERE key = ?");
    if (!st) return std::unexpected(MlsError(st.error().to_string()));
    st->bind_blob(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(MlsError(row.error().to_string()));
    if (!*row) return std::optional<crypto::SecretBytes>();
    const crypto::ByteView v = st->blob(0);
    crypto::SecretBytes out(v.begin(), v.end());
    if (auto done = st->run(); !done) return std::unexpected(MlsError(done.error().to_string()));
    return std::optional<crypto::SecretBytes>(std::move(out));
  }

  std::expected<void, MlsError> for_each(
      const std::function<void(crypto::ByteView key, crypto::ByteView value)>& visit) override {
    std::lock_guard l(saves_->m);
    if (!saves_->db) return {};
    auto st = saves_->db->writer().prepare("SELECT key, value FROM mls ORDER BY key");
    if (!st) return std::unexpected(MlsError(st.error().to_string()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(MlsError(row.error().to_string()));
      if (!*row) return {};
      visit(st->blob(0), st->blob(1));
    }
  }

 private:
  std::shared_ptr<StateFile::Saves> saves_;
};

// The database of the folder once it holds a state, or a new one when `create`.
std::expected<void, Error> open_saves(const StateFile& f, StateFile::Saves& s, bool create) {
  if (s.db) return {};
  if (!create && !state_stored(f.dir())) return {};
  if (!s.folder) {
    auto folder = FolderLock::take(f.dir());
    if (!folder) return std::unexpected(std::move(folder.error()));
    s.folder = std::move(*folder);
  }
  auto db = open_state_database(f.dir(), SavesAccess::key(f));
  if (!db) return std::unexpected(std::move(db.error()));
  const crypto::SecretBytes key = store::database_key(SavesAccess::key(f));
  if (*db) {
    auto rows = SavedRows::read((*db)->writer());
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto saved = saves_number((*db)->writer());
    if (!saved) return std::unexpected(std::move(saved.error()));
    s.rows = std::move(*rows);
    s.tables = true;
    s.saved = *saved;
    s.opened = s.durable = *saved;
    s.record.emplace(database_path(f.dir()), key);
    s.db = std::move(*db);
    for (const auto& told : s.damage_listeners) s.db->on_damage(told);
    return {};
  }
  if (!create) return {};
  // A new database counts its saves from none: a record left by an earlier one goes.
  std::error_code gone;
  std::filesystem::remove(store::CommitRecord::path_of(database_path(f.dir())), gone);
  auto fresh = store::Database::open(database_path(f.dir()), key);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  s.rows = SavedRows{};
  s.tables = false;
  s.saved = 0;
  s.record.emplace(database_path(f.dir()), key);
  s.db = std::move(*fresh);
  for (const auto& told : s.damage_listeners) s.db->on_damage(told);
  return {};
}

// `text` is the scratch buffer of one save: it is zeroed when freed, as every copy of state text.
std::expected<void, Error> put_message(store::Connection& c, const std::string& conv, std::int64_t at,
                                       const Message& m, crypto::SecretBytes& text) {
  text.clear();
  {
    SecretSink sink(text);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    jsonrec::Codec<Message>::write(w, m);
  }
  const std::string_view json(reinterpret_cast<const char*>(text.data()), text.size());
  return put_message_row(c, conv, at, m, json);
}

}  // namespace

StateFile StateFile::create(const std::filesystem::path& dir, crypto::ByteView key) {
  return StateFile(dir / kStateFileName, crypto::to_secret(key), std::make_shared<Saves>());
}

bool state_file_exists(const std::filesystem::path& dir) {
  return file_exists(dir / kStateFileName);
}

bool StateFile::exists() const {
  return state_stored(dir());
}

void StateFile::fail_saves(bool on) const {
  SavesLock l(*saves_);
  saves_->failing = on;
}

std::uint64_t StateFile::saves_committed() const {
  SavesLock l(*saves_);
  return saves_->count;
}

std::expected<void, Error> PendingSave::write_kept(std::optional<PendingSave>& later) {
  if (!later) return {};
  PendingSave pending = std::move(*later);
  later.reset();
  return std::move(pending).write();
}

std::expected<void, Error> PendingSave::write() && {
  StateFile::Saves& s = SavesAccess::of(file_);
  std::function<std::expected<void, Error>()> flush;
  std::uint64_t made = 0;
  std::uint64_t saved = 0;
  std::optional<store::CommitRecord> record;
  {
    SavesLock l(s);
    if (s.removed) return std::unexpected(Error::storage(std::string(state_text::kRemoved)));
    if (!s.db || s.flushed >= number_) return {};
    flush = s.db->log_flush();
    made = s.count;
    saved = s.saved;
    record = s.record;
  }
  // Without the saves' mutex: the next commit, under the client-state lock, does not wait for the
  // disk either.
  if (auto r = flush(); !r) return r;
  // On disk: the record beside the database says so, where damage to the log cannot undo it.
  if (record && saved > 0)
    if (auto r = record->write(saved); !r) return r;
  SavesLock l(s);
  s.flushed = std::max(s.flushed, made);
  s.durable = std::max(s.durable, saved);
  return {};
}

SaveMarks save_marks(const StateFile& file) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  return SaveMarks{s.opened, s.durable, s.age};
}

void set_age_keeper(const StateFile& file, std::shared_ptr<AgeKeeper> keeper) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  s.age = std::move(keeper);
}

void count_saves_from(const StateFile& file, std::uint64_t n) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  s.saved = std::max(s.saved, n);
}

void on_state_damage(const StateFile& file, std::function<void(const Error&)> f) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  s.damage_listeners.push_back(f);
  if (s.db) s.db->on_damage(std::move(f));
}

std::optional<Error> state_damage(const StateFile& file) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  return s.db ? s.db->damage() : std::nullopt;
}

void retire_state(const StateFile& file) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  s.removed = true;
  if (s.db) s.db->leave_files_untouched();
  s.db.reset();
  s.record.reset();
  s.rows.reset();
  s.tables = false;
  s.commit = 0;
}

std::expected<void, Error> remove_state_file(const StateFile& file) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  s.removed = true;
  // Closed before its files go, so nothing of it is written after.
  s.db.reset();
  s.record.reset();
  s.rows.reset();
  s.tables = false;
  s.commit = 0;
  if (auto r = store::remove_database(database_path(file.dir())); !r) return r;
  if (auto r = remove_old_file(file); !r) return r;
  sync_dir(file.dir());
  return {};
}

std::expected<std::size_t, Error> write_message_rows(store::Connection& c, const Messages& messages,
                                                     bool whole) {
  std::size_t n = 0;
  std::optional<Error> failed;
  crypto::SecretBytes text;
  text.reserve(4096);
  auto put = [&](const std::string& conv) {
    return [&failed, &c, &n, &conv, &text](std::int64_t at, const Message& m) {
      if (failed) return;
      if (auto r = put_message(c, conv, at, m, text); !r) return void(failed = std::move(r.error()));
      ++n;
    };
  };
  auto run = [&](std::string_view sql, const std::string& conv) -> std::expected<void, Error> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = st->bind(1, conv).run(); !r) return r;
    n += static_cast<std::size_t>(c.changes());
    return {};
  };
  auto list_whole = [&](const std::string& conv) -> std::expected<void, Error> {
    if (auto r = run("DELETE FROM messages WHERE conv = ?", conv); !r) return r;
    if (!messages.has_list(conv)) return run("DELETE FROM message_lists WHERE conv = ?", conv);
    if (auto r = run("INSERT OR IGNORE INTO message_lists(conv) VALUES(?)", conv); !r) return r;
    messages.for_each_placed(conv, put(conv));
    if (failed) return std::unexpected(std::move(*failed));
    return {};
  };
  if (whole) {
    // Read before their rows go.
    messages.hold_all();
    if (messages.unreadable())
      return std::unexpected(Error::storage("state: the stored messages do not read"));
    // Counted, so a history emptied is committed.
    for (const char* sql : {"DELETE FROM messages", "DELETE FROM message_lists"}) {
      if (auto r = c.exec(sql); !r) return std::unexpected(std::move(r.error()));
      n += static_cast<std::size_t>(c.changes());
    }
    for (const std::string& conv : messages.lists())
      if (auto r = list_whole(conv); !r) return std::unexpected(std::move(r.error()));
    return n;
  }
  for (const auto& [conv, changes] : messages.journal().lists) {
    if (changes.whole || !messages.has_list(conv)) {
      if (auto r = list_whole(conv); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (auto r = run("INSERT OR IGNORE INTO message_lists(conv) VALUES(?)", conv); !r)
      return std::unexpected(std::move(r.error()));
    for (const std::int64_t at : changes.gone) {
      auto del = c.prepare("DELETE FROM messages WHERE conv = ? AND seq = ?");
      if (!del) return std::unexpected(std::move(del.error()));
      if (auto r = del->bind(1, conv).bind(2, at).run(); !r) return std::unexpected(std::move(r.error()));
      n += static_cast<std::size_t>(c.changes());
    }
    messages.for_places(conv, changes.put, put(conv));
    if (failed) return std::unexpected(std::move(*failed));
  }
  return n;
}

std::expected<std::uint64_t, Error> commit_state(const StateFile& file, const State& st) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  if (s.removed) return std::unexpected(Error::storage(std::string(state_text::kRemoved)));
  if (auto r = open_saves(file, s, true); !r) return std::unexpected(std::move(r.error()));
  store::Connection& c = s.db->writer();
  // Put in the log under the client-state lock; its write flushes the log to the disk once the
  // lock is released (a save under the lock flushes it at once).
  auto tx = store::Transaction::begin(c, store::Transaction::Flush::later);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (!s.tables)
    if (auto r = create_state_tables(c); !r) return std::unexpected(std::move(r.error()));
  auto members = s.rows->write(c, st, {});
  if (!members) return std::unexpected(std::move(members.error()));
  // Messages not read from or written by the last commit, or emptied since, are written whole.
  const bool whole = s.commit == 0 || st.messages.base() != s.commit || st.messages.journal().all;
  // A list that did not read would be written short: nothing is committed.
  if (st.messages.unreadable())
    return std::unexpected(Error::storage("state: the stored messages do not read"));
  auto messages = write_message_rows(c, st.messages, whole);
  if (!messages) return std::unexpected(std::move(messages.error()));
  if (s.failing) return std::unexpected(Error::storage("disk I/O error"));
  if (st.messages.unreadable())
    return std::unexpected(Error::storage("state: the stored messages do not read"));
  if (s.tables && members->members == 0 && members->mls == 0 && *messages == 0) {
    // Nothing changed: the stored state already is this one, and nothing is written.
    s.rows->committed();
    if (s.flushed == s.count) ++s.flushed;
    ++s.count;
    st.messages.bind(std::make_shared<SavedMessageRows>(SavesAccess::shared(file)));
    st.messages.committed(s.commit);
    return s.count;
  }
  // Its number, which the record beside the database takes once the save is on disk.
  {
    auto number = c.prepare(kPutSaves);
    if (!number) return std::unexpected(std::move(number.error()));
    if (auto r = number->bind(1, static_cast<std::int64_t>(s.saved + 1)).run(); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  ++s.saved;
  s.rows->committed();
  s.tables = true;
  s.commit = ++commit_ids;
  ++s.count;
  // From now on the lists' rows are these; a list held in memory may leave it.
  st.messages.bind(std::make_shared<SavedMessageRows>(SavesAccess::shared(file)));
  st.messages.committed(s.commit);
  if (SharedState* shared = st.behind.shared()) shared->committed.publish(s.db, s.commit);
  return s.count;
}

std::expected<std::optional<State>, Error> restore_saved_state(const StateFile& file,
                                                               const MlsRestoreWithKey& restore,
                                                               const net::Environment& env) {
  return restore_saved_state(file, restore, nullptr, env);
}

std::expected<std::optional<State>, Error> restore_saved_state(const StateFile& file,
                                                               const MlsRestoreWithKey& restore,
                                                               const MlsRestoreOverRows& over_rows,
                                                               const net::Environment& env) {
  StateFile::Saves& s = SavesAccess::of(file);
  SavesLock l(s);
  if (auto r = open_saves(file, s, false); !r) return std::unexpected(std::move(r.error()));
  if (!s.db) return std::optional<State>();
  store::Connection& c = s.db->writer();
  // What failed on a damaged page (the engine's reading of its rows too) is that damage.
  auto failed = [&](Error e) { return std::unexpected(s.db->damage().value_or(std::move(e))); };
  // The MLS store kept as rows is read entry by entry as the engine needs it: a start reads none
  // of the groups.
  bool rows = false;
  if (over_rows) {
    auto mode = meta_text(c, "mls");
    if (!mode) return failed(std::move(mode.error()));
    rows = *mode == "rows";
  }
  // The small members (and the MLS store through the record unless it stays in its rows), the
  // messages straight from their rows with their places (no text of the whole history is built).
  auto plain = read_state_plaintext(c, false, !rows);
  if (!plain) return failed(std::move(plain.error()));
  auto source = std::make_shared<SavedMlsRows>(SavesAccess::shared(file));
  auto st =
      rows ? restore_state(*plain, file,
                           MlsRestoreWithKey([&](std::string_view id, crypto::ByteView key,
                                                 crypto::ByteView) { return over_rows(id, key, source); }),
                           env)
           : restore_state(*plain, file, restore, env);
  if (!st) return failed(std::move(st.error()));
  // The engine holds the stored key store as it is: a save writes only what it changes next.
  if (st->mls && s.rows) s.rows->restored(*st->mls);
  // Every list is read from its rows when it is used.
  st->messages =
      Messages(std::make_shared<SavedMessageRows>(SavesAccess::shared(file)), st->messages.lists());
  if (st->messages.unreadable()) return failed(Error::storage(std::string(state_text::kCorrupt)));
  s.commit = ++commit_ids;
  st->messages.committed(s.commit);
  return std::optional<State>(std::move(*st));
}

void publish_committed(const State& st) {
  SharedState* shared = st.behind.shared();
  if (!shared || !st.file) return;
  StateFile::Saves& s = SavesAccess::of(*st.file);
  SavesLock l(s);
  if (s.removed || !s.db || !s.tables) return;
  // A database read but not yet written by this process still needs a number of its own.
  shared->committed.publish(s.db, s.commit != 0 ? s.commit : ++commit_ids);
}

std::vector<ReadStatement> message_row_statements() {
  std::vector<ReadStatement> out;
  for (By by : kScans)
    for (bool newest : {false, true})
      for (bool limited : {false, true})
        // Every row of a list, streamed for what walks a whole chat.
        out.push_back({"rows by " + std::to_string(static_cast<int>(by)), row_scan_sql(by, newest, limited),
                       by == By::all ? Walk::chat : Walk::none});
  // The count of a list's rows: its index's entries for the conversation.
  out.push_back({"count", std::string(kCountRows), Walk::chat});
  out.push_back({"earliest time up", std::string(kEarliestUp), Walk::none});
  out.push_back({"carrying an attachment", std::string(kCarrying), Walk::none});
  return out;
}

std::jthread start_index_work(const StateFile& file) {
  std::weak_ptr<StateFile::Saves> weak = SavesAccess::shared(file);
  return std::jthread([weak](std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // A step on the writer ends as soon as a save (or a read of the rows on the writer) waits for
    // it, after the row at hand, and at the latest after this long; then a pause a quarter as
    // long, so the work takes about four fifths of a processor. Each part of this many rows is
    // written as one piece of the index.
    constexpr auto kLongest = std::chrono::milliseconds(400);
    constexpr std::size_t kPart = 8192;
    std::mutex m;
    std::condition_variable_any cv;
    const auto began = Clock::now();
    // What is left, read on a reader: the writer is not held for it.
    std::optional<SearchIndexFill> fill;
    {
      std::shared_ptr<store::Database> db;
      {
        auto s = weak.lock();
        if (!s || stop.stop_requested()) return;
        SavesLock l(*s);
        if (s->removed || !s->db || !s->tables) return;
        db = s->db;
      }
      auto reader = db->reader();
      if (!reader) return log::warn(kDatabaseTarget, "the search index: " + reader.error().to_string());
      auto planned = SearchIndexFill::plan(**reader);
      if (!planned) return log::warn(kDatabaseTarget, "the search index: " + planned.error().to_string());
      fill = std::move(*planned);
    }
    for (;;) {
      bool more = false;
      Clock::time_point t;
      {
        auto s = weak.lock();
        if (!s || stop.stop_requested()) return;
        std::lock_guard l(s->m);
        if (s->removed || !s->db || !s->tables) return;
        t = Clock::now();
        auto done = fill->step(s->db->writer(), kPart, [&] {
          return stop.stop_requested() || s->waiting.load() > 0 || Clock::now() - t > kLongest;
        });
        if (!done) {
          // Left for the next start, which goes on from where this one stopped.
          log::warn(kDatabaseTarget, "the search index: " + done.error().to_string());
          (void)SearchIndexFill::give_up(s->db->writer());
          return;
        }
        more = *done;
      }
      if (!more) {
        log::debug(
            kDatabaseTarget,
            "the search index is whole after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()) +
                " ms");
        return;
      }
      std::unique_lock l(m);
      cv.wait_for(l, stop, (Clock::now() - t) / 4, [] { return false; });
    }
  });
}

std::expected<std::optional<crypto::SecretBytes>, Error> read_saved_state(const StateFile& file) {
  const std::filesystem::path path = database_path(file.dir());
  if (file_exists(path)) {
    auto c = store::Connection::open(path, store::database_key(SavesAccess::key(file)),
                                     store::Connection::Access::update);
    if (!c) return std::unexpected(std::move(c.error()));
    auto held = holds_state(**c);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) {
      auto plain = read_state_plaintext(**c);
      if (!plain) return std::unexpected(std::move(plain.error()));
      return std::optional<crypto::SecretBytes>(std::move(*plain));
    }
  }
  return open_state_file(file);
}

}  // namespace zolt_client::inline state

namespace zolt_client::inline state {

std::expected<std::optional<Message::List>, Error> read_message_rows(store::Connection& c,
                                                                     std::string_view conversation) {
  auto listed = c.prepare("SELECT 1 FROM message_lists WHERE conv = ?");
  if (!listed) return std::unexpected(std::move(listed.error()));
  listed->bind(1, conversation);
  auto found = listed->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<Message::List>();
  if (auto r = listed->run(); !r) return std::unexpected(std::move(r.error()));
  auto rows = c.prepare("SELECT json FROM messages WHERE conv = ? ORDER BY seq");
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conversation);
  Message::List out;
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto m = Message::from_str(rows->text(0));
    if (!m) return std::unexpected(Error::storage("state: " + m.error().text()));
    out.push_back(std::move(*m));
  }
  return std::optional<Message::List>(std::move(out));
}

std::expected<void, Error> for_each_message_row(
    store::Connection& c, const std::function<void(const std::string& conversation, const Message&)>& visit) {
  auto rows = c.prepare("SELECT conv, json FROM messages ORDER BY conv, seq");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::string conv;
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (rows->text(0) != conv) conv = std::string(rows->text(0));
    auto m = Message::from_str(rows->text(1));
    if (!m) return std::unexpected(Error::storage("state: " + m.error().text()));
    visit(conv, *m);
  }
}

std::expected<std::map<std::string, crypto::SecretBytes>, Error> read_client_records(store::Connection& c) {
  std::map<std::string, crypto::SecretBytes> out;
  const std::string_view prefix = kClientRecordPrefix;
  auto take = [&](crypto::ByteView key, crypto::ByteView value) {
    if (key.size() < prefix.size() || std::memcmp(key.data(), prefix.data(), prefix.size()) != 0) return;
    out[std::string(reinterpret_cast<const char*>(key.data()) + prefix.size(), key.size() - prefix.size())] =
        crypto::to_secret(value);
  };
  auto mode = meta_text(c, "mls");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode == "rows") {
    // The prefix's range of keys, by the index of the key store's rows.
    std::string end(prefix);
    end.back() = static_cast<char>(end.back() + 1);
    auto st = c.prepare("SELECT key, value FROM mls WHERE key >= ? AND key < ?");
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind_blob(1, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(prefix.data()), prefix.size()))
        .bind_blob(2, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(end.data()), end.size()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      take(st->blob(0), st->blob(1));
    }
  } else if (*mode == "whole") {
    auto st = c.prepare("SELECT value FROM meta WHERE name = 'mls_whole'");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row)
      if (auto entries = split_blob(st->blob(0)))
        for (const auto& e : *entries) take(e.key, e.value);
  }
  return out;
}

}  // namespace zolt_client::inline state
