#include "zolt_client/state/reads.hpp"

#include <algorithm>
#include <limits>
#include <set>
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

std::expected<bool, Error> has_table(store::Connection& c, std::string_view name) {
  auto st = c.prepare("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?");
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, name);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const bool found = *row && st->int64(0) > 0;
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  return found;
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

namespace {

// By the id's index: the lowest place of the conversation's messages with that id (one, as a
// rule); NotFound when none has it.
std::expected<std::int64_t, Error> place_of(store::Connection& c, std::string_view conversation,
                                            std::string_view id) {
  auto at = c.prepare("SELECT min(seq) FROM messages WHERE conv = ? AND id = ?");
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
  if (auto r = c.exec("INSERT INTO message_activity(conv, seq, key) SELECT conv, seq, " +
                      activity_key("json", "ts") + " FROM messages WHERE " + activity_candidate("json"));
      !r)
    return r;
  return tx->commit();
}

std::expected<void, Error> for_each_activity(store::Connection& c, const ActivityVisit& visit) {
  const Snapshot snapshot(c);
  auto rows = c.prepare(
      "SELECT a.conv, a.seq, a.key, m.json FROM message_activity a"
      " JOIN messages m ON m.conv = a.conv AND m.seq = a.seq ORDER BY a.key DESC");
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
  auto rows = c.prepare(
      "SELECT json FROM messages WHERE conv = ? AND json_type(json, '$.read') = 'true' ORDER BY ts DESC");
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
  if (*from >= end) return Message::List{};
  const std::string conv(conversation);
  auto out = before_place(c, conv, *from, limit > 0 ? limit - 1 : 0, shown);
  if (!out) return out;
  auto rows = c.prepare("SELECT json FROM messages WHERE conv = ? AND seq >= ? AND seq < ? ORDER BY seq");
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conv).bind(2, *from).bind(3, end);
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto m = message_of(rows->text(0));
    if (!m) return std::unexpected(std::move(m.error()));
    if (shown(conv, *m)) out->push_back(std::move(*m));
  }
  return out;
}

std::expected<Message::List, Error> read_messages_by_id(store::Connection& c, std::string_view conversation,
                                                        const std::vector<std::string>& ids,
                                                        const Shown& shown) {
  const Snapshot snapshot(c);
  Message::List out;
  auto listed = c.prepare("SELECT 1 FROM message_lists WHERE conv = ?");
  if (!listed) return std::unexpected(std::move(listed.error()));
  listed->bind(1, conversation);
  auto found = listed->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return out;
  if (auto r = listed->run(); !r) return std::unexpected(std::move(r.error()));
  const std::string conv(conversation);
  auto row_of = c.prepare("SELECT json FROM messages WHERE conv = ? AND id = ? ORDER BY seq LIMIT 1");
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
  auto rows = c.prepare(
      "SELECT json FROM messages WHERE conv = ? AND seq < ? AND json_type(json, '$.system') = 'text'"
      " ORDER BY seq DESC");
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
  auto rows = match.empty() ? c.prepare("SELECT seq, json FROM messages WHERE conv = ?1 ORDER BY seq")
                            : c.prepare(
                                  "SELECT s.seq, m.json FROM message_words"
                                  " JOIN message_search s ON s.key = message_words.rowid"
                                  " JOIN messages m ON m.conv = s.conv AND m.seq = s.seq"
                                  " WHERE message_words MATCH ?2 AND s.conv = ?1");
  if (!rows) return std::unexpected(std::move(rows.error()));
  rows->bind(1, conv);
  if (!match.empty()) rows->bind(2, match);
  if (auto r = read_rows(*rows, true); !r) return std::unexpected(std::move(r.error()));
  // Then the replies in their threads, by the threads' index.
  auto replies = c.prepare("SELECT seq, json FROM messages WHERE conv = ? AND thread = ?");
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
