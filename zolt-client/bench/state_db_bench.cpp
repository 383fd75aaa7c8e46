// The state database at 10k, 100k and 1M stored messages of a realistic history: 20 to 120
// conversations, the busiest holding a quarter of all texts, receipts, reactions and replies. Each
// figure is one step a flow takes on the database, beside the whole-file save it replaces (the
// anchor: serialise, seal and write the whole record, as every save did before the database).
//   text+commit   a received text: its row, the conversation's member, one durable commit; the
//                 counter `log_bytes` is what the commit wrote to the write-ahead log
//   newest 50     the newest page of the busiest chat on a reader connection
//   by id         a message found by its id (receipts, edits, reactions, replies)
//   open          opening the database and reading the members (the start before the engine)
//   named save    the save's row writer told the busiest conversation changed: it compares that
//                 conversation's rows whole, so it grows with the chat
//   state save    `State::save` of the live state (the history in memory) after one text
//                 received in the busiest chat, or one message marked read: the accessor names
//                 the changed message, and only its row and the changed members are written;
//                 `log_bytes` as above
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "crypto/crypto.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/store/store.hpp"

namespace {

namespace zc = zolt_client;
namespace fs = std::filesystem;

int conversations_for(int texts) {
  return texts >= 1'000'000 ? 120 : texts >= 100'000 ? 60 : 20;
}

std::string conv_id(int c) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", c + 1);
  return id;
}

// The conversation of the n-th text: a quarter in the busiest (0), the rest spread over the others.
int conversation_of(int n, int conversations) {
  return n % 4 == 0 ? 0 : 1 + (n / 4) % (conversations - 1);
}

zc::Message text(int n, int conversations) {
  zc::Message m;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>(n));
  m.id = hex;
  const bool mine = n % 3 == 0;
  m.mine = mine;
  m.from = mine ? "alice@zolt.test/desk" : "bob@zolt.test/pc";
  m.body = "a message of about the length people write in a chat, number " + std::to_string(n);
  if (n % 5 == 0) m.body += " with a second sentence that makes it a little longer than most";
  m.ts = 1'700'000'000'000 + static_cast<std::uint64_t>(n) * 1000;
  m.read = true;
  if (mine) {
    m.delivered["bob@zolt.test"] = m.ts + 200;
    m.read_by["bob@zolt.test"] = m.ts + 5000;
  }
  if (n % 10 == 0) m.reactions["bob@zolt.test"] = {"👍", m.ts + 900};
  if (n % 15 == 7 && n >= 4 * conversations) {
    char prev[17];
    std::snprintf(prev, sizeof prev, "%016x", static_cast<unsigned>(n - 4 * conversations));
    m.reply = zc::ReplyRef{prev, "bob@zolt.test", "an earlier text"};
  }
  return m;
}

// The small members of such a state, with no message.
zc::State small_state(int conversations) {
  zc::State st;
  st.device_id = "alice@zolt.test/desk";
  st.auth_secret = crypto::to_secret(crypto::Bytes(32, 3));
  st.config = zc::net::config_for("", {});
  for (int c = 0; c < conversations; ++c) {
    auto& conv = st.conversations[conv_id(c)];
    conv.id = conv_id(c);
    conv.title = "conversation " + std::to_string(c);
    conv.members = {"alice@zolt.test", "bob@zolt.test"};
    conv.active = true;
  }
  st.contacts["bob@zolt.test"] = {"bob@zolt.test", {{"bob@zolt.test/pc", {"bWxz", 5, std::nullopt}}}, false};
  return st;
}

struct Fixture {
  fs::path dir;
  crypto::SecretBytes key;
  int texts = 0;
  int conversations = 0;
};

// A history that cannot be made ends the run in words, where an abort said nothing of why.
[[noreturn]] void unmade(const char* step, const std::string& why = "") {
  std::fprintf(stderr, "bench: the history could not be made: %s%s%s\n", step, why.empty() ? "" : ": ",
               why.c_str());
  std::exit(1);
}

// One database per size for the whole run, written once (rows straight in, as a move writes them),
// removed when the run ends.
struct Fixtures {
  std::map<int, std::unique_ptr<Fixture>> made;
  ~Fixtures() {
    std::error_code ec;
    for (auto& [n, f] : made)
      if (f) fs::remove_all(f->dir, ec);
  }
};

const Fixture& fixture(int texts) {
  static Fixtures all;
  auto& f = all.made[texts];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  char tmpl[] = "/tmp/zolt-bench-db-XXXXXX";
  if (!::mkdtemp(tmpl)) unmade("its folder");
  f->dir = tmpl;
  f->key = zc::store::database_key(crypto::Bytes(32, 9));
  f->texts = texts;
  f->conversations = conversations_for(texts);
  auto db = zc::store::Database::open(zc::database_path(f->dir), f->key);
  if (!db) unmade("open", db.error().to_string());
  auto& w = (*db)->writer();
  zc::State st = small_state(f->conversations);
  for (int c = 0; c < f->conversations; ++c) st.messages.make_list(conv_id(c));
  auto tx = zc::store::Transaction::begin(w);
  if (!tx || !zc::create_state_tables(w)) unmade("its tables");
  auto rows = zc::SavedRows::read(w);
  if (!rows || !rows->write(w, st, {})) unmade("its rows");
  for (int c = 0; c < f->conversations; ++c)
    if (!w.prepare("INSERT INTO message_lists(conv) VALUES(?)")->bind(1, conv_id(c)).run())
      unmade("its lists");
  std::vector<std::int64_t> seq(static_cast<std::size_t>(f->conversations), 0);
  for (int n = 0; n < texts; ++n) {
    const int c = conversation_of(n, f->conversations);
    const zc::Message m = text(n, f->conversations);
    std::string json;
    m.serialize(json, jsonrec::Form::stored);
    auto put = w.prepare(
        "INSERT INTO messages(conv, seq, id, ts, expires, thread, reply_to, json) VALUES(?, ?, ?, ?, ?, ?, "
        "?, ?)");
    std::optional<std::string> reply;
    if (m.reply) reply = m.reply->id;
    if (!put || !put->bind(1, conv_id(c))
                     .bind(2, seq[static_cast<std::size_t>(c)]++)
                     .bind(3, m.id)
                     .bind(4, static_cast<std::int64_t>(m.ts))
                     .bind_null(5)
                     .bind_null(6)
                     .bind(7, reply)
                     .bind(8, json)
                     .run())
      unmade("a text");
  }
  if (auto done = tx->commit(); !done) unmade("its commit", done.error().to_string());
  if (auto done = (*db)->checkpoint(true); !done) unmade("its checkpoint", done.error().to_string());
  return *f;
}

std::uint64_t log_size(const fs::path& dir) {
  std::error_code ec;
  const auto n = fs::file_size(zc::database_path(dir).string() + "-wal", ec);
  return ec ? 0 : n;
}

void BM_DbTextAndCommit(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = zc::store::Database::open(zc::database_path(f.dir), f.key);
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  auto& w = (*db)->writer();
  auto members = w.prepare("SELECT json FROM members WHERE name = 'conversations'");
  if (!members || !members->step().value_or(false)) return state.SkipWithError("no conversations");
  std::string conversations(members->text(0));
  members->run().value();
  const std::string busiest = conv_id(0);
  std::int64_t seq = 1'000'000'000;
  int n = f.texts;
  std::uint64_t written = 0, commits = 0;
  for (auto _ : state) {
    const zc::Message m = text(n++, f.conversations);
    std::string json;
    m.serialize(json, jsonrec::Form::stored);
    conversations[conversations.size() / 2] ^= 1;  // the conversation's member changes with it
    const std::uint64_t before = log_size(f.dir);
    auto tx = zc::store::Transaction::begin(w);
    auto put = w.prepare("INSERT INTO messages(conv, seq, id, ts, json) VALUES(?, ?, ?, ?, ?)");
    auto member = w.prepare("UPDATE members SET json = ? WHERE name = 'conversations'");
    if (!tx || !put || !member ||
        !put->bind(1, busiest)
             .bind(2, seq++)
             .bind(3, m.id)
             .bind(4, static_cast<std::int64_t>(m.ts))
             .bind(5, json)
             .run() ||
        !member->bind(1, conversations).run() || !tx->commit())
      return state.SkipWithError("commit");
    const std::uint64_t after = log_size(f.dir);
    if (after > before) written += after - before;
    ++commits;
  }
  state.counters["log_bytes"] = commits ? static_cast<double>(written) / static_cast<double>(commits) : 0;
  // The rows added go again, so every run starts from the same history.
  (void)w.exec("DELETE FROM messages WHERE seq >= 1000000000");
}

void BM_DbNewest50(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = zc::store::Database::open(zc::database_path(f.dir), f.key);
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  const std::string busiest = conv_id(0);
  for (auto _ : state) {
    auto r = (*db)->reader();
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    auto page = (*r)->prepare("SELECT json FROM messages WHERE conv = ? ORDER BY seq DESC LIMIT 50");
    if (!page) return state.SkipWithError(page.error().to_string().c_str());
    page->bind(1, busiest);
    std::size_t bytes = 0;
    while (page->step().value_or(false)) bytes += page->text(0).size();
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_DbFindById(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = zc::store::Database::open(zc::database_path(f.dir), f.key);
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  auto& w = (*db)->writer();
  int n = 0;
  for (auto _ : state) {
    const int pick = (n++ * 7919) % f.texts;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>(pick));
    auto st = w.prepare("SELECT json FROM messages WHERE conv = ? AND id = ?");
    if (!st) return state.SkipWithError(st.error().to_string().c_str());
    const std::string conv = conv_id(conversation_of(pick, f.conversations));  // bound, not copied
    st->bind(1, conv).bind(2, std::string_view(hex));
    if (!st->step().value_or(false)) return state.SkipWithError("not found");
    benchmark::DoNotOptimize(st->text(0).size());
    (void)st->run();
  }
}

void BM_DbOpenAndMembers(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = zc::store::Database::open(zc::database_path(f.dir), f.key);
    if (!db) return state.SkipWithError(db.error().to_string().c_str());
    auto members = (*db)->writer().prepare("SELECT name, json FROM members ORDER BY pos");
    std::size_t bytes = 0;
    while (members && members->step().value_or(false)) bytes += members->text(1).size();
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_SavedRowsNamedBusiest(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  auto db = zc::store::Database::open(zc::database_path(f.dir), f.key);
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  auto& w = (*db)->writer();
  auto rows = zc::SavedRows::read(w);
  if (!rows) return state.SkipWithError(rows.error().to_string().c_str());
  // The busiest conversation in memory as the state holds it today.
  zc::State st = small_state(f.conversations);
  for (int n = 0; n < f.texts; n += 4) st.messages.append(conv_id(0), text(n, f.conversations));
  int n = f.texts;
  for (auto _ : state) {
    st.messages.append(conv_id(0), text(n, f.conversations));
    n += 4;
    auto tx = zc::store::Transaction::begin(w);
    if (!tx) return state.SkipWithError(tx.error().to_string().c_str());
    auto written = rows->write(w, st, {conv_id(0)});
    if (!written || !tx->commit()) return state.SkipWithError("save");
    rows->committed();
  }
  // What was added goes again.
  {
    auto list = st.messages.list(conv_id(0));
    list.resize(static_cast<std::size_t>((f.texts + 3) / 4));
    st.messages.set(conv_id(0), std::move(list));
  }
  auto tx = zc::store::Transaction::begin(w);
  if (tx && rows->write(w, st, {conv_id(0)})) (void)tx->commit();
}

// A live state holding the history in memory, saved once into a database of its own.
struct LiveState {
  fs::path dir;
  zc::State st;
  int next = 0;
};

LiveState& live_state(int texts) {
  static std::map<int, std::unique_ptr<LiveState>> made;
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (auto& [n, l] : made)
        if (l) fs::remove_all(l->dir, ec);
    }
  } cleanup;
  auto& l = made[texts];
  if (l) return *l;
  l = std::make_unique<LiveState>();
  char tmpl[] = "/tmp/zolt-bench-live-XXXXXX";
  if (!::mkdtemp(tmpl)) unmade("its folder");
  l->dir = tmpl;
  const int conversations = conversations_for(texts);
  l->st = small_state(conversations);
  l->st.file = zc::StateFile::create(l->dir, crypto::Bytes(32, 9));
  for (int n = 0; n < texts; ++n)
    l->st.messages.append(conv_id(conversation_of(n, conversations)), text(n, conversations));
  l->next = texts;
  if (auto saved = l->st.save(); !saved) unmade("its save", saved.error().to_string());
  return *l;
}

// One text received in the busiest chat (the anchor's change), then the save.
void BM_StateSaveOneText(benchmark::State& state) {
  LiveState& l = live_state(static_cast<int>(state.range(0)));
  const int conversations = conversations_for(static_cast<int>(state.range(0)));
  std::uint64_t written = 0, commits = 0;
  for (auto _ : state) {
    l.st.messages.append(conv_id(0), text(l.next, conversations));
    l.st.conversations[conv_id(0)].last_ts = 1'800'000'000'000 + static_cast<std::uint64_t>(l.next);
    l.next += 4;
    const std::uint64_t before = log_size(l.dir);
    if (auto r = l.st.save(); !r) return state.SkipWithError(r.error().to_string().c_str());
    const std::uint64_t after = log_size(l.dir);
    if (after > before) written += after - before;
    ++commits;
  }
  state.counters["log_bytes"] = commits ? static_cast<double>(written) / static_cast<double>(commits) : 0;
}

// One message of the busiest chat marked read, then the save.
void BM_StateSaveMarkRead(benchmark::State& state) {
  LiveState& l = live_state(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>((n++ * 4 * 7919) % l.next));
    l.st.messages.update(conv_id(0), hex, [](zc::Message& m) { m.read = !m.read; });
    if (auto r = l.st.save(); !r) return state.SkipWithError(r.error().to_string().c_str());
  }
}

// The anchor: the whole-file save of the same history in memory, as every save wrote it before
// the database (the whole record serialised, sealed and written to a new file).
void BM_WholeFileSave(benchmark::State& state) {
  const int texts = static_cast<int>(state.range(0));
  const int conversations = conversations_for(texts);
  char tmpl[] = "/tmp/zolt-bench-file-XXXXXX";
  if (!::mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
  const fs::path dir = tmpl;
  zc::State st = small_state(conversations);
  st.file = zc::StateFile::create(dir, crypto::Bytes(32, 9));
  for (int n = 0; n < texts; ++n)
    st.messages.append(conv_id(conversation_of(n, conversations)), text(n, conversations));
  for (auto _ : state) {
    auto plain = st.plaintext();
    if (!plain) return state.SkipWithError(plain.error().to_string().c_str());
    if (auto r = zc::seal_state_file(*st.file, *plain); !r)
      return state.SkipWithError(r.error().to_string().c_str());
  }
  std::error_code ec;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "state.zolt", ec));
  fs::remove_all(dir, ec);
}

// The smallest size is 1,000 texts in the tests.
const int kSmallest = zolt_bench::sized(10'000, 1'000);

BENCHMARK(BM_DbTextAndCommit)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbNewest50)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbFindById)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DbOpenAndMembers)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavedRowsNamedBusiest)
    ->Arg(kSmallest)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSaveOneText)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSaveMarkRead)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFileSave)->Arg(kSmallest)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
