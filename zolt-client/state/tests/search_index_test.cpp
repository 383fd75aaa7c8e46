// The full-text index inside the state database: made with the tables, made and filled once for a
// database that has none yet, and always what the rows hold (FTS5's own integrity check against
// the search texts, and the search texts against the messages).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "signed_in.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/reads.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

using testing::message;

class SearchIndex : public testing::SignedIn {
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
  // The index against the search texts, the search texts against the messages' rows.
  void expect_whole() {
    auto c = side();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->exec("INSERT INTO message_words(message_words, rank) VALUES('integrity-check', 1)"));
    std::int64_t searchable = 0;
    {
      auto rows = c->prepare("SELECT conv, seq, json FROM messages");
      ASSERT_TRUE(rows.has_value());
      auto text = c->prepare("SELECT text FROM message_search WHERE conv = ? AND seq = ?");
      ASSERT_TRUE(text.has_value());
      while (rows->step().value_or(false)) {
        auto m = Message::from_str(rows->text(2));
        ASSERT_TRUE(m.has_value());
        const std::string conv(rows->text(0));
        text->bind(1, conv).bind(2, rows->int64(1));
        const bool indexed = text->step().value_or(false);
        const auto want = search_text(*m);
        EXPECT_EQ(indexed, want.has_value()) << m->id;
        if (indexed && want) {
          EXPECT_EQ(text->text(0), *want) << m->id;
        }
        if (want) ++searchable;
        (void)text->run();
      }
    }
    EXPECT_EQ(count(*c, "SELECT count(*) FROM message_search"), searchable);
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
  ASSERT_TRUE(st_.save().has_value());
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

// A database made before the index: the first open makes it from the stored rows, once.
TEST_F(SearchIndex, MadeOnceForADatabaseWithout) {
  ASSERT_TRUE(st_.save().has_value());
  const std::vector<std::string> want = found({"zürich", "number"});
  ASSERT_EQ(want.size(), 12u);
  st_.file.reset();
  {
    auto c = side();
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("DROP TRIGGER messages_search_put; DROP TRIGGER messages_search_gone; DROP TRIGGER "
                "messages_search_change; DROP TABLE message_words; DROP TABLE message_search"));
    EXPECT_EQ(count(*c, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'message_search%'"), 0);
  }
  EXPECT_EQ(found({"zürich", "number"}), want);
  expect_whole();
  // A second open finds it made.
  {
    auto c = side();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("INSERT INTO message_search(key, conv, seq, text) VALUES(-1, 'mark', 0, 'zürich')"));
  }
  EXPECT_EQ(found({"zürich", "number"}), want);
  auto c = side();
  ASSERT_TRUE(c);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM message_search WHERE conv = 'mark'"), 1);
}

}  // namespace
}  // namespace zolt_client
