// How every statement of the reads and of the stored messages' accessor runs, as the planner tells
// it over the state's tables with a long chat, before and after the tables' statistics are
// gathered: none walks a chat or the whole table unless it is declared to, and every one that
// finds a message by (conversation, id) goes by the id's index. The statements the reads run are
// all among those declared.
#include <gtest/gtest.h>
#include <sqlite3mc/sqlite3.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "zolt_client/state/database.hpp"
#include "zolt_client/state/reads.hpp"

namespace zolt_client {
namespace {

std::string id_of(int i) {
  char id[17];
  std::snprintf(id, sizeof id, "%016x", static_cast<unsigned>(i) * 2654435761u);
  return id;
}

std::vector<ReadStatement> every_statement() {
  std::vector<ReadStatement> all = read_statements();
  for (auto& s : message_row_statements()) all.push_back(std::move(s));
  return all;
}

// A database of the state's tables: a chat of 3,000 messages (ids of the form messages take,
// threads and quotes among them) and a short one, the index filled.
std::unique_ptr<store::Connection> long_chat() {
  auto c = store::Connection::open_memory();
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->exec("BEGIN"));
  EXPECT_TRUE(create_state_tables(**c));
  auto put = (*c)->prepare(
      "INSERT INTO messages(conv, seq, id, ts, thread, reply_to, json, unread) VALUES(?, ?, ?, ?, ?, ?, ?, "
      "?)");
  EXPECT_TRUE(put.has_value());
  for (const char* conv : {"busy", "quiet"}) {
    EXPECT_TRUE((*c)->exec(std::string("INSERT INTO message_lists(conv) VALUES('") + conv + "')"));
    const int n = std::string(conv) == "busy" ? 3000 : 10;
    for (int i = 0; i < n; ++i) {
      const std::string id = id_of(i);
      const std::string thread = i % 50 == 7 ? "0000000000000007" : "";
      Message m;
      m.id = id;
      m.from = "bob@home.test/phone";
      m.body = "text " + std::to_string(i);
      m.ts = 1'700'000'000'000 + static_cast<std::uint64_t>(i) * 1000;
      m.read = true;
      if (i % 40 == 3) m.system = "a line";
      if (!thread.empty()) m.thread = thread;
      std::string json;
      m.serialize(json, jsonrec::Form::stored);
      put->bind(1, conv).bind(2, i).bind(3, id).bind(4, 1'700'000'000'000 + i * 1000);
      if (thread.empty())
        put->bind_null(5);
      else
        put->bind(5, thread);
      if (i % 30 == 11)
        put->bind(6, "0000000000000001");
      else
        put->bind_null(6);
      put->bind(7, json);
      if (i % 9 == 0)
        put->bind(8, 1);
      else
        put->bind_null(8);
      EXPECT_TRUE(put->run());
    }
  }
  EXPECT_TRUE((*c)->exec("COMMIT"));
  return std::move(*c);
}

std::vector<std::string> plan_of(store::Connection& c, const std::string& sql) {
  std::vector<std::string> lines;
  sqlite3_stmt* st = nullptr;
  const std::string text = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(c.handle(), text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(c.handle()) << ": " << sql;
    return lines;
  }
  while (sqlite3_step(st) == SQLITE_ROW)
    lines.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  return lines;
}

// The names the statement gives the messages' table: its own, and its alias.
std::set<std::string> names_of_messages(const std::string& sql) {
  std::set<std::string> names = {"messages"};
  static const std::regex alias(R"(\bmessages\s+(?:AS\s+)?([a-z]\w*)\b)");
  static const std::set<std::string> words = {"WHERE", "INDEXED", "ON",     "JOIN",
                                              "ORDER", "SET",     "VALUES", "LIMIT"};
  for (std::sregex_iterator it(sql.begin(), sql.end(), alias), end; it != end; ++it)
    if (!words.contains((*it)[1].str())) names.insert((*it)[1].str());
  return names;
}

// What a plan line says of the messages' table, if it names it: "scan" (every row), "chat" (one
// conversation's rows by the order's index), "rows" (a range of the table's rows), "id" (the id's
// index), "other" (by another index or key).
std::string step_on_messages(const std::string& line, const std::set<std::string>& names) {
  for (const std::string& n : names) {
    if (line == "SCAN " + n || line.starts_with("SCAN " + n + " ")) return "scan";
    if (!line.starts_with("SEARCH " + n + " ")) continue;
    if (line.find("messages_id ") != std::string::npos) return "id";
    if (line.find("messages_order (conv=?)") != std::string::npos) return "chat";
    if (line.find("(rowid<?)") != std::string::npos || line.find("(rowid>?)") != std::string::npos)
      return "rows";
    return "other";
  }
  return "";
}

void expect_plans(store::Connection& c, const char* when) {
  static const std::regex by_id(R"(\bid = \?)");
  for (const ReadStatement& s : every_statement()) {
    SCOPED_TRACE(std::string(when) + ": " + s.name + ": " + s.sql);
    const auto lines = plan_of(c, s.sql);
    const auto names = names_of_messages(s.sql);
    bool uses_id_index = false;
    std::string plan;
    for (const std::string& line : lines) {
      plan += line + "; ";
      const std::string step = step_on_messages(line, names);
      uses_id_index = uses_id_index || step == "id";
      if (s.walk == Walk::none) {
        EXPECT_NE(step, "scan") << plan;
        EXPECT_NE(step, "chat") << plan;
        EXPECT_NE(step, "rows") << plan;
      } else if (s.walk == Walk::chat) {
        EXPECT_NE(step, "scan") << plan;
        EXPECT_NE(step, "rows") << plan;
      }
    }
    if (std::regex_search(s.sql, by_id)) {
      EXPECT_TRUE(uses_id_index) << plan;
    }
  }
}

TEST(ReadPlans, NoStatementWalksAChatItIsNotDeclaredToAndEveryFindByIdUsesTheIdIndex) {
  auto c = long_chat();
  ASSERT_TRUE(c);
  expect_plans(*c, "without statistics");
  ASSERT_TRUE(c->exec("ANALYZE"));
  expect_plans(*c, "with statistics");
}

// The rule itself: the statements the readers used before (the order's index walked for an id)
// are caught.
TEST(ReadPlans, TheRuleCatchesAFindByIdThatWalksTheChat) {
  auto c = long_chat();
  ASSERT_TRUE(c);
  for (const char* sql : {"SELECT min(seq) FROM messages WHERE conv = ? AND id = ?",
                          "SELECT json FROM messages WHERE conv = ? AND id = ? ORDER BY seq LIMIT 1"}) {
    const auto lines = plan_of(*c, sql);
    bool walked = false, by_id = false;
    for (const auto& line : lines) {
      const std::string step = step_on_messages(line, names_of_messages(sql));
      walked = walked || step == "chat" || step == "scan";
      by_id = by_id || step == "id";
    }
    EXPECT_TRUE(walked) << sql;
    EXPECT_FALSE(by_id) << sql;
  }
}

// Every statement the reads run (traced as they run, over a database whose index is still being
// filled and then whole) is one of those declared.
TEST(ReadPlans, TheReadsRunOnlyDeclaredStatements) {
  auto c = long_chat();
  ASSERT_TRUE(c);
  std::set<std::string> declared;
  for (const auto& s : every_statement()) declared.insert(s.sql);
  std::set<std::string> ran;
  sqlite3_trace_v2(
      c->handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        if (sql) static_cast<std::set<std::string>*>(ctx)->insert(sql);
        return 0;
      },
      &ran);
  const Shown all = [](const std::string&, const Message&) { return true; };
  auto run_reads = [&] {
    EXPECT_TRUE(read_message_page(*c, "busy", std::nullopt, 50, all));
    EXPECT_TRUE(read_message_page(*c, "busy", id_of(1500), 50, all));
    EXPECT_TRUE(read_message_span(*c, "busy", id_of(20), id_of(60), 50, all));
    EXPECT_TRUE(read_message_after(*c, "busy", id_of(1500), 50, all));
    EXPECT_TRUE(read_messages_by_id(*c, "busy", {id_of(0), id_of(2999), "nothing"}, all));
    EXPECT_TRUE(read_system_lines(*c, "busy", std::nullopt, 10, all));
    EXPECT_TRUE(read_threads_starting(*c, "busy", "te", all));
    EXPECT_TRUE(read_threads_starting(*c, "busy", "text 1", all));
    for (const std::vector<std::string>& terms : {std::vector<std::string>{"te"}, {"text", "12"}})
      for (std::optional<std::string_view> in :
           {std::optional<std::string_view>(), std::optional<std::string_view>("busy")})
        EXPECT_TRUE(find_messages(*c, terms, in, 20, all));
    EXPECT_TRUE(for_each_activity(
        *c, [](const std::string&, std::int64_t, std::uint64_t, const Message&) { return true; }));
    EXPECT_TRUE(newest_read_time(*c, "busy", all));
  };
  // As a database stored before the index opens: its rows wait to be put in.
  ASSERT_TRUE(c->exec("DROP TABLE search_words; DROP TABLE search_keys; DROP TABLE search_convs"));
  ASSERT_TRUE(prepare_search_index(*c));
  run_reads();
  auto fill = SearchIndexFill::plan(*c);
  ASSERT_TRUE(fill);
  const SearchIndexFill::Yield never = [] { return false; };
  // A part in: the rows left are all older than those in.
  EXPECT_TRUE(fill->step(*c, 500, never).value_or(false));
  run_reads();
  while (fill->step(*c, 500, never).value_or(false)) {
  }
  run_reads();
  sqlite3_trace_v2(c->handle(), 0, nullptr, nullptr);
  for (const std::string& sql : ran) {
    if (sql.find("messages") == std::string::npos) continue;
    if (sql.starts_with("--") || sql.starts_with("DROP") || sql.starts_with("CREATE") ||
        sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("PRAGMA"))
      continue;
    EXPECT_TRUE(declared.contains(sql)) << sql;
  }
}

}  // namespace
}  // namespace zolt_client
