#include "zolt_client/state/reads.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "crypto/bytes.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"

namespace zolt_client::inline state {
namespace {

constexpr log::Target kSearchTarget("search");

constexpr const char* kLower = "zolt_lower";

std::optional<std::string> lower(std::string_view text) {
  return text::to_lower_full(text);
}

// Every connection's SQL can lower-case a text as the search does: the triggers do.
const bool kRegistered = [] {
  store::add_text_function(kLower, &lower);
  return true;
}();

// What the search looks through of a message's record text `j`, before it is lower-cased: the
// body, a space and the attachment's name; NULL for a system line or a deleted message. Read in
// SQL, so no copy of the text is left on the heap.
std::string raw_text_of(const std::string& j) {
  return "(CASE WHEN json_type(" + j + ", '$.system') = 'text' OR json_type(" + j +
         ", '$.deleted') = 'true' THEN NULL ELSE coalesce(json_extract(" + j +
         ", '$.body'), '') || ' ' || (CASE WHEN json_type(" + j +
         ", '$.att.name') = 'text' THEN json_extract(" + j + ", '$.att.name') ELSE '' END) END)";
}
std::string search_text_of(const std::string& j) {
  return std::string(kLower) + "(" + raw_text_of(j) + ")";
}
// Whether a message can be found at all: not a system line, not deleted.
std::string searchable(const std::string& j) {
  return "(json_type(" + j + ", '$.system') IS NOT 'text' AND json_type(" + j +
         ", '$.deleted') IS NOT 'true')";
}

// A searchable row's key: the second of its time (unix ms from 0 up to 2^43 - 2, in seconds) above
// 4 bits that keep 16 rows of the same second apart, so the index answers the newest first. Keys
// lie close together, which keeps the index small: it stores the gaps between them. Past 16 rows
// of one second a row takes the key after the highest: it is then looked at too early, never too
// late.
constexpr int kKeyBits = 4;
std::string base_of(const std::string& ts);
std::string key_of(std::string_view ts) {
  const std::string base = base_of(std::string(ts));
  const std::string top = "(SELECT key FROM search_keys WHERE key BETWEEN " + base + " AND " + base +
                          " + 15 ORDER BY key DESC LIMIT 1)";
  return "CASE WHEN " + top + " IS NULL THEN " + base + " WHEN " + top + " < " + base + " + 15 THEN " + top +
         " + 1 ELSE (SELECT max(key) FROM search_keys) + 1 END";
}

// The lowest key a row of time `ts` (unix ms) can have: every row of its second, or of a later
// one, has this key or a higher one.
std::int64_t lowest_key(std::uint64_t ts) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ts, 8796093022206) / 1000) << kKeyBits;
}

// The number the index knows a conversation by.
std::string conv_number(std::string_view conv) {
  return "(SELECT n FROM search_convs WHERE conv = " + std::string(conv) + ")";
}

// The lowest key of a second, in SQL, for the time `ts`.
std::string base_of(const std::string& ts) {
  return "((min(max(" + ts + ", 0), 8796093022206) / 1000) << 4)";
}

// The key of the conversation numbered `cn`'s row `seq` of time `ts`: among the 16 of its second,
// else among those that went past them; NULL when it has none.
std::string key_in_index(const std::string& cn, const std::string& seq, const std::string& ts) {
  return "coalesce((SELECT key FROM search_keys WHERE key BETWEEN " + base_of(ts) + " AND " + base_of(ts) +
         " + 15 AND cn = " + cn + " AND seq = " + seq +
         "), (SELECT key FROM search_spilled WHERE cn = " + cn + " AND seq = " + seq + "))";
}

// The row `o` (new, or a message row) put into the index: its conversation numbered, its key, its
// words under the key and, past the 16 keys of its second, the key listed apart. (Inside a trigger
// the statement that fires it decides what a conflict does: the number is asked for only when it
// is missing; the key is the row the trigger inserted last.)
std::string put_row(const std::string& o) {
  const std::string when = " WHERE " + searchable(o + ".json");
  return "INSERT INTO search_convs(conv) SELECT " + o + ".conv" + when +
         " AND NOT EXISTS (SELECT 1 FROM search_convs WHERE conv = " + o +
         ".conv); INSERT INTO search_keys(key, cn, seq) SELECT " + key_of(o + ".ts") + ", " +
         conv_number(o + ".conv") + ", " + o + ".seq" + when +
         "; INSERT INTO search_words(rowid, text) SELECT last_insert_rowid(), " +
         search_text_of(o + ".json") + when + "; INSERT INTO search_spilled(cn, seq, key) SELECT " +
         conv_number(o + ".conv") + ", " + o + ".seq, last_insert_rowid()" + when +
         " AND last_insert_rowid() > " + base_of(o + ".ts") + " + 15;";
}
// The row `o` (old) taken out of the index.
std::string take_row(const std::string& o) {
  return "DELETE FROM search_keys WHERE key = " +
         key_in_index(conv_number(o + ".conv"), o + ".seq", o + ".ts") + ";";
}

std::string triggers_sql();

std::string index_sql() {
  return
      // the conversations by number, so the map below holds a small number for each row
      "CREATE TABLE search_convs(n INTEGER PRIMARY KEY, conv TEXT NOT NULL UNIQUE);"
      // every message that can be found by its key (newest last); a row's key is found from its
      // time (one of the 16 keys of its second), and the few past those are listed apart, so
      // no index of rows beside it is written in scattered places
      "CREATE TABLE search_keys(key INTEGER PRIMARY KEY, cn INTEGER NOT NULL, seq INTEGER NOT NULL);"
      "CREATE TABLE search_spilled(cn INTEGER NOT NULL, seq INTEGER NOT NULL, key INTEGER NOT NULL,"
      " PRIMARY KEY(cn, seq)) WITHOUT ROWID;"
      // its words: which rows hold each run of three characters of the lower-cased search text, no
      // copy of the text and no places within it (a row found is read and its text compared);
      // segments merged sixteen at a time, which writes them again less often
      "CREATE VIRTUAL TABLE search_words USING fts5(text, content='', contentless_delete=1, detail=none,"
      " tokenize='trigram case_sensitive 1');"
      "INSERT INTO search_words(search_words, rank) VALUES('automerge', 16);" +
      triggers_sql();
}

// The triggers that keep the index with the messages' rows, in the transaction that writes them.
// The words are put by the statement that puts the key (a trigger of its own would make every key
// put a statement of its own, and the index writes what it holds at each one).
std::string triggers_sql() {
  return "CREATE TRIGGER search_words_gone AFTER DELETE ON search_keys BEGIN"
         " DELETE FROM search_words WHERE rowid = old.key;"
         " DELETE FROM search_spilled WHERE cn = old.cn AND seq = old.seq AND key = old.key; END;"
         "CREATE TRIGGER messages_words_put AFTER INSERT ON messages BEGIN " +
         put_row("new") +
         " END;"
         "CREATE TRIGGER messages_words_gone AFTER DELETE ON messages BEGIN " +
         take_row("old") +
         " END;"
         "CREATE TRIGGER messages_words_change AFTER UPDATE OF conv, seq, ts, json ON messages"
         " WHEN old.conv IS NOT new.conv OR old.seq IS NOT new.seq OR old.ts IS NOT new.ts OR " +
         raw_text_of("old.json") + " IS NOT " + raw_text_of("new.json") + " BEGIN " + take_row("old") + " " +
         put_row("new") + " END;";
}

// The index's tables and the triggers that keep it.
constexpr std::array<std::string_view, 4> kTables = {"search_words", "search_keys", "search_spilled",
                                                     "search_convs"};
constexpr std::array<std::string_view, 4> kTriggers = {"search_words_gone", "messages_words_put",
                                                       "messages_words_gone", "messages_words_change"};
// The trigger of the layout's first form, which put the words when a key was put.
constexpr std::string_view kKeyTrigger = "search_words_put";

// How the index merges the parts it is written in: as a rule, sixteen of a level at a time, a
// little with each write; while it is filled after start, not at all (every part is written once,
// as one piece: the words it holds are kept in memory until its commit, up to 16 MiB), and at the
// end of the filling all of them into one, a step at a time.
constexpr std::string_view kMergeAsARule =
    "INSERT INTO search_words(search_words, rank) VALUES('automerge', 16);"
    "INSERT INTO search_words(search_words, rank) VALUES('crisismerge', 16);"
    "INSERT INTO search_words(search_words, rank) VALUES('usermerge', 4);"
    "INSERT INTO search_words(search_words, rank) VALUES('hashsize', 1048576)";
constexpr std::string_view kMergeWhileFilled =
    "INSERT INTO search_words(search_words, rank) VALUES('automerge', 0);"
    "INSERT INTO search_words(search_words, rank) VALUES('crisismerge', 1000);"
    "INSERT INTO search_words(search_words, rank) VALUES('usermerge', 16);"
    "INSERT INTO search_words(search_words, rank) VALUES('hashsize', 16777216)";
// The pages one call of the last merging writes: larger calls rewrite the pieces they merge from
// less often, and a save waits for one.
constexpr int kMergePages = 256;

// The earlier layout of the index (the search text copied beside a full-text index that kept every
// place): its triggers go at once, its tables' rows a slice at a time after start (the full-text
// table's own tables first), then the tables.
constexpr std::array<std::string_view, 5> kEarlierTriggers = {"messages_search_put", "messages_search_gone",
                                                              "messages_search_change", "message_words_put",
                                                              "message_words_gone"};
constexpr std::array<std::string_view, 3> kEarlierRows = {"message_words_data", "message_words_docsize",
                                                          "message_search"};
constexpr std::array<std::string_view, 2> kEarlierTables = {"message_words", "message_search"};

// How far the filling of the index from the rows stored before it has come: rows whose rowid is
// below the first mark may not be in the index yet, and of those only rows whose time is not past
// the second (put in newest first; none without it). The third is there until the parts the
// filling wrote are merged.
constexpr std::string_view kBuildMark = "search_build";
constexpr std::string_view kBuildTime = "search_build_ts";
constexpr std::string_view kMergeMark = "search_merge";

// Whether a message's record text `j` can hold an item of the activity: it mentions this account,
// or it is this account's and has reactions (the activity's own rules then choose).
std::string activity_candidate(const std::string& j) {
  return "(json_type(" + j + ", '$.mentions_me') = 'true' OR (json_type(" + j +
         ", '$.mine') = 'true' AND json_type(" + j + ", '$.reactions') = 'object'))";
}
// The newest of the message's time and its reactions' times: no item of it is newer.
std::string activity_key(const std::string& j, const std::string& ts) {
  return "max(" + ts + ", coalesce((SELECT max(json_extract(value, '$.ts')) FROM json_each(" + j +
         ", '$.reactions')), 0))";
}
std::string put_activity(std::string_view of) {
  const std::string o(of);
  return "INSERT INTO message_activity(conv, seq, key) SELECT " + o + ".conv, " + o + ".seq, " +
         activity_key(o + ".json", o + ".ts") + " WHERE " + activity_candidate(o + ".json") + ";";
}

std::string activity_sql() {
  return
      // the messages that can hold an item of the activity, by the newest time of their items
      "CREATE TABLE message_activity(conv TEXT NOT NULL, seq INTEGER NOT NULL, key INTEGER NOT NULL,"
      " PRIMARY KEY(conv, seq)) WITHOUT ROWID;"
      "CREATE INDEX message_activity_key ON message_activity(key);"
      // the read messages of a conversation by time: its newest read one
      "CREATE INDEX messages_read_time ON messages(conv, ts) WHERE json_type(json, '$.read') = 'true';"
      // kept with the messages' rows, in the same transaction
      "CREATE TRIGGER messages_activity_put AFTER INSERT ON messages BEGIN " +
      put_activity("new") +
      " END;"
      "CREATE TRIGGER messages_activity_gone AFTER DELETE ON messages BEGIN"
      " DELETE FROM message_activity WHERE conv = old.conv AND seq = old.seq; END;"
      "CREATE TRIGGER messages_activity_change AFTER UPDATE OF conv, seq, ts, json ON messages BEGIN"
      " DELETE FROM message_activity WHERE conv = old.conv AND seq = old.seq; " +
      put_activity("new") + " END;";
}

// ---- every statement this file prepares, declared once (the plan test reads them all)

// The text of what the search looks through, lower-cased, and the record text of the message `m`.
const std::string kTextAndJson = search_text_of("m.json") + ", m.json";

const std::string kIsTable = "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?";
const std::string kIsTrigger = "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = ?";
const std::string kMetaValue = "SELECT value FROM meta WHERE name = ?";
const std::string kMetaPut =
    "INSERT INTO meta(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value";
const std::string kMetaGone = "DELETE FROM meta WHERE name = ?";
// By the id's index: the order's index would answer min(seq) but walk the chat from its oldest row.
const std::string kPlaceOf = "SELECT min(seq) FROM messages INDEXED BY messages_id WHERE conv = ? AND id = ?";
const std::string kBefore = "SELECT json FROM messages WHERE conv = ? AND seq < ? ORDER BY seq DESC";
const std::string kSpan = "SELECT json FROM messages WHERE conv = ? AND seq >= ? AND seq < ? ORDER BY seq";
const std::string kAfterPlace =
    "SELECT json FROM messages WHERE conv = ? AND seq > ? AND seq < ? ORDER BY seq";
const std::string kListed = "SELECT 1 FROM message_lists WHERE conv = ?";
// The first stored of an id, by the id's index: the order's index would answer the order, walking the
// chat.
const std::string kById =
    "SELECT json FROM messages INDEXED BY messages_id WHERE conv = ? AND id = ? ORDER BY seq LIMIT 1";
const std::string kSystemLines =
    "SELECT json FROM messages WHERE conv = ? AND seq < ? AND json_type(json, '$.system') = 'text'"
    " ORDER BY seq DESC";
const std::string kThreadsAll = "SELECT seq, json FROM messages WHERE conv = ?1 ORDER BY seq";
const std::string kThreadsWords =
    "SELECT s.seq, m.json FROM search_words w JOIN search_keys s ON s.key = w.rowid"
    " JOIN messages m ON m.conv = ?1 AND m.seq = s.seq"
    " WHERE search_words MATCH ?2 AND s.cn = " +
    conv_number("?1");
// The chat's rows by the order's index, the rowid compared on its entries: never the whole table.
const std::string kThreadsUnindexed =
    "SELECT seq, json FROM messages INDEXED BY messages_order WHERE conv = ?1 AND rowid < ?2";
const std::string kReplies = "SELECT seq, json FROM messages WHERE conv = ? AND thread = ?";
const std::string kSearchAll = "SELECT s.key, c.conv, s.seq, " + kTextAndJson +
                               " FROM search_keys s JOIN search_convs c ON c.n = s.cn"
                               " JOIN messages m ON m.conv = c.conv AND m.seq = s.seq ORDER BY s.key DESC";
const std::string kSearchAllIn = "SELECT s.key, c.conv, s.seq, " + kTextAndJson +
                                 " FROM search_keys s JOIN search_convs c ON c.n = s.cn"
                                 " JOIN messages m ON m.conv = c.conv AND m.seq = s.seq"
                                 " WHERE s.cn = " +
                                 conv_number("?2") + " ORDER BY s.key DESC";
const std::string kSearchWords = "SELECT s.key, c.conv, s.seq, " + kTextAndJson +
                                 " FROM search_words w JOIN search_keys s ON s.key = w.rowid"
                                 " JOIN search_convs c ON c.n = s.cn"
                                 " JOIN messages m ON m.conv = c.conv AND m.seq = s.seq"
                                 " WHERE search_words MATCH ?1 ORDER BY w.rowid DESC";
const std::string kSearchWordsIn = "SELECT s.key, c.conv, s.seq, " + kTextAndJson +
                                   " FROM search_words w JOIN search_keys s ON s.key = w.rowid"
                                   " JOIN search_convs c ON c.n = s.cn"
                                   " JOIN messages m ON m.conv = c.conv AND m.seq = s.seq"
                                   " WHERE search_words MATCH ?1 AND s.cn = " +
                                   conv_number("?2") + " ORDER BY w.rowid DESC";
const std::string kActivity =
    // the activity's own index outside, whatever the tables' statistics say
    "SELECT a.conv, a.seq, a.key, m.json FROM message_activity a"
    " CROSS JOIN messages m ON m.conv = a.conv AND m.seq = a.seq ORDER BY a.key DESC";
const std::string kNewestRead =
    "SELECT json FROM messages WHERE conv = ? AND json_type(json, '$.read') = 'true' ORDER BY ts DESC";
const std::string kActivityFill = "INSERT INTO message_activity(conv, seq, key) SELECT conv, seq, " +
                                  activity_key("json", "ts") + " FROM messages WHERE " +
                                  activity_candidate("json");
// The index's filling: the rows not in it yet and their times, read once (then put in newest
// first), ...
const std::string kLastRow = "SELECT max(rowid) FROM messages";
const std::string kFillOrder = "SELECT ts, rowid FROM messages WHERE rowid < ?1 AND ts <= ?2";
// ... and each row: whether it can be found and is not in the index yet (a row changed since start
// is in it already), its conversation's number and its key ...
const std::string kFillRow =
    "SELECT m.conv, m.seq, " + searchable("m.json") + ", c.n, " + key_in_index("c.n", "m.seq", "m.ts") +
    " IS NOT NULL, " + key_of("m.ts") + ", " + base_of("m.ts") +
    " FROM messages m LEFT JOIN search_convs c ON c.conv = m.conv WHERE m.rowid = ?1";
// ... then put, each by a statement of one row (none is a statement that the index takes as a
// point to write what it holds: the words of a part go out together).
const std::string kFillConv = "INSERT INTO search_convs(conv) VALUES(?1)";
const std::string kFillKey = "INSERT INTO search_keys(key, cn, seq) VALUES(?1, ?2, ?3)";
const std::string kFillWords = "INSERT INTO search_words(rowid, text) VALUES(?1, (SELECT " +
                               search_text_of("json") + " FROM messages WHERE rowid = ?2))";
const std::string kFillSpilled = "INSERT INTO search_spilled(cn, seq, key) VALUES(?1, ?2, ?3)";

std::expected<bool, Error> has(store::Connection& c, const std::string& sql, std::string_view name) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, name);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool found = *row && st->int64(0) > 0;
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return found;
}
std::expected<bool, Error> has_table(store::Connection& c, std::string_view name) {
  return has(c, kIsTable, name);
}

// A number kept in the meta table; none when it is not there.
std::expected<std::optional<std::int64_t>, Error> meta_number(store::Connection& c, std::string_view name) {
  auto st = c.prepare(kMetaValue);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, name);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || st->null(0)) return std::optional<std::int64_t>();
  const std::int64_t v = st->int64(0);
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return std::optional<std::int64_t>(v);
}

// A query of the index for the terms it can answer (three characters or more): every run of three
// characters of each, all of them required (the index keeps no places, so the text of a row found
// is compared after).
std::string match_of(const std::vector<std::string>& terms) {
  std::set<std::string> runs;
  for (const std::string& t : terms) {
    std::vector<std::size_t> at;  // where each character starts
    for (std::size_t i = 0; i < t.size();) {
      at.push_back(i);
      (void)text::next_scalar(t, i);
    }
    at.push_back(t.size());
    for (std::size_t k = 0; k + 3 < at.size(); ++k) runs.insert(t.substr(at[k], at[k + 3] - at[k]));
  }
  std::string q;
  for (const std::string& run : runs) {
    if (!q.empty()) q += ' ';
    q += '"';
    for (char ch : run) {
      if (ch == '"') q += '"';
      q += ch;
    }
    q += '"';
  }
  return q;
}

// One snapshot for the statements of one read on a reader: opened first, ended last, once every
// statement of the read has been reset.
class Snapshot {
 public:
  explicit Snapshot(store::Connection& c)
      : c_(c), open_(!c.in_transaction() && c.exec("BEGIN").has_value()) {}
  ~Snapshot() {
    if (open_) (void)c_.exec("COMMIT");
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  store::Connection& c_;
  bool open_;
};

std::expected<Message, Error> message_of(std::string_view json) {
  auto m = Message::from_str(json);
  if (!m) return std::unexpected(Error::storage("state: " + m.error().text()));
  return std::move(*m);
}

bool holds_terms(std::string_view text, const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

}  // namespace

std::vector<ReadStatement> read_statements() {
  return {
      {"is a table", kIsTable, Walk::none},
      {"is a trigger", kIsTrigger, Walk::none},
      {"meta value", kMetaValue, Walk::none},
      {"meta put", kMetaPut, Walk::none},
      {"meta gone", kMetaGone, Walk::none},
      {"place of an id", kPlaceOf, Walk::none},
      {"page before a place", kBefore, Walk::none},
      {"span between places", kSpan, Walk::none},
      {"page after a place", kAfterPlace, Walk::none},
      {"conversation listed", kListed, Walk::none},
      {"message by id", kById, Walk::none},
      // the system lines before a place: the rows are looked through in the database
      {"system lines", kSystemLines, Walk::chat},
      // a thread's root by a prefix of fewer than four characters: the index cannot help
      {"threads, whole chat", kThreadsAll, Walk::chat},
      {"threads by the index", kThreadsWords, Walk::none},
      // while the index is being filled: the chat's rows not in it yet
      {"threads, rows not indexed yet", kThreadsUnindexed, Walk::chat},
      {"replies in a thread", kReplies, Walk::none},
      // terms all shorter than three characters: every searchable row, newest first, until enough
      {"search, every row", kSearchAll, Walk::history},
      {"search, every row of a conversation", kSearchAllIn, Walk::history},
      {"search by the index", kSearchWords, Walk::none},
      {"search by the index in a conversation", kSearchWordsIn, Walk::none},
      {"activity", kActivity, Walk::none},
      {"newest read", kNewestRead, Walk::none},
      // the activity's index made once for a database without it
      {"activity filled", kActivityFill, Walk::history},
      {"last row", kLastRow, Walk::none},
      // the index filled from the stored rows: their times read once, then row by row
      {"index filling, the rows in order", kFillOrder, Walk::history},
      {"index filling, a row", kFillRow, Walk::none},
      {"index filling, conversation", kFillConv, Walk::none},
      {"index filling, key", kFillKey, Walk::none},
      {"index filling, words", kFillWords, Walk::none},
      {"index filling, key past its second's", kFillSpilled, Walk::none},
  };
}

std::optional<std::string> search_text(const Message& m) {
  if (m.system || m.deleted) return std::nullopt;
  std::string joined;
  joined.reserve(m.body.size() + 1 + (m.att ? m.att->name.size() : 0));
  joined.append(m.body).append(" ").append(m.att ? m.att->name : std::string());
  std::string out = text::to_lower_full(joined);
  crypto::wipe(joined.data(), joined.size());
  return out;
}

std::expected<void, Error> create_search_index(store::Connection& c) {
  (void)kRegistered;
  return c.exec(index_sql());
}

std::expected<void, Error> prepare_search_index(store::Connection& c) {
  auto found = has_table(c, "search_keys");
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) {
    // The index of the layout's first form: its triggers made anew (the words put with the key).
    auto first = has(c, kIsTrigger, kKeyTrigger);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return {};
    auto tx = store::Transaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = c.exec("DROP TRIGGER " + std::string(kKeyTrigger)); !r) return r;
    for (std::string_view trigger : kTriggers)
      if (auto r = c.exec("DROP TRIGGER IF EXISTS " + std::string(trigger)); !r) return r;
    if (auto r = c.exec(triggers_sql()); !r) return r;
    return tx->commit();
  }
  // Only the tables and their triggers here: the rows stored so far go in after start.
  auto tx = store::Transaction::begin(c);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The earlier layout's triggers, and any of this layout left without its tables.
  for (std::string_view trigger : kEarlierTriggers)
    if (auto r = c.exec("DROP TRIGGER IF EXISTS " + std::string(trigger)); !r) return r;
  for (std::string_view table : kTables)
    if (auto r = c.exec("DROP TABLE IF EXISTS " + std::string(table)); !r) return r;
  if (auto r = c.exec("DROP TRIGGER IF EXISTS " + std::string(kKeyTrigger)); !r) return r;
  for (std::string_view trigger : kTriggers)
    if (auto r = c.exec("DROP TRIGGER IF EXISTS " + std::string(trigger)); !r) return r;
  if (auto r = create_search_index(c); !r) return r;
  auto last = c.prepare(kLastRow);
  if (!last) return std::unexpected(std::move(last.error()));
  auto row = last->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::optional<std::int64_t> top =
      *row && !last->null(0) ? std::optional<std::int64_t>(last->int64(0)) : std::nullopt;
  if (auto r = last->run(); !r) return r;
  if (top) {
    auto mark = c.prepare(kMetaPut);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (auto r = mark->bind(1, kBuildMark).bind(2, *top + 1).run(); !r) return r;
    if (auto r = mark->bind(1, kMergeMark).bind(2, 1).run(); !r) return r;
    // Its parts are written once each while it is filled, and merged at the end.
    if (auto r = c.exec(kMergeWhileFilled); !r) return r;
  }
  return tx->commit();
}

std::expected<SearchIndexWork, Error> search_index_work(store::Connection& c) {
  SearchIndexWork w;
  auto mark = meta_number(c, kBuildMark);
  if (!mark) return std::unexpected(std::move(mark.error()));
  w.filling = mark->has_value();
  auto merge = meta_number(c, kMergeMark);
  if (!merge) return std::unexpected(std::move(merge.error()));
  w.merging = merge->has_value();
  for (std::string_view t : kEarlierTables) {
    auto found = has_table(c, t);
    if (!found) return std::unexpected(std::move(found.error()));
    w.earlier = w.earlier || *found;
  }
  return w;
}

namespace {

// One slice of the earlier layout's rows taken away, or one of its tables once it is empty.
std::expected<void, Error> take_earlier(store::Connection& c, std::size_t rows) {
  for (std::string_view t : kEarlierRows) {
    auto found = has_table(c, t);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    const std::string name(t);
    if (auto r = c.exec("DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name + " LIMIT " +
                        std::to_string(rows) + ")");
        !r)
      return r;
    if (c.changes() > 0) return {};
  }
  // Empty: the tables go, each in little time.
  for (std::string_view t : kEarlierTables) {
    auto found = has_table(c, t);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return c.exec("DROP TABLE " + std::string(t));
  }
  return {};
}

// The stored row `rowid` put into the index, unless it cannot be found or is in it already.
std::expected<void, Error> fill_row(store::Connection& c, std::int64_t rowid) {
  auto row = c.prepare(kFillRow);
  if (!row) return std::unexpected(std::move(row.error()));
  row->bind(1, rowid);
  auto found = row->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || row->int64(2) == 0 || row->int64(4) != 0) return row->run();
  const std::string conv(row->text(0));
  const std::int64_t seq = row->int64(1);
  const bool numbered = !row->null(3);
  std::int64_t cn = numbered ? row->int64(3) : 0;
  const std::int64_t key = row->int64(5);
  const bool spilled = key > row->int64(6) + 15;
  if (auto r = row->run(); !r) return r;
  if (!numbered) {
    auto put = c.prepare(kFillConv);
    if (!put) return std::unexpected(std::move(put.error()));
    if (auto r = put->bind(1, conv).run(); !r) return r;
    cn = c.last_insert_rowid();
  }
  auto put_key = c.prepare(kFillKey);
  if (!put_key) return std::unexpected(std::move(put_key.error()));
  if (auto r = put_key->bind(1, key).bind(2, cn).bind(3, seq).run(); !r) return r;
  auto words = c.prepare(kFillWords);
  if (!words) return std::unexpected(std::move(words.error()));
  if (auto r = words->bind(1, key).bind(2, rowid).run(); !r) return r;
  if (spilled) {
    auto apart = c.prepare(kFillSpilled);
    if (!apart) return std::unexpected(std::move(apart.error()));
    if (auto r = apart->bind(1, cn).bind(2, seq).bind(3, key).run(); !r) return r;
  }
  return {};
}

std::expected<void, Error> put_meta(store::Connection& c, std::string_view name, std::int64_t value) {
  auto put = c.prepare(kMetaPut);
  if (!put) return std::unexpected(std::move(put.error()));
  return put->bind(1, name).bind(2, value).run();
}
std::expected<void, Error> drop_meta(store::Connection& c, std::string_view name) {
  auto gone = c.prepare(kMetaGone);
  if (!gone) return std::unexpected(std::move(gone.error()));
  return gone->bind(1, name).run();
}

}  // namespace

std::expected<SearchIndexFill, Error> SearchIndexFill::plan(store::Connection& c) {
  const Snapshot snapshot(c);
  SearchIndexFill fill;
  auto below = meta_number(c, kBuildMark);
  if (!below) return std::unexpected(std::move(below.error()));
  if (!*below) return fill;
  auto time = meta_number(c, kBuildTime);
  if (!time) return std::unexpected(std::move(time.error()));
  auto order = c.prepare(kFillOrder);
  if (!order) return std::unexpected(std::move(order.error()));
  order->bind(1, **below).bind(2, time->value_or(std::numeric_limits<std::int64_t>::max()));
  for (;;) {
    auto row = order->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    fill.rows_.emplace_back(order->int64(0), order->int64(1));
  }
  std::sort(fill.rows_.begin(), fill.rows_.end(), std::greater<>());
  return fill;
}

std::expected<bool, Error> SearchIndexFill::step(store::Connection& c, std::size_t rows, const Yield& yield) {
  auto work = search_index_work(c);
  if (!work) return std::unexpected(std::move(work.error()));
  if (!work->filling && !work->earlier && !work->merging) return false;
  // Put on disk with the next commit that is: a step lost to a crash is done again.
  auto tx = store::Transaction::begin(c, store::Transaction::Flush::later);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (!tuned_) {
    // Set again at each start: a failed filling set the rule back.
    if (auto r = c.exec(kMergeWhileFilled); !r) return std::unexpected(std::move(r.error()));
    tuned_ = true;
  }
  bool left = true;
  if (work->earlier) {
    // The earlier layout's pages go first, so the new index takes them again.
    if (auto r = take_earlier(c, rows); !r) return std::unexpected(std::move(r.error()));
  } else if (work->filling) {
    if (next_ == part_end_) {
      // The next part, the newest rows left: small at first, so that the search soon finds the
      // newest in the index, then larger (each part is written as one piece of the index).
      part_end_ = std::min(
          rows_.size(),
          next_ + std::max<std::size_t>(1, std::min(rows, kFirstPart << std::min<std::size_t>(parts_, 20))));
      end_ = part_end_;
      ++parts_;
    }
    // Put in from its oldest row up, as the index takes them without writing what it holds.
    while (end_ > next_) {
      if (auto r = fill_row(c, rows_[end_ - 1].second); !r) return std::unexpected(std::move(r.error()));
      --end_;
      if (end_ > next_ && yield()) break;
    }
    if (end_ == next_) {
      next_ = part_end_;
      if (next_ < rows_.size()) {
        // Every row left is of this time or an older one.
        if (auto r = put_meta(c, kBuildTime, rows_[next_].first); !r)
          return std::unexpected(std::move(r.error()));
      } else {
        for (std::string_view mark : {kBuildMark, kBuildTime})
          if (auto r = drop_meta(c, mark); !r) return std::unexpected(std::move(r.error()));
        rows_ = {};
        next_ = end_ = part_end_ = 0;
      }
    }
  } else {
    // The parts merged into one, a step at a time; then the rule again.
    for (;;) {
      const std::int64_t before = c.total_changes();
      if (auto r = c.exec("INSERT INTO search_words(search_words, rank) VALUES('merge', " +
                          std::to_string(kMergePages) + ")");
          !r)
        return std::unexpected(std::move(r.error()));
      if (c.total_changes() - before <= 1) {
        if (auto r = c.exec(kMergeAsARule); !r) return std::unexpected(std::move(r.error()));
        if (auto r = drop_meta(c, kMergeMark); !r) return std::unexpected(std::move(r.error()));
        left = false;
        break;
      }
      if (yield()) break;
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return left;
}

std::expected<void, Error> SearchIndexFill::give_up(store::Connection& c) {
  auto tx = store::Transaction::begin(c, store::Transaction::Flush::later);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = c.exec(kMergeAsARule); !r) return r;
  return tx->commit();
}

std::size_t SearchIndexFill::left() const {
  return rows_.size() - next_;
}

namespace {

// By the id's index: the lowest place of the conversation's messages with that id (one, as a
// rule); NotFound when none has it.
std::expected<std::int64_t, Error> place_of(store::Connection& c, std::string_view conversation,
                                            std::string_view id) {
  auto at = c.prepare(kPlaceOf);
  if (!at) return std::unexpected(std::move(at.error()));
  at->bind(1, conversation).bind(2, id);
  auto row = at->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || at->null(0)) return std::unexpected(Error::not_found());
  const std::int64_t seq = at->int64(0);
  if (auto r = at->run(); !r) return std::unexpected(std::move(r.error()));
  return seq;
}

// The place a page ends before: that of the message `before` names, else past the newest.
std::expected<std::int64_t, Error> end_before(store::Connection& c, std::string_view conversation,
                                              const std::optional<std::string>& before) {
  if (!before) return std::numeric_limits<std::int64_t>::max();
  return place_of(c, conversation, *before);
}

// The nearest `limit` shown messages before place `end`, in stored order.
std::expected<Message::List, Error> before_place(store::Connection& c, const std::string& conv,
                                                 std::int64_t end, std::size_t limit, const Shown& shown) {
  auto rows = c.prepare(kBefore);
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conv).bind(2, end);
  Message::List out;
  while (out.size() < limit) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto m = message_of(rows->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    if (shown(conv, *m)) out.push_back(std::move(*m));
  }
  // The rows past the page are never read: the statement is reset when its handle goes.
  std::reverse(out.begin(), out.end());
  return out;
}

// The nearest `limit` shown messages from place `from` on (`from` itself included when `from_too`),
// up to (not including) place `end`, in stored order.
std::expected<Message::List, Error> from_place(store::Connection& c, const std::string& conv,
                                               std::int64_t from, bool from_too, std::int64_t end,
                                               std::size_t limit, const Shown& shown,
                                               Message::List out = {}) {
  auto rows = c.prepare(from_too ? kSpan : kAfterPlace);
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conv).bind(2, from).bind(3, end);
  for (std::size_t n = 0; n < limit;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto m = message_of(rows->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    if (!shown(conv, *m)) continue;
    out.push_back(std::move(*m));
    ++n;
  }
  // The rows past the page are never read: the statement is reset when its handle goes.
  return out;
}

}  // namespace

std::expected<void, Error> create_activity_index(store::Connection& c) {
  return c.exec(activity_sql());
}

std::expected<void, Error> ensure_activity_index(store::Connection& c) {
  auto found = has_table(c, "message_activity");
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return {};
  auto tx = store::Transaction::begin(c);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = create_activity_index(c); !r) return r;
  if (auto r = c.exec(kActivityFill); !r) return r;
  return tx->commit();
}

std::expected<void, Error> for_each_activity(store::Connection& c, const ActivityVisit& visit) {
  const Snapshot snapshot(c);
  auto rows = c.prepare(kActivity);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::string conv;
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto m = message_of(rows->text(3));
    if (!m) return std::unexpected(std::move(m.error()));
    conv = std::string(rows->text(0));
    const std::int64_t key = rows->int64(2);
    if (!visit(conv, rows->int64(1), key < 0 ? 0 : static_cast<std::uint64_t>(key), *m)) return {};
  }
}

std::expected<std::optional<std::uint64_t>, Error> newest_read_time(store::Connection& c,
                                                                    std::string_view conversation,
                                                                    const Shown& shown) {
  const Snapshot snapshot(c);
  auto rows = c.prepare(kNewestRead);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string conv(conversation);
  rows->bind(1, conv);
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::uint64_t>();
    auto m = message_of(rows->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    // The rows past the first shown one are never read.
    if (m->read && shown(conv, *m)) return std::optional<std::uint64_t>(m->ts);
  }
}

std::expected<Message::List, Error> read_message_page(store::Connection& c, std::string_view conversation,
                                                      const std::optional<std::string>& before,
                                                      std::size_t limit, const Shown& shown) {
  const Snapshot snapshot(c);
  auto end_at = end_before(c, conversation, before);
  if (!end_at) return std::unexpected(std::move(end_at.error()));
  const std::int64_t end = *end_at;
  return before_place(c, std::string(conversation), end, limit, shown);
}

std::expected<Message::List, Error> read_message_span(store::Connection& c, std::string_view conversation,
                                                      std::string_view around,
                                                      const std::optional<std::string>& before,
                                                      std::size_t limit, const Shown& shown) {
  const Snapshot snapshot(c);
  auto from = place_of(c, conversation, around);
  if (!from) return std::unexpected(std::move(from.error()));
  auto end_at = end_before(c, conversation, before);
  if (!end_at) return std::unexpected(std::move(end_at.error()));
  const std::int64_t end = *end_at;
  if (*from >= end || limit == 0) return Message::List{};
  const std::string conv(conversation);
  const std::size_t older = (limit - 1) / 2;
  auto out = before_place(c, conv, *from, older, shown);
  if (!out) return out;
  return from_place(c, conv, *from, true, end, limit - older, shown, std::move(*out));
}

std::expected<Message::List, Error> read_message_after(store::Connection& c, std::string_view conversation,
                                                       std::string_view after, std::size_t limit,
                                                       const Shown& shown) {
  const Snapshot snapshot(c);
  auto from = place_of(c, conversation, after);
  if (!from) return std::unexpected(std::move(from.error()));
  return from_place(c, std::string(conversation), *from, false, std::numeric_limits<std::int64_t>::max(),
                    limit, shown);
}

std::expected<Message::List, Error> read_messages_by_id(store::Connection& c, std::string_view conversation,
                                                        const std::vector<std::string>& ids,
                                                        const Shown& shown) {
  const Snapshot snapshot(c);
  Message::List out;
  auto listed = c.prepare(kListed);
  if (!listed) return std::unexpected(std::move(listed.error()));
  listed->bind(1, conversation);
  auto found = listed->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return out;
  if (auto r = listed->run(); !r) return std::unexpected(std::move(r.error()));
  const std::string conv(conversation);
  auto row_of = c.prepare(kById);
  if (!row_of) return std::unexpected(std::move(row_of.error()));
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) continue;
    row_of->bind(1, conv).bind(2, id);
    auto row = row_of->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) continue;
    auto m = message_of(row_of->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    if (auto r = row_of->run(); !r) return std::unexpected(std::move(r.error()));
    if (shown(conv, *m)) out.push_back(std::move(*m));
  }
  return out;
}

std::expected<Message::List, Error> read_system_lines(store::Connection& c, std::string_view conversation,
                                                      const std::optional<std::string>& before,
                                                      std::optional<std::size_t> limit, const Shown& shown) {
  const Snapshot snapshot(c);
  auto end_at = end_before(c, conversation, before);
  if (!end_at) return std::unexpected(std::move(end_at.error()));
  const std::int64_t end = *end_at;
  const std::string conv(conversation);
  // Newest first by the order's index, the other rows passed over in the database.
  auto rows = c.prepare(kSystemLines);
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conv).bind(2, end);
  Message::List out;
  while (!limit || out.size() < *limit) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto m = message_of(rows->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    if (m->system && shown(conv, *m)) out.push_back(std::move(*m));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<Message::List, Error> read_threads_starting(store::Connection& c, std::string_view conversation,
                                                          std::string_view prefix, const Shown& shown) {
  const Snapshot snapshot(c);
  const std::string conv(conversation);
  std::vector<std::pair<std::int64_t, Message>> found;
  auto read_rows = [&](store::Statement& rows, bool roots) -> std::expected<void, Error> {
    for (;;) {
      auto row = rows.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      auto m = message_of(rows.text(1));
      if (!m) return std::unexpected(std::move(m.error()));
      if (roots && ((m->thread && !m->thread->empty()) || !m->body.starts_with(prefix))) continue;
      if (shown(conv, *m)) found.emplace_back(rows.int64(0), std::move(*m));
    }
  };
  // The rows whose search text holds the prefix (lower-cased as the index holds it, without its
  // last character, whose lower case may depend on what follows it), each then read whole.
  std::string head(prefix);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < head.size();) {
    cut = i;
    (void)text::next_scalar(head, i);
  }
  head.resize(cut);
  const std::string match = match_of({text::to_lower_full(head)});
  auto rows = c.prepare(match.empty() ? kThreadsAll : kThreadsWords);
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conv);
  if (!match.empty()) rows->bind(2, match);
  if (auto r = read_rows(*rows, true); !r) return std::unexpected(std::move(r.error()));
  if (!match.empty()) {
    // While the index is being filled, the rows not in it yet are looked through too.
    auto mark = meta_number(c, kBuildMark);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (*mark) {
      auto rest = c.prepare(kThreadsUnindexed);
      if (!rest) return std::unexpected(std::move(rest.error()));
      rest->bind(1, conv).bind(2, **mark);
      if (auto r = read_rows(*rest, true); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // Then the replies in their threads, by the threads' index.
  auto replies = c.prepare(kReplies);
  if (!replies) return std::unexpected(std::move(replies.error()));
  std::set<std::string> roots;
  for (const auto& [seq, m] : found) roots.insert(m.id);
  for (const std::string& root : roots) {
    replies->bind(1, conv).bind(2, root);
    if (auto r = read_rows(*replies, false); !r) return std::unexpected(std::move(r.error()));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  Message::List out;
  out.reserve(found.size());
  for (auto& [seq, m] : found) out.push_back(std::move(m));
  return out;
}

std::expected<std::vector<FoundMessage>, Error> find_messages(store::Connection& c,
                                                              const std::vector<std::string>& terms,
                                                              std::optional<std::string_view> conversation,
                                                              std::size_t limit, const Shown& shown,
                                                              SearchWay* way) {
  struct Hit {
    std::string conv;
    std::int64_t seq;
    Message message;
  };
  std::vector<Hit> hits;
  if (limit == 0) return std::vector<FoundMessage>();
  const Snapshot snapshot(c);
  const std::string only = conversation ? std::string(*conversation) : std::string();
  // The index finds the rows holding every run of three of the long terms; every term is then
  // looked for in the row's text.
  const std::string match = match_of(terms);
  auto rows = c.prepare(match.empty() ? (conversation ? kSearchAllIn : kSearchAll)
                                      : (conversation ? kSearchWordsIn : kSearchWords));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!match.empty()) rows->bind(1, match);
  if (conversation) rows->bind(2, only);
  // Newest first; once `limit` are found, every row of the last one's second is looked through
  // too (rows of a second past its 16 keys sit higher), so equal times come in the order below
  // whatever order the index holds them in.
  std::optional<std::int64_t> stop_below;
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (stop_below && rows->int64(0) < *stop_below) break;
    if (rows->null(3) || !holds_terms(rows->text(3), terms)) continue;
    auto m = message_of(rows->text(4));
    if (!m) return std::unexpected(std::move(m.error()));
    std::string conv_id(rows->text(1));
    if (m->system || m->deleted || !shown(conv_id, *m)) continue;
    hits.push_back({std::move(conv_id), rows->int64(2), std::move(*m)});
    if (hits.size() == limit) stop_below = lowest_key(hits.back().message.ts);
  }
  auto by_time = [](const Hit& a, const Hit& b) {
    if (a.message.ts != b.message.ts) return a.message.ts > b.message.ts;
    if (a.conv != b.conv) return a.conv < b.conv;
    return a.seq < b.seq;
  };
  // While the index is being filled (newest first), the answer is what it holds: the rows not in
  // it yet are older than those it was filled with, and looking through them all takes seconds at
  // a real size. The caller says so beside the answer.
  if (way) {
    auto mark = meta_number(c, kBuildMark);
    if (!mark) return std::unexpected(std::move(mark.error()));
    way->filling = mark->has_value();
  }
  std::stable_sort(hits.begin(), hits.end(), by_time);
  if (hits.size() > limit) hits.resize(limit);
  std::vector<FoundMessage> out;
  out.reserve(hits.size());
  for (Hit& h : hits) out.push_back({std::move(h.conv), std::move(h.message)});
  return out;
}

}  // namespace zolt_client::inline state
