// A device whose stored state is damaged, through the commands against the test server: the
// table of {one page of each table, the header, the log header, a torn last commit, the database
// cut to 90 % and 50 %, emptied, its log deleted} × {the start, the first read, the first send}.
// Each is told as its case (the page's "zolt://storage" event, or the start's refusal, and every
// start after), nothing is written once it is found, and the folder is kept. The way out keeps
// the state aside with its date and a new sign-in restores the backup's history, the device
// working again once bob's device adds it back. A log deleted while the device runs stops the
// writes at the next send.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "server_support.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/store/store.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_testing/vectors.hpp"

namespace damage_commands_test {

namespace fs = std::filesystem;
using app_test::Device;
using app_test::ServerTest;
using json = nlohmann::json;

std::string user_id(const std::string& name) {
  return name + "@zolt.test";
}

json parsed(const app::Answer& a) {
  return a ? json::parse(*a) : json();
}

// The state's files in `dir`: the database, its log, the record of its last save.
std::string digest(const fs::path& dir) {
  std::string all;
  for (const char* name : {"state.db", "state.db-wal", "state.db-commit"}) {
    const fs::path p = dir / name;
    all += std::string(name) + (fs::exists(p) ? app_test::read_text(p) : "(none)");
  }
  return zolt_testing::to_hex(crypto::blake2b(crypto::view(all), 16));
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The code the page was told in "zolt://storage", once it was.
std::optional<std::string> told(const Device& d) {
  for (const auto& [name, payload] : d.host.events())
    if (name == "zolt://storage") return json::parse(payload)["code"].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> wait_told(const Device& d) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (auto code = told(d)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return told(d);
}

// Alice's folder with a chat with bob, twice: as a quit leaves it (everything in the database)
// and as a kill leaves it (the saves in the log). Made once per test binary.
struct Made {
  std::string alice, bob, conv, key;
  fs::path clean, unclean;
  // The first page of every table of the quit folder's database.
  std::map<std::string, std::int64_t> tables;
};

const Made& made(app_test::Server& server) {
  static app_test::TempDir dir("zolt-damage-made");
  static const Made m = [&] {
    Made out;
    out.alice = server.new_account("dmg");
    out.bob = server.new_account("dmgb");
    Device bob(server, dir.path() / "bob");
    EXPECT_EQ(bob.sign_in(out.bob), "null");
    // The saves stay in the log, for the copy a kill leaves.
    zolt_client::store::Database::set_idle_emptying(false);
    const fs::path data = dir.path() / "alice";
    {
      Device alice(server, data);
      EXPECT_EQ(alice.sign_in(out.alice), "null");
      out.conv =
          parsed(alice.call("start_conversation", {{"accounts", {user_id(out.bob)}}, {"title", "kept"}}));
      for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(
            alice.call("send_message", {{"conversation", out.conv}, {"text", "text " + std::to_string(i)}}));
      // Every save on disk and nothing at work: the files are what a kill now leaves.
      out.unclean = dir.path() / "unclean";
      fs::create_directories(out.unclean);
      for (const char* name : {"state.db", "state.db-wal", "state.db-commit"})
        fs::copy_file(data / name, out.unclean / name);
      out.key = *alice.keys->entry;
    }
    zolt_client::store::Database::set_idle_emptying(true);
    out.clean = dir.path() / "clean";
    copy_folder(data, out.clean);
    const crypto::SecretBytes key = zolt_client::store::database_key(zolt_testing::hex(out.key));
    auto c = zolt_client::store::Connection::open(out.clean / "state.db", key,
                                                  zolt_client::store::Connection::Access::read);
    EXPECT_TRUE(c.has_value());
    if (c) {
      auto st =
          (*c)->prepare("SELECT name, rootpage FROM sqlite_schema WHERE type = 'table' AND rootpage > 1");
      EXPECT_TRUE(st.has_value());
      while (st && st->step().value_or(false)) out.tables[std::string(st->text(0))] = st->int64(1);
    }
    EXPECT_GE(out.tables.size(), 6u);
    EXPECT_GT(fs::file_size(out.unclean / "state.db-wal"), 20u * 4120u);
    return out;
  }();
  return m;
}

enum class Moment { open, first_read, first_send };

struct Case {
  std::string name;
  bool unclean;  // from the folder a kill leaves
  std::function<void(const fs::path& dir)> spoil;
  std::string want;
};

std::vector<Case> cases(const Made& m) {
  auto edit = [](const fs::path& p, const std::function<void(std::string&)>& f) {
    std::string b = app_test::read_text(p);
    f(b);
    app_test::write_text(p, b);
  };
  auto cut = [edit](double part) {
    return [edit, part](const fs::path& dir) {
      edit(dir / "state.db", [part](std::string& b) {
        b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * part) / 4096 * 4096);
      });
    };
  };
  std::vector<Case> out = {
      {"the header", false,
       [edit](const fs::path& dir) {
         edit(dir / "state.db", [](std::string& b) {
           for (std::size_t i = 30; i < 60; ++i) b[i] = static_cast<char>(b[i] ^ 0x77);
         });
       },
       "state_damaged"},
      {"the log header", true,
       [edit](const fs::path& dir) {
         edit(dir / "state.db-wal", [](std::string& b) {
           for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
         });
       },
       "state_damaged"},
      {"a torn last commit", true,
       [edit](const fs::path& dir) {
         edit(dir / "state.db-wal", [](std::string& b) { b.resize(b.size() - 2060); });
       },
       "state_damaged"},
      {"cut to 90 %", false, cut(0.9), "state_damaged"},
      {"cut to 50 %", false, cut(0.5), "state_damaged"},
      {"0 bytes", false, [](const fs::path& dir) { app_test::write_text(dir / "state.db", ""); },
       "state_damaged"},
      {"a deleted log", true, [](const fs::path& dir) { fs::remove(dir / "state.db-wal"); },
       "state_log_missing"},
  };
  for (const auto& [table, root] : m.tables)
    out.push_back({"a page of " + table, false,
                   [edit, root = root](const fs::path& dir) {
                     edit(dir / "state.db", [root](std::string& b) {
                       const std::size_t at = static_cast<std::size_t>(root - 1) * 4096;
                       for (std::size_t i = at + 300; i < at + 340 && i < b.size(); ++i)
                         b[i] = static_cast<char>(b[i] ^ 0x33);
                     });
                   },
                   "state_damaged"});
  return out;
}

class DamageTable : public ServerTest, public ::testing::WithParamInterface<Moment> {};

TEST_P(DamageTable, EachCaseIsToldNothingIsWrittenAfterAndTheFolderIsKept) {
  const Made& m = made(*server);
  ASSERT_FALSE(HasFailure());
  for (const Case& c : cases(m)) {
    SCOPED_TRACE(c.name);
    app_test::TempDir cell("zolt-damage-cell");
    const fs::path data = cell.path() / "alice";
    copy_folder(c.unclean ? m.unclean : m.clean, data);
    c.spoil(data);
    auto keys = std::make_shared<app_test::FakeStore>();
    keys->entry = m.key;
    auto d = std::make_unique<Device>(*server, data, keys);
    const json send = {{"conversation", m.conv}, {"text", "after the damage"}};
    std::string code;
    auto start = d->call("status");
    if (!start) {
      code = std::string(start.error().code());
    } else {
      ASSERT_TRUE(parsed(start)["signed_in"].get<bool>());
      // The command meets the damage or answers as if there were none; either way it is told.
      if (GetParam() == Moment::first_read) (void)d->call("messages", {{"conversation", m.conv}});
      if (GetParam() == Moment::first_send) (void)d->call("send_message", send);
      code = wait_told(*d).value_or("never told");
      // From then on the start says so, as after a restart.
      auto again = d->call("status");
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().code(), code);
    }
    EXPECT_EQ(code, c.want);
    // Nothing is written once the damage is found, by a send or by the close.
    const std::string found = digest(data);
    EXPECT_FALSE(d->call("send_message", send).has_value());
    d.reset();
    EXPECT_EQ(digest(data), found);
    EXPECT_TRUE(zolt_client::state_stored(data));
    // The next start tells the same case.
    Device later(*server, data, keys);
    auto next = later.call("status");
    const std::string next_code =
        next ? wait_told(later).value_or("never told") : std::string(next.error().code());
    EXPECT_EQ(next_code, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, DamageTable,
                         ::testing::Values(Moment::open, Moment::first_read, Moment::first_send),
                         [](const ::testing::TestParamInfo<Moment>& p) {
                           return p.param == Moment::open         ? std::string("AtTheStart")
                                  : p.param == Moment::first_read ? std::string("AtTheFirstRead")
                                                                  : std::string("AtTheFirstSend");
                         });

// The log deleted while the device runs would take its saves away at the next start: the next
// send finds it, is refused, and nothing more is written.
TEST_F(ServerTest, ALogDeletedWhileTheDeviceRunsStopsTheWritesAtTheNextSend) {
  const Made& m = made(*server);
  ASSERT_FALSE(HasFailure());
  app_test::TempDir cell("zolt-damage-cell");
  const fs::path data = cell.path() / "alice";
  copy_folder(m.clean, data);
  auto keys = std::make_shared<app_test::FakeStore>();
  keys->entry = m.key;
  auto d = std::make_unique<Device>(*server, data, keys);
  ASSERT_TRUE(d->status()["signed_in"].get<bool>());
  ASSERT_TRUE(d->call("send_message", {{"conversation", m.conv}, {"text", "before"}}));
  fs::remove(data / "state.db-wal");
  auto sent = d->call("send_message", {{"conversation", m.conv}, {"text", "after"}});
  EXPECT_FALSE(sent.has_value());
  EXPECT_EQ(wait_told(*d), "state_log_missing");
  const std::string found = digest(data);
  EXPECT_FALSE(d->call("send_message", {{"conversation", m.conv}, {"text", "later"}}).has_value());
  d.reset();
  EXPECT_EQ(digest(data), found);
}

// One round of a device's sync loop.
void round_of(Device& d) {
  auto session = d.backend->state().current_session();
  ASSERT_TRUE(session) << session.error();
  auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
  ASSERT_TRUE(events) << events.error().to_string();
}

std::vector<std::string> bodies(Device& d, const std::string& conv) {
  std::vector<std::string> out;
  for (const auto& m : parsed(d.call("messages", {{"conversation", conv}})))
    if (m.contains("body")) out.push_back(m["body"].get<std::string>());
  return out;
}

// The way out of a damaged state: kept aside with its date (moved, byte for byte, never deleted),
// then a new sign-in of this device, and the backup phrase puts the backup's history back into a
// fresh database; once bob's device has added it back, it sends and bob reads.
TEST_F(ServerTest, TheWayOutKeepsTheStateAsideAndThePhraseRestoresTheHistoryIntoAFreshDatabase) {
  const std::string alice = server->new_account("way"), bob = server->new_account("wayb");
  const fs::path data = dir.path() / "alice";
  auto keys = std::make_shared<app_test::FakeStore>();
  Device b(*server, dir.path() / "bob");
  ASSERT_EQ(b.sign_in(bob), "null");
  std::string conv;
  json words;
  {
    Device a(*server, data, keys);
    ASSERT_EQ(a.sign_in(alice), "null");
    conv = parsed(a.call("start_conversation", {{"accounts", {user_id(bob)}}, {"title", "before"}}));
    round_of(b);
    for (const char* text : {"one", "two", "three"})
      ASSERT_TRUE(a.call("send_message", {{"conversation", conv}, {"text", text}}));
    words = parsed(a.call("backup_enable"))["words"];
    ASSERT_EQ(words.size(), 24u);
    round_of(b);
  }
  // Damaged while closed.
  {
    std::string db = app_test::read_text(data / "state.db");
    db.resize(db.size() / 2 / 4096 * 4096);
    app_test::write_text(data / "state.db", db);
  }
  const std::string damaged = app_test::read_text(data / "state.db");
  Device a(*server, data, keys);
  auto start = a.call("status");
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().code(), "state_damaged");
  EXPECT_EQ(start.error().text(), "storage: The history database on this device is damaged.");

  const json kept = parsed(a.call("keep_aside"));
  ASSERT_TRUE(kept["folder"].is_string()) << kept;
  const fs::path folder = kept["folder"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), data / "kept");
  // Its name is the date it was put aside.
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  EXPECT_TRUE(folder.filename().string().starts_with(today)) << folder;
  EXPECT_EQ(app_test::read_text(folder / "state.db"), damaged);
  EXPECT_TRUE(fs::exists(folder / "state.db-commit"));
  EXPECT_FALSE(zolt_client::state_stored(data));
  EXPECT_FALSE(a.status()["signed_in"].get<bool>());

  ASSERT_EQ(a.sign_in(alice), "null");
  std::string phrase;
  for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  const json restored = parsed(a.call("backup_restore", {{"phrase", phrase}}));
  EXPECT_GE(restored["messages"].get<std::uint64_t>(), 3u) << restored;
  EXPECT_EQ(restored["rejoin_requested"], 1u) << restored;
  const auto history = bodies(a, conv);
  for (const char* text : {"one", "two", "three"})
    EXPECT_NE(std::find(history.begin(), history.end(), text), history.end()) << text;
  // The kept state is still there, as it was.
  EXPECT_EQ(app_test::read_text(folder / "state.db"), damaged);

  round_of(b);  // the request is queued
  round_of(b);  // and granted
  round_of(a);  // the device joins from its Welcome
  ASSERT_TRUE(a.call("send_message", {{"conversation", conv}, {"text", "back from the backup"}}));
  round_of(b);
  const auto read = bodies(b, conv);
  EXPECT_NE(std::find(read.begin(), read.end(), "back from the backup"), read.end());
}

}  // namespace damage_commands_test
