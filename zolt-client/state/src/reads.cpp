#include "zolt_client/state/reads.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "crypto/bytes.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"

namespace zolt_client::inline state {
namespace {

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

// A searchable row's key: its time (unix ms, from 0 up to 2^43 - 2) above 20 bits that keep rows
// of the same time apart, so the index answers the newest first. Past 2^20 rows of one time a row
// takes the key after the highest: it is then looked at too early, never too late.
std::string key_of(std::string_view ts) {
  const std::string base = "(min(max(" + std::string(ts) + ", 0), 8796093022206) << 20)";
  const std::string top = "(SELECT key FROM message_search WHERE key BETWEEN " + base + " AND " + base +
                          " + 1048575 ORDER BY key DESC LIMIT 1)";
  return "CASE WHEN " + top + " IS NULL THEN " + base + " WHEN " + top + " < " + base + " + 1048575 THEN " +
         top + " + 1 ELSE (SELECT max(key) FROM message_search) + 1 END";
}

// The time of a key, as the newest-first walk compares them.
std::int64_t time_of_key(std::int64_t key) {
  return key >> 20;
}

std::string put_row(std::string_view of) {
  const std::string o(of);
  return "INSERT INTO message_search(key, conv, seq, text) SELECT " + key_of(o + ".ts") + ", " + o +
         ".conv, " + o + ".seq, t FROM (SELECT " + search_text_of(o + ".json") +
         " AS t) WHERE t IS NOT NULL;";
}

std::string index_sql() {
  return
      // the search text of every message that can be found, keyed newest last
      "CREATE TABLE message_search(key INTEGER PRIMARY KEY, conv TEXT NOT NULL, seq INTEGER NOT NULL,"
      " text TEXT NOT NULL);"
      "CREATE UNIQUE INDEX message_search_row ON message_search(conv, seq);"
      // its words: every run of three characters, as written (the text is in lower case already)
      "CREATE VIRTUAL TABLE message_words USING fts5(text, content='message_search', content_rowid='key',"
      " tokenize='trigram case_sensitive 1');"
      "CREATE TRIGGER message_words_put AFTER INSERT ON message_search BEGIN"
      " INSERT INTO message_words(rowid, text) VALUES(new.key, new.text); END;"
      "CREATE TRIGGER message_words_gone AFTER DELETE ON message_search BEGIN"
      " INSERT INTO message_words(message_words, rowid, text) VALUES('delete', old.key, old.text); END;"
      // kept with the messages' rows, in the same transaction
      "CREATE TRIGGER messages_search_put AFTER INSERT ON messages BEGIN " +
      put_row("new") +
      " END;"
      "CREATE TRIGGER messages_search_gone AFTER DELETE ON messages BEGIN"
      " DELETE FROM message_search WHERE conv = old.conv AND seq = old.seq; END;"
      "CREATE TRIGGER messages_search_change AFTER UPDATE OF conv, seq, ts, json ON messages"
      " WHEN old.conv IS NOT new.conv OR old.seq IS NOT new.seq OR old.ts IS NOT new.ts OR " +
      raw_text_of("old.json") + " IS NOT " + raw_text_of("new.json") +
      " BEGIN"
      " DELETE FROM message_search WHERE conv = old.conv AND seq = old.seq; " +
      put_row("new") + " END;";
}

std::expected<bool, Error> has_index(store::Connection& c) {
  auto st = c.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'message_search'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool found = *row && st->int64(0) > 0;
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return found;
}

// A query of the index for the terms it can answer (three characters or more): each a phrase of
// its runs of three, all of them required.
std::string match_of(const std::vector<std::string>& terms) {
  std::string q;
  for (const std::string& t : terms) {
    if (text::scalar_count(t) < 3) continue;
    if (!q.empty()) q += ' ';
    q += '"';
    for (char ch : t) {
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

}  // namespace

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

std::expected<void, Error> ensure_search_index(store::Connection& c) {
  auto found = has_index(c);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return {};
  auto tx = store::Transaction::begin(c);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = create_search_index(c); !r) return r;
  auto rows = c.prepare("SELECT conv, seq, ts, t FROM (SELECT conv, seq, ts, " + search_text_of("json") +
                        " AS t FROM messages) WHERE t IS NOT NULL");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto put =
      c.prepare("INSERT INTO message_search(key, conv, seq, text) VALUES(" + key_of("?1") + ", ?2, ?3, ?4)");
  if (!put) return std::unexpected(std::move(put.error()));
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    if (auto r = put->bind(1, rows->int64(2))
                     .bind(2, rows->text(0))
                     .bind(3, rows->int64(1))
                     .bind(4, rows->text(3))
                     .run();
        !r)
      return r;
  }
  return tx->commit();
}

std::expected<Message::List, Error> read_message_page(store::Connection& c, std::string_view conversation,
                                                      const std::optional<std::string>& before,
                                                      std::size_t limit, const Shown& shown) {
  const Snapshot snapshot(c);
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
  if (before) {
    // By the id's index: the lowest place of the messages with that id (one, as a rule).
    auto at = c.prepare("SELECT seq FROM messages WHERE conv = ? AND id = ?");
    if (!at) return std::unexpected(std::move(at.error()));
    at->bind(1, conversation).bind(2, *before);
    bool found = false;
    for (;;) {
      auto row = at->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      end = found ? std::min(end, at->int64(0)) : at->int64(0);
      found = true;
    }
    if (!found) return std::unexpected(Error::not_found());
  }
  const std::string conv(conversation);
  auto rows = c.prepare("SELECT json FROM messages WHERE conv = ? AND seq < ? ORDER BY seq DESC");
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

std::expected<std::vector<FoundMessage>, Error> find_messages(store::Connection& c,
                                                              const std::vector<std::string>& terms,
                                                              std::optional<std::string_view> conversation,
                                                              std::size_t limit, const Shown& shown) {
  struct Hit {
    std::string conv;
    std::int64_t seq;
    Message message;
  };
  std::vector<Hit> hits;
  if (limit == 0) return std::vector<FoundMessage>();
  const Snapshot snapshot(c);
  // The index finds the rows holding the long terms; every term is then looked for in the text.
  const std::string match = match_of(terms);
  auto rows = match.empty() ? c.prepare("SELECT key, conv, seq, text FROM message_search ORDER BY key DESC")
                            : c.prepare(
                                  "SELECT s.key, s.conv, s.seq, s.text FROM message_words"
                                  " JOIN message_search s ON s.key = message_words.rowid"
                                  " WHERE message_words MATCH ? ORDER BY message_words.rowid DESC");
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (!match.empty()) rows->bind(1, match);
  auto fetch = c.prepare("SELECT json FROM messages WHERE conv = ? AND seq = ?");
  if (!fetch) return std::unexpected(std::move(fetch.error()));
  // Newest first; once `limit` are found, the rest of their time is looked through too, so equal
  // times come in the order below whatever order the index holds them in.
  std::optional<std::int64_t> last_time;
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::int64_t time = time_of_key(rows->int64(0));
    if (last_time && time < *last_time) break;
    const std::string_view conv = rows->text(1);
    if (conversation && conv != *conversation) continue;
    const std::string_view text = rows->text(3);
    if (!std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; }))
      continue;
    std::string conv_id(conv);
    const std::int64_t seq = rows->int64(2);
    fetch->bind(1, conv_id).bind(2, seq);
    auto got = fetch->step();
    if (!got) return std::unexpected(std::move(got.error()));
    if (!*got) continue;
    auto m = message_of(fetch->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    if (m->system || m->deleted || !shown(conv_id, *m)) continue;
    hits.push_back({std::move(conv_id), seq, std::move(*m)});
    if (hits.size() == limit) last_time = time;
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.message.ts != b.message.ts) return a.message.ts > b.message.ts;
    if (a.conv != b.conv) return a.conv < b.conv;
    return a.seq < b.seq;
  });
  if (hits.size() > limit) hits.resize(limit);
  std::vector<FoundMessage> out;
  out.reserve(hits.size());
  for (Hit& h : hits) out.push_back({std::move(h.conv), std::move(h.message)});
  return out;
}

}  // namespace zolt_client::inline state
