// The full-text index inside the state database: made with the tables, made and filled once for a
// database that has none yet, and always what the rows hold (FTS5's own integrity check against
// the search texts, and the search texts against the messages).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "signed_in.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/reads.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

using state_test::message;

class SearchIndex : public state_test::SignedIn {
 protected:
  SearchIndex() : SignedIn("zolt-searchindex") {}
  void SetUp() override {
    sign_in();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 40; ++i) {
      Message m = message("m" + std::to_string(i), 1'700'000'000'000 + static_cast<std::uint64_t>(i % 7),
                          i % 2 ? "Grüße aus Zürich, number " + std::to_string(i) : "plain text");
      if (i % 10 == 3) m.system = "a line";
      if (i % 10 == 5) m.deleted = true;
      st_.messages.append(i % 3 ? "c1" : "c2", m);
    }
  }

  std::int64_t count(store::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value());
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0);
  }
  // The distinct runs of three characters of a text, as the index's words.
  static std::set<std::string> runs_of(const std::string& t) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < t.size();) {
      at.push_back(i);
      (void)text::next_scalar(t, i);
    }
    at.push_back(t.size());
    std::set<std::string> out;
    for (std::size_t k = 0; k + 3 < at.size(); ++k) out.insert(t.substr(at[k], at[k + 3] - at[k]));
    return out;
  }
  // The index against the messages' rows: a key for each searchable row and none for the others,
  // each key holding every run of three of the row's search text and nothing else (the index's
  // count of rows and words against those the texts hold), and FTS5's own integrity check.
  void expect_whole() {
    auto c = side();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->exec("INSERT INTO search_words(search_words) VALUES('integrity-check')"));
    ASSERT_TRUE(c->exec("CREATE VIRTUAL TABLE temp.words USING fts5vocab(main, search_words, row)"));
    std::int64_t searchable = 0, pairs = 0;
    {
      auto rows = c->prepare("SELECT conv, seq, json FROM messages");
      ASSERT_TRUE(rows.has_value());
      auto key = c->prepare(
          "SELECT s.key FROM search_keys s JOIN search_convs c ON c.n = s.cn WHERE c.conv = ? AND s.seq = ?");
      ASSERT_TRUE(key.has_value());
      auto has = c->prepare("SELECT count(*) FROM search_words WHERE search_words MATCH ? AND rowid = ?");
      ASSERT_TRUE(has.has_value());
      while (rows->step().value_or(false)) {
        auto m = Message::from_str(rows->text(2));
        ASSERT_TRUE(m.has_value());
        const std::string conv(rows->text(0));
        key->bind(1, conv).bind(2, rows->int64(1));
        const bool indexed = key->step().value_or(false);
        const std::int64_t k = indexed ? key->int64(0) : 0;
        (void)key->run();
        const auto want = search_text(*m);
        EXPECT_EQ(indexed, want.has_value()) << m->id;
        if (!want) continue;
        ++searchable;
        const std::set<std::string> runs = runs_of(*want);
        pairs += static_cast<std::int64_t>(runs.size());
        if (!indexed || runs.empty()) continue;
        std::string q;
        for (const auto& r : runs) q += (q.empty() ? "\"" : " \"") + r + "\"";
        has->bind(1, q).bind(2, k);
        EXPECT_EQ(has->step().value_or(false) ? has->int64(0) : -1, 1) << m->id;
        (void)has->run();
      }
    }
    EXPECT_EQ(count(*c, "SELECT count(*) FROM search_keys"), searchable);
    EXPECT_EQ(count(*c, "SELECT coalesce(sum(doc), 0) FROM temp.words"), pairs) << "words of no row";
  }
  std::vector<std::string> found(const std::vector<std::string>& terms) {
    auto db = open_state_database(dir_, vault_);
    EXPECT_TRUE(db.has_value() && *db);
    std::vector<std::string> out;
    if (!db || !*db) return out;
    auto reader = (*db)->reader();
    EXPECT_TRUE(reader.has_value());
    auto hits = find_messages(**reader, terms, std::nullopt, 100,
                              [](const std::string&, const Message&) { return true; });
    EXPECT_TRUE(hits.has_value());
    if (hits)
      for (const auto& h : *hits) out.push_back(h.conversation + "/" + h.message.id);
    return out;
  }
};

TEST_F(SearchIndex, KeptByEverySave) {
  ASSERT_TRUE(st_.save().has_value());
  expect_whole();
  EXPECT_EQ(found({"zürich"}).size(), 12u);  // the odd ones, but the system lines and the deleted
  st_.messages.update("c1", "m1", [](Message& m) { m.body = "now elsewhere"; });
  st_.messages.update("c1", "m4", [](Message& m) { m.body = "zürich at last"; });
  st_.messages.update("c1", "m7", [](Message& m) { m.reactions["carol@home.test"] = {"x", 1}; });
  st_.messages.update("c1", "m11", [](Message& m) { m.deleted = true; });
  st_.messages.remove("c2", "m9");
  {
    auto saved = st_.save();
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  }
  expect_whole();
  const std::vector<std::string> now = found({"zürich"});
  EXPECT_EQ(now.size(), 10u);
  EXPECT_NE(std::find(now.begin(), now.end(), "c1/m4"), now.end());
  EXPECT_NE(std::find(now.begin(), now.end(), "c1/m7"), now.end());
  for (const char* gone : {"c1/m1", "c1/m11", "c2/m9"})
    EXPECT_EQ(std::find(now.begin(), now.end(), gone), now.end());
  st_.messages.set("c2", {message("n1", 5, "ZÜRICH"), message("n2", 6, "nothing")});
  st_.messages.remove_list("c1");
  st_.messages.append("c1", message("z", 7, "zürich once more"));
  ASSERT_TRUE(st_.save().has_value());
  expect_whole();
  EXPECT_EQ(found({"zürich"}), (std::vector<std::string>{"c1/z", "c2/n1"}));
}

// A database made before the index (or with its earlier layout): it opens at once with the index's
// tables, and the search answers from what the index holds (at first nothing); the work after start fills the
// index a slice at a time, goes on after a stop from where it was, takes the earlier layout's tables away,
// and leaves the index as the saves keep it.
TEST_F(SearchIndex, FilledAfterStartForADatabaseWithout) {
  ASSERT_TRUE(st_.save().has_value());
  const std::vector<std::string> want = found({"zürich", "number"});
  ASSERT_EQ(want.size(), 12u);
  const std::vector<std::string> short_terms = found({"h", "ü"});
  const std::vector<std::string> all_zurich = found({"zürich"});
  st_.file.reset();
  {
    auto c = side();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("DROP TRIGGER messages_words_put; DROP TRIGGER messages_words_gone; DROP TRIGGER "
                "messages_words_change; DROP TABLE search_words; DROP TABLE search_keys; DROP TABLE "
                "search_convs"));
    // The earlier layout: the search text beside a full-text index of it, kept by triggers.
    ASSERT_TRUE(c->exec(
        "CREATE TABLE message_search(key INTEGER PRIMARY KEY, conv TEXT NOT NULL, seq INTEGER NOT NULL,"
        " text TEXT NOT NULL);"
        "CREATE UNIQUE INDEX message_search_row ON message_search(conv, seq);"
        "CREATE VIRTUAL TABLE message_words USING fts5(text, content='message_search', content_rowid='key',"
        " tokenize='trigram case_sensitive 1');"
        "CREATE TRIGGER message_words_put AFTER INSERT ON message_search BEGIN"
        " INSERT INTO message_words(rowid, text) VALUES(new.key, new.text); END;"
        "CREATE TRIGGER message_words_gone AFTER DELETE ON message_search BEGIN"
        " INSERT INTO message_words(message_words, rowid, text) VALUES('delete', old.key, old.text); END;"
        "CREATE TRIGGER messages_search_put AFTER INSERT ON messages BEGIN"
        " INSERT INTO message_search(conv, seq, text) VALUES(new.conv, new.seq, 'x'); END;"
        "CREATE TRIGGER messages_search_gone AFTER DELETE ON messages BEGIN"
        " DELETE FROM message_search WHERE conv = old.conv AND seq = old.seq; END;"
        "CREATE TRIGGER messages_search_change AFTER UPDATE ON messages BEGIN SELECT 1; END;"
        "INSERT INTO message_search(conv, seq, text) SELECT conv, seq, json FROM messages;"));
  }
  auto mark = [&]() -> std::int64_t {
    auto c = side();
    return c ? count(*c, "SELECT coalesce(max(value), -1) FROM meta WHERE name = 'search_build'") : -2;
  };
  // The time every row not in the index yet is of or older than.
  auto newest_left = [&]() -> std::int64_t {
    auto c = side();
    return c ? count(*c, "SELECT coalesce(max(value), -1) FROM meta WHERE name = 'search_build_ts'") : -2;
  };
  // A start, and `n` steps of its work.
  auto slices = [&](int n) -> bool {
    auto db = open_state_database(dir_, vault_);
    EXPECT_TRUE(db.has_value() && *db);
    if (!db || !*db) return false;
    auto fill = SearchIndexFill::plan((**db).writer());
    EXPECT_TRUE(fill.has_value());
    if (!fill) return false;
    bool more = true;
    for (int i = 0; i < n && more; ++i) {
      auto r = fill->step((**db).writer(), 5, [] { return false; });
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      more = r.value_or(false);
    }
    return more;
  };
  // Opened: the tables are there and empty, every stored row waits; the search finds none of them.
  EXPECT_EQ(found({"zürich", "number"}), std::vector<std::string>{});
  EXPECT_EQ(found({"h", "ü"}), std::vector<std::string>{});
  EXPECT_GT(mark(), 0);
  // The earlier layout's rows go first, then the rows are put in, newest first.
  auto earlier_left = [&] {
    auto c = side();
    auto work = c ? search_index_work(*c) : std::unexpected(Error::not_found());
    return !work || work->earlier;
  };
  for (int i = 0; i < 100 && earlier_left(); ++i) EXPECT_TRUE(slices(1));
  EXPECT_EQ(mark(), count(*side(), "SELECT max(rowid) + 1 FROM messages")) << "nothing put in yet";
  EXPECT_EQ(newest_left(), -1) << "nothing put in yet";
  EXPECT_TRUE(slices(2));
  const std::int64_t reached = newest_left();
  EXPECT_GT(reached, 0);
  const std::int64_t keys_reached = count(*side(), "SELECT count(*) FROM search_keys");
  {
    auto c = side();
    ASSERT_TRUE(c);
    EXPECT_EQ(count(*c,
                    "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'message_search%' OR name LIKE "
                    "'message_words%'"),
              0);
    EXPECT_EQ(count(*c,
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name IN ("
                    "'messages_search_put', 'messages_search_gone', 'messages_search_change',"
                    " 'message_words_put', 'message_words_gone')"),
              0);
    EXPECT_GT(count(*c, "SELECT count(*) FROM search_keys"), 0);
  }
  // Meanwhile a save changes a row not in the index yet, and adds one: found once each.
  {
    st_.file = StateFile::create(dir_, vault_);
    auto restored = restore_saved_state(*st_.file, state_test::engine());
    ASSERT_TRUE(restored.has_value() && *restored) << (restored ? "" : restored.error().to_string());
    State& again = **restored;
    again.messages.update("c1", "m1", [](Message& m) { m.body = "zürich, changed"; });
    again.messages.append("c2", message("late", 1'700'000'000'100, "zürich at last"));
    ASSERT_TRUE(again.save().has_value());
  }
  const std::vector<std::string> changed = found({"zürich"});
  EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()).size(), changed.size()) << "each once";
  EXPECT_NE(std::find(changed.begin(), changed.end(), "c1/m1"), changed.end());
  EXPECT_NE(std::find(changed.begin(), changed.end(), "c2/late"), changed.end());
  // A stop, and the next start goes on below where the last slice ended.
  EXPECT_TRUE(slices(1));
  EXPECT_LE(newest_left(), reached);
  EXPECT_GT(count(*side(), "SELECT count(*) FROM search_keys"), keys_reached + 2) << "beside the save's two";
  int starts = 0;
  while (slices(3) && ++starts < 100) {
  }
  EXPECT_EQ(mark(), -1) << "done";
  expect_whole();
  std::vector<std::string> want_now = want;
  std::erase(want_now, "c1/m1");  // its text changed meanwhile
  EXPECT_EQ(found({"zürich", "number"}), want_now);
  std::vector<std::string> short_now = short_terms;
  short_now.insert(short_now.begin(), "c2/late");
  EXPECT_EQ(found({"h", "ü"}), short_now);
  const std::vector<std::string> filled = found({"zürich"});
  EXPECT_EQ(std::set<std::string>(filled.begin(), filled.end()).size(), filled.size()) << "each once";
  EXPECT_EQ(filled.size(), all_zurich.size() + 1) << "and the one added";
  EXPECT_NE(std::find(filled.begin(), filled.end(), "c2/late"), filled.end());
  auto c = side();
  ASSERT_TRUE(c);
  auto work = search_index_work(*c);
  ASSERT_TRUE(work.has_value());
  EXPECT_FALSE(work->filling);
  EXPECT_FALSE(work->earlier);
}

// The work on its own thread ends what it was given, and the session's searches meanwhile answer.
// A database whose index has the triggers of the layout's first form (the words put by a trigger
// of the keys) has them made anew at open, and the saves keep the index as before.
TEST_F(SearchIndex, TheTriggersOfTheFirstFormAreMadeAnew) {
  ASSERT_TRUE(st_.save().has_value());
  st_.file.reset();
  {
    auto c = side();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("CREATE TRIGGER search_words_put AFTER INSERT ON search_keys BEGIN"
                " INSERT INTO search_words(rowid, text) VALUES(new.key, 'first form'); END;"));
  }
  st_.file = StateFile::create(dir_, vault_);
  auto restored = restore_saved_state(*st_.file, state_test::engine());
  ASSERT_TRUE(restored.has_value() && *restored);
  {
    auto c = side();
    ASSERT_TRUE(c);
    EXPECT_EQ(count(*c, "SELECT count(*) FROM sqlite_schema WHERE name = 'search_words_put'"), 0);
  }
  State& again = **restored;
  again.messages.append("c2", message("late", 1'700'000'000'100, "zürich at last"));
  again.messages.update("c1", "m1", [](Message& m) { m.body = "zürich, changed"; });
  ASSERT_TRUE(again.save().has_value());
  expect_whole();
}

TEST_F(SearchIndex, TheWorkAfterStartRunsToItsEnd) {
  for (int i = 0; i < 400; ++i)
    st_.messages.append("c3",
                        message("b" + std::to_string(i), 1'700'000'100'000 + static_cast<std::uint64_t>(i),
                                "bulk text " + std::to_string(i)));
  ASSERT_TRUE(st_.save().has_value());
  const std::vector<std::string> want = found({"bulk", "text 39"});
  st_.file.reset();
  {
    auto c = side();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("DROP TABLE search_words; DROP TABLE search_keys; DROP TABLE search_convs"));
  }
  StateFile file = StateFile::create(dir_, vault_);
  auto restored = restore_saved_state(file, state_test::engine());
  ASSERT_TRUE(restored.has_value() && *restored);
  {
    std::jthread work = start_index_work(file);
    // Meanwhile what the index holds so far: some of the hits, in their order, and nothing else.
    const std::vector<std::string> meanwhile = found({"bulk", "text 39"});
    auto at = want.begin();
    for (const std::string& hit : meanwhile) {
      at = std::find(at, want.end(), hit);
      EXPECT_NE(at, want.end()) << hit;
    }
    work.join();
  }
  expect_whole();
  EXPECT_EQ(found({"bulk", "text 39"}), want);
}

}  // namespace
}  // namespace zolt_client

namespace zolt_client {
namespace {

// A history stored before the index, as a state file moved into the database leaves it: each
// conversation's rows together, so the rows' order is not the order of their times.
class FilledIndex : public state_test::SignedIn {
 protected:
  static constexpr int kMessages = 20000;
  FilledIndex() : SignedIn("zolt-filledindex") {}
  void SetUp() override {
    sign_in();
    if (HasFatalFailure()) return;
    const char* words[] = {"about",   "the",      "length", "people", "write", "in",
                           "a",       "chat",     "number", "longer", "than",  "most",
                           "meeting", "tomorrow", "Zürich", "train",  "lunch"};
    std::uint32_t r = 7;
    for (int i = 0; i < kMessages; ++i) {
      std::string body;
      const int k = 6 + static_cast<int>(r % 9);
      for (int w = 0; w < k; ++w) {
        r = r * 1664525u + 1013904223u;
        body += std::string(words[(r >> 8) % 17]) + " ";
      }
      if (i % 5 == 0) body += "with a second sentence ";
      if (i == 3) body += "and a zebra ";
      body += std::to_string(i);
      st_.messages.append(
          "c" + std::to_string(i % 7),
          state_test::message("m" + std::to_string(i), 1'700'000'000'000 + 1000ull * i, body));
    }
    ASSERT_TRUE(st_.save().has_value());
    for (const char* term : {"sentence", "zebra"}) want_[term] = found(term, nullptr);
    st_.file.reset();
    // As a database stored before the index opens: its tables made, its rows waiting.
    {
      auto c = side();
      ASSERT_TRUE(c);
      ASSERT_TRUE(
          c->exec("DROP TABLE search_words; DROP TABLE search_keys; DROP TABLE search_convs;"
                  " DROP TABLE search_spilled"));
    }
    auto db = open_state_database(dir_, vault_);
    ASSERT_TRUE(db && *db);
  }
  // The newest 20 hits of a term, on a connection of its own.
  std::vector<std::string> found(const std::string& term, SearchWay* way) {
    auto c = side();
    std::vector<std::string> out;
    if (!c) return out;
    auto hits = find_messages(
        *c, {term}, std::nullopt, 20, [](const std::string&, const Message&) { return true; }, way);
    EXPECT_TRUE(hits.has_value());
    if (hits)
      for (const auto& h : *hits) out.push_back(h.conversation + "/" + h.message.id);
    return out;
  }
  static std::int64_t one(store::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0);
  }
  std::map<std::string, std::vector<std::string>> want_;
};

// The filling writes each page of the index about twice through the log: once as it is filled, a
// part at a time, and once as its parts are merged into one (it wrote them 4 to 8 times, merging
// each commit's part into the next). With the tables beside the index that is 1,612 pages for an
// index of 557, under the bound of three times. Counted on a writer without checkpoints, so the
// log keeps every page it was given.
TEST_F(FilledIndex, WritesTheIndexAboutTwiceThroughTheLog) {
  auto c = store::Connection::open(database_path(dir_), store::database_key(vault_),
                                   store::Connection::Access::write);
  ASSERT_TRUE(c);
  // The log empty to start with: a connection of the set-up still closing keeps it from being
  // emptied for a moment, and what it holds would be counted as the filling's.
  const auto wal = database_path(dir_).string() + "-wal";
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 500) << "the log was never emptied";
    std::error_code ec;
    if (one(**c, "PRAGMA wal_checkpoint(TRUNCATE)") == 0 && std::filesystem::file_size(wal, ec) == 0 && !ec)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::int64_t before = one(**c, "PRAGMA page_count") - one(**c, "PRAGMA freelist_count");
  auto fill = SearchIndexFill::plan(**c);
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->left(), static_cast<std::size_t>(kMessages));
  int steps = 0;
  for (;; ++steps) {
    ASSERT_LT(steps, 1000);
    auto more = fill->step(**c, 1000, [] { return false; });
    ASSERT_TRUE(more) << more.error().to_string();
    if (!*more) break;
  }
  const std::int64_t index = one(**c, "PRAGMA page_count") - one(**c, "PRAGMA freelist_count") - before;
  const std::int64_t page = one(**c, "PRAGMA page_size");
  const auto frames = static_cast<std::int64_t>((std::filesystem::file_size(wal) - 32) /
                                                static_cast<std::uintmax_t>(page + 24));
  EXPECT_GT(index, 0);
  EXPECT_LE(frames, 3 * index) << frames << " pages through the log for an index of " << index;
  EXPECT_TRUE((*c)->exec("INSERT INTO search_words(search_words) VALUES('integrity-check')"));
  c->reset();
  for (const auto& [term, hits] : want_) EXPECT_EQ(found(term, nullptr), hits) << term;
}

// Asked to, a step ends after the row at hand and commits it: a save waits for one row.
TEST_F(FilledIndex, AStepAskedToEndPutsInTheRowAtHand) {
  auto c = store::Connection::open(database_path(dir_), store::database_key(vault_),
                                   store::Connection::Access::write);
  ASSERT_TRUE(c);
  auto fill = SearchIndexFill::plan(**c);
  ASSERT_TRUE(fill);
  int asked = 0;
  for (std::int64_t keys = 1; keys <= 3; ++keys) {
    ASSERT_TRUE(fill->step(**c, 1000, [&] { return ++asked > 0; }).value_or(false));
    EXPECT_FALSE((*c)->in_transaction());
    EXPECT_EQ(one(**c, "SELECT count(*) FROM search_keys"), keys);
  }
  EXPECT_EQ(asked, 3);
}

// The newest rows go in first: after the first part, a common word's newest hits are all in the
// index; a word only an old row holds is not found while it is being filled (the search says
// so), and is once it is filled.
TEST_F(FilledIndex, ASearchMeanwhileAnswersFromTheIndexAlone) {
  ASSERT_EQ(want_["sentence"].size(), 20u);
  ASSERT_EQ(want_["zebra"], std::vector<std::string>{"c3/m3"});
  auto c = store::Connection::open(database_path(dir_), store::database_key(vault_),
                                   store::Connection::Access::write);
  ASSERT_TRUE(c);
  auto fill = SearchIndexFill::plan(**c);
  ASSERT_TRUE(fill);
  ASSERT_TRUE(fill->step(**c, 1000, [] { return false; }).value_or(false));
  EXPECT_LT(fill->left(), static_cast<std::size_t>(kMessages));
  SearchWay way;
  EXPECT_EQ(found("sentence", &way), want_["sentence"]);
  EXPECT_TRUE(way.filling);
  way = {};
  EXPECT_EQ(found("zebra", &way), std::vector<std::string>{});
  EXPECT_TRUE(way.filling);
  while (fill->step(**c, 1000, [] { return false; }).value_or(false)) {
  }
  way = {};
  EXPECT_EQ(found("zebra", &way), want_["zebra"]);
  EXPECT_FALSE(way.filling);
}

}  // namespace
}  // namespace zolt_client
