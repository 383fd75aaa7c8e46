// A device with a long history, through the real backend (the dispatcher's commands as the page
// calls them) and the loopback test server: alice, with 10k, 100k or 1M stored messages of a
// realistic shape (20 to 120 conversations with bob, the busiest holding a quarter of all texts,
// receipts, reactions and replies), and bob, who writes to her. Each figure is printed beside its
// target at the end of the run, with its growth from the smallest size.
//
//   --sizes=10k,100k,1M   the sizes run (default 10k,100k; 0 is an empty history, the anchor, whose
//                         searches and far reads find nothing and say so: they need 400, the
//                         busiest chat's 100); "10k@120" is 10k messages over 120 conversations
//   --anchor=off          without the same-run anchor: when the sizes run hold different numbers
//                         of conversations, the smallest history over the largest's conversations
//                         is run too, so a figure's growth at the same number of MLS groups shows
//                         beside its growth in the issue's shape
//   --cache=DIR           where each size's world is kept between runs (default: history-scale/
//                         beside this binary)
//   --world=history       the history worlds (the default); "workspace" runs the workspace world
//                         instead (see below), "both" runs both
//
// A world (the server's data, alice's and bob's data folders and vault keys) is made once per
// size and kept; each run works on a copy. Alice's folder is on disk, so what she writes shows in
// the process's write_bytes; bob's copy and the server are in memory or another process, so they
// do not. Her memory is the process's resident memory above what it held before she started; of
// it, the database library's own heap (its page caches, each connection's bounded by its size
// setting) is shown apart, beside the size of her MLS store, which grows with the conversations
// (20, 60, 120) and not with the messages.
//
// Run once in the tests (ZOLT_BENCH_ONCE set), each benchmark takes one iteration and the memory
// after texts received takes 20 of them instead of 1,000.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3mc/sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <jsonrec/generic.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app/lib/vault.hpp"
#include "mls/group.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/base/pool.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/session/restore.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace zc = zolt_client;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Raised when the way a world is made changes, so older worlds are made again.
constexpr int kWorldVersion = 4;
// A world older than this is made again (the home's attestations live 30 days).
constexpr std::int64_t kWorldMaxAgeSeconds = 7 * 24 * 3600;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- the process's figures

std::uint64_t proc_field(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}
// Bytes this process sent towards the disk (page cache pages dirtied on a block device).
std::uint64_t written_bytes() {
  return proc_field("/proc/self/io", "write_bytes:");
}
double rss_mb() {
  return static_cast<double>(proc_field("/proc/self/status", "VmRSS:")) / 1024.0;
}
double peak_rss_mb() {
  return static_cast<double>(proc_field("/proc/self/status", "VmHWM:")) / 1024.0;
}

// ---- the figures of the run, printed at the end

// The figures, in the order they are printed: what each times, its target and its unit.
enum Fig {
  kStart,
  kStartRestore,
  kStartGroups,
  kMemoryStart,
  kMemoryStartDatabase,
  kReceive,
  kReceiveLock,
  kReceiveRead,
  kReceiveReadList,
  kReceiveReadPage,
  kReceiveReadActivity,
  kReceiveWritten,
  kSend,
  kMarkRead,
  kMessagesNewest,
  kMessagesLocked,
  kSearchCommon,
  kSearchNone,
  kMemory1000,
  kMemoryStartRss,
  kMemory1000Rss,
  kPageMiddle,
  kPageStart,
  kAroundMiddle,
  kAroundStart,
  kHitOpening,
  kIds100,
  kDbSize,
  kDbSearch,
  kIndexStart,
  kIndexStatus,
  kIndexDone,
  kIndexWritten,
  kIndexSearch,
  kFigures
};
struct Figure {
  const char* name;
  const char* target;
  const char* unit = "ms";
  bool search = false;  // the 2x growth bound does not hold for it
};
constexpr Figure kFigureList[kFigures] = {
    {"start -> conversation list", "300 ms"},
    {"  of it, `status`: the session restored with its MLS groups", "-"},
    {"  the MLS store kept (groups: 20, 60, 120; a start reads none)", "-", "KB"},
    {"backend memory after start (above the process before)", "150 MB", "MB"},
    {"  of it, the database library's heap (page caches bounded)", "-", "MB"},
    {"receive one text: in the inbox -> acknowledged", "20 ms"},
    {"  the longest wait to take the client-state lock meanwhile", "5 ms + MLS"},
    {"  the longest answer of a page read meanwhile", "100 ms"},
    {"    of them `conversations`", "100 ms"},
    {"    of them a quiet chat's newest 50", "100 ms"},
    {"    of them `activity`", "100 ms"},
    {"  written to disk for it", "512 KB", "KB"},
    {"send one text (the network's share included)", "20 ms + network"},
    {"mark_read", "5 ms"},
    {"messages of the busiest chat, newest 50", "5 ms"},
    {"  the same while another operation holds the lock", "5 ms (newest 50)"},
    {"search_messages, a common word", "300 ms", "ms", true},
    {"search_messages, a word with no hit", "5 ms"},
    {"backend memory after 1,000 received (above the process before)", "150 MB", "MB"},
    {"backend memory after start, the process's VmRSS", "-", "MB"},
    {"backend memory after 1,000 received, the process's VmRSS", "-", "MB"},
    {"an older page (`before`, 50) at the middle of the busiest chat", "5 ms"},
    {"an older page (`before`, 50) at the start of the busiest chat", "5 ms"},
    {"`around` a message at the middle of the busiest chat (50, 25 after)", "10 ms"},
    {"`around` a message at the start of the busiest chat (50, 25 after)", "10 ms"},
    {"a search hit 88 % back in the busiest chat opened (`around` it)", "10 ms"},
    {"`ids` of 100 messages spread through the busiest chat", "10 ms"},
    {"state.db once the world is made", "800 MB at 1M", "MB"},
    {"  of it, the search index's pages", "-", "MB"},
    {"upgraded device (no index): `status` at start", "300 ms"},
    {"  the longest `status` while the index is filled", "300 ms"},
    {"  the index filled, after start (background work)", "2 min", "s"},
    {"  written meanwhile (write calls: log and checkpoints)", "-", "MB"},
    {"  a common word's search meanwhile (what the index holds, the line beside it)", "-"},
};
std::string size_name(int n) {
  if (n >= 1'000'000 && n % 1'000'000 == 0) return std::to_string(n / 1'000'000) + "M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}
// The conversations of a history of `texts` in the issue's shape.
int conversations_for(int texts) {
  return texts >= 1'000'000 ? 120 : texts >= 100'000 ? 60 : 20;
}
// One size run: its messages and the conversations they are spread over.
struct Size {
  int texts = 0;
  int groups = 0;
  bool shaped() const { return groups == conversations_for(texts); }
  // "10k", or "10k@120" when its conversations are not the shape's.
  std::string name() const {
    return shaped() ? size_name(texts) : size_name(texts) + "@" + std::to_string(groups);
  }
};

// The samples of each figure, by size.
std::map<std::string, std::vector<double>> g_samples[kFigures];
void record(Fig f, const Size& size, double value) {
  g_samples[f][size.name()].push_back(value);
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
std::string shown(double v, const std::string& unit) {
  char text[64];
  if (v >= 100)
    std::snprintf(text, sizeof text, "%.0f %s", v, unit.c_str());
  else if (v >= 1)
    std::snprintf(text, sizeof text, "%.1f %s", v, unit.c_str());
  else
    std::snprintf(text, sizeof text, "%.3f %s", v, unit.c_str());
  return text;
}
// The sizes in the issue's shape in their columns with the growth from the first to the last;
// then each other size (the anchor), with the last shaped size's figure against it: the growth
// with the messages alone, at the same number of conversations.
void print_figures(const std::vector<Size>& sizes) {
  std::vector<Size> shaped, other;
  for (const Size& s : sizes) (s.shaped() ? shaped : other).push_back(s);
  std::printf("\n%-66s %-17s", "figure (median, worst)", "target");
  for (const Size& s : shaped) std::printf(" %-22s", s.name().c_str());
  std::printf(" growth");
  for (const Size& s : other)
    std::printf("  %-22s vs %-8s", s.name().c_str(), shaped.empty() ? "" : shaped.back().name().c_str());
  std::printf("\n");
  auto median_of = [](int fig, const Size& s) -> std::optional<double> {
    auto it = g_samples[fig].find(s.name());
    if (it == g_samples[fig].end() || it->second.empty()) return std::nullopt;
    return median(it->second);
  };
  for (int i = 0; i < kFigures; ++i) {
    const Figure& f = kFigureList[i];
    std::printf("%-66s %-17s", f.name, f.target);
    std::optional<double> first, last;
    for (const Size& s : shaped) {
      auto it = g_samples[i].find(s.name());
      if (it == g_samples[i].end() || it->second.empty()) {
        std::printf(" %-22s", "-");
        continue;
      }
      const double m = median(it->second);
      const double worst = *std::max_element(it->second.begin(), it->second.end());
      const std::string cell =
          it->second.size() > 1 ? shown(m, f.unit) + " (" + shown(worst, f.unit) + ")" : shown(m, f.unit);
      std::printf(" %-22s", cell.c_str());
      if (!first) first = m;
      last = m;
    }
    char growth[32] = "";
    if (first && last && *first > 0 && shaped.size() > 1)
      std::snprintf(growth, sizeof growth, "%.1fx%s", *last / *first, f.search ? " (search)" : "");
    std::printf(" %-6s", growth);
    for (const Size& s : other) {
      const auto m = median_of(i, s);
      const auto big = shaped.empty() ? std::nullopt : median_of(i, shaped.back());
      char vs[32] = "-";
      if (m && big && *m > 0) std::snprintf(vs, sizeof vs, "%.1fx", *big / *m);
      std::printf("  %-22s    %-8s", m ? shown(*m, f.unit).c_str() : "-", vs);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// ---- a device's backend, as the development host makes it

class Host : public app::Host {
 public:
  explicit Host(fs::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view event, std::string payload) override {
    if (event != app::kEventsEvent) return;
    ++events_;
    std::lock_guard lock(m_);
    if (!watched_.empty() && !seen_ && payload.find(watched_) != std::string::npos) {
      seen_ = Clock::now();
      cv_.notify_all();
    }
  }
  std::optional<fs::path> app_data_folder() override { return dir_; }
  std::uint64_t events() const { return events_; }
  // The page's events are watched for one that names `text` (a message's id).
  void watch(std::string text) {
    std::lock_guard lock(m_);
    watched_ = std::move(text);
    seen_.reset();
  }
  // When the watched event reached the page.
  Clock::time_point seen(std::chrono::seconds within = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, within, [&] { return seen_.has_value(); }))
      throw std::runtime_error("the page's event of " + watched_ + " did not come");
    return *seen_;
  }

 private:
  fs::path dir_;
  std::atomic<std::uint64_t> events_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::string watched_;
  std::optional<Clock::time_point> seen_;
};

struct Backend {
  Backend(fs::path dir, std::shared_ptr<app_bench::MemoryKeys> keys, zc::net::Environment env)
      : host(std::move(dir)),
        app(host, app::App::Options{.environment = [env] { return env; },
                                    .notifier = std::make_shared<app_bench::NoNotifications>(),
                                    .keys = keys}),
        dispatcher(app) {}
  ~Backend() { app.shutdown(); }

  app::Answer call(std::string_view name, const json& args = json::object()) {
    return app_bench::call(dispatcher, name, args.dump());
  }
  json ok(std::string_view name, const json& args = json::object()) {
    auto a = call(name, args);
    if (!a) throw std::runtime_error(std::string(name) + ": " + a.error().text());
    return json::parse(*a);
  }
  zc::state::ClientHandle session() {
    auto s = app.state().current_session();
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  Host host;
  app::App app;
  app::Dispatcher dispatcher;
};

// The test server's admin calls.
class Admin {
 public:
  explicit Admin(std::string base) : base_(std::move(base)), http_(zc::net::api_http_client()) {}
  // How many items wait in the device's inbox.
  std::size_t inbox(const std::string& device) {
    zc::net::HttpRequest r;
    r.url = base_ + "/inbox?device=" + device;
    auto reply = http_.send(r);
    if (!reply || !zc::net::is_success(reply->status))
      throw std::runtime_error("the admin inbox did not answer");
    return json::parse(std::string(reply->body.begin(), reply->body.end()))["items"].size();
  }

 private:
  std::string base_;
  zc::net::HttpClient http_;
};

// ---- the history

// The conversation of the n-th text: a quarter in the busiest (0), the rest spread over the others.
int conversation_of(int n, int conversations) {
  return n % 4 == 0 ? 0 : 1 + (n / 4) % (conversations - 1);
}
std::string message_id(int n) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016x", static_cast<unsigned>(n) * 2654435761u);
  return hex;
}

struct People {
  std::string alice_device, bob_account, bob_device;
};

// The n-th text of the history, `texts` long, ending `newest` (unix ms).
zc::Message text(int n, int texts, int conversations, std::uint64_t newest, const People& p) {
  zc::Message m;
  m.id = message_id(n);
  const bool mine = n % 3 == 0;
  m.mine = mine;
  m.from = mine ? p.alice_device : p.bob_device;
  m.body = "a message of about the length people write in a chat, number " + std::to_string(n);
  if (n % 5 == 0) m.body += " with a second sentence that makes it a little longer than most";
  m.ts = newest - static_cast<std::uint64_t>(texts - n) * 1000;
  m.read = true;
  if (mine) {
    m.delivered[p.bob_account] = m.ts + 200;
    m.read_by[p.bob_account] = m.ts + 5000;
  }
  if (n % 10 == 0) m.reactions[p.bob_account] = {"👍", m.ts + 900};
  if (n % 15 == 7 && n >= 4 * conversations)
    m.reply = zc::ReplyRef{message_id(n - 4 * conversations), p.bob_account, "an earlier text"};
  return m;
}

// ---- a world: the server's data, alice and bob

struct WorldFacts {
  std::vector<std::string> conversations;  // [0] is the busiest
  People people;
  std::string alice_key, bob_key;  // the vault key stores' entries
  std::string alice_account;
};

json read_json(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str(), nullptr, false);
}
void write_json(const fs::path& p, const json& j) {
  std::ofstream out(p);
  out << j.dump(1);
}

std::vector<std::string> server_args(const fs::path& keep) {
  return {"--keep",    keep.string(),         "--account", "alice@zolt.test:alice-pw",
          "--account", "bob@zolt.test:bob-pw"};
}

zc::net::Environment env_of(const zolt_testserver::Server& s) {
  return {s.info().env.begin(), s.info().env.end()};
}

// Waits up to `seconds` for `ready`.
bool eventually(const std::function<bool()>& ready, int seconds = 120) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// Makes the world of `texts` messages over `conversations` in `dir`: both accounts signed in, the
// conversations started by alice with bob (each its MLS group, bob a member), then alice's history
// written into her stored state through the state layer, as a restored device holds it.
WorldFacts make_world(const fs::path& dir, int texts, int conversations) {
  const auto began = Clock::now();
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto server = zolt_testserver::Server::start(server_args(dir / "server"));
  if (!server) throw std::runtime_error("the test server did not start: " + server.error());
  const zc::net::Environment env = env_of(*server);
  WorldFacts facts;
  auto alice_keys = std::make_shared<app_bench::MemoryKeys>();
  auto bob_keys = std::make_shared<app_bench::MemoryKeys>();
  {
    Backend alice(dir / "alice", alice_keys, env), bob(dir / "bob", bob_keys, env);
    auto sign_in = [](Backend& b, const char* user) {
      b.ok("sign_in", {{"home", "zolt.test"},
                       {"username", user},
                       {"password", std::string(user) + "-pw"},
                       {"label", "Desk"}});
      return b.ok("status");
    };
    const json a = sign_in(alice, "alice"), b = sign_in(bob, "bob");
    facts.people = {a["device"].get<std::string>(), b["account"].get<std::string>(),
                    b["device"].get<std::string>()};
    facts.alice_account = a["account"].get<std::string>();
    for (int c = 0; c < conversations; ++c) {
      std::optional<std::string> id;
      // Bob's key packages run out now and then; his rounds top them up.
      eventually([&] {
        auto started = alice.call("start_conversation", {{"accounts", {facts.people.bob_account}},
                                                         {"title", "conversation " + std::to_string(c)}});
        if (started) id = json::parse(*started).get<std::string>();
        return id.has_value();
      });
      if (!id) throw std::runtime_error("start_conversation kept failing");
      facts.conversations.push_back(*id);
    }
    if (!eventually([&] { return bob.ok("conversations").size() >= facts.conversations.size(); }))
      throw std::runtime_error("bob never joined every conversation");
    // Both inboxes empty: nothing left for a later round to do.
    Admin admin(server->info().admin);
    if (!eventually([&] {
          return admin.inbox(facts.people.alice_device) == 0 && admin.inbox(facts.people.bob_device) == 0;
        }))
      throw std::runtime_error("the inboxes never emptied");
  }
  std::fprintf(stderr, "history-scale: %d conversations in %.1f s\n", conversations, ms_since(began) / 1000);
  facts.alice_key = *alice_keys->entry;
  facts.bob_key = *bob_keys->entry;

  // The history, written through the state layer.
  const auto key = app::vault::load_or_create_key(dir / "alice", *alice_keys);
  if (!key) throw std::runtime_error(key.error());
  auto restored = zc::restore_session(dir / "alice", key->bytes, env);
  if (!restored || !*restored) throw std::runtime_error("alice's state did not open");
  {
    zc::SharedState& shared = *(*restored)->state;
    std::lock_guard lock(shared.lock);
    zc::State& st = shared.state;
    const std::uint64_t newest =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) -
        3'600'000;
    // A state kept as rows takes the history in parts, each save writing only what it added, so
    // the memory stays bounded; a state file is written whole, once.
    const bool rows = fs::exists(zc::database_path(dir / "alice"));
    double held = 0;
    for (int n = 0; n < texts; ++n) {
      const int c = conversation_of(n, conversations);
      const std::string& id = facts.conversations[static_cast<std::size_t>(c)];
      zc::Message m = text(n, texts, conversations, newest, facts.people);
      st.conversations[id].last_ts = std::max(st.conversations[id].last_ts, m.ts);
      st.messages.append(id, std::move(m));
      if ((rows && (n + 1) % 20'000 == 0) || n + 1 == texts) {
        held = std::max(held, rss_mb());
        if (auto saved = st.save(); !saved)
          throw std::runtime_error("the history's save: " + saved.error().to_string());
      }
    }
    std::fprintf(
        stderr,
        "history-scale: %s messages written in %.1f s, at most %.0f MB held before a save, peak %.0f MB\n",
        size_name(texts).c_str(), ms_since(began) / 1000, held, peak_rss_mb());
  }
  restored->reset();
  server->stop();
  json j = {{"version", kWorldVersion},
            {"made", std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()},
            {"conversations", facts.conversations},
            {"alice_device", facts.people.alice_device},
            {"alice_account", facts.alice_account},
            {"bob_account", facts.people.bob_account},
            {"bob_device", facts.people.bob_device},
            {"alice_key", facts.alice_key},
            {"bob_key", facts.bob_key},
            {"stored", std::vector<std::string>()}};
  for (const auto& e : fs::directory_iterator(dir / "alice"))
    j["stored"].push_back(e.path().filename().string());
  std::sort(j["stored"].begin(), j["stored"].end());
  write_json(dir / "world.json", j);
  return facts;
}

std::optional<WorldFacts> kept_world(const fs::path& dir) {
  if (!fs::exists(dir / "world.json")) return std::nullopt;
  const json j = read_json(dir / "world.json");
  if (j.is_discarded() || j.value("version", 0) != kWorldVersion) return std::nullopt;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now - j.value("made", std::int64_t{0}) > kWorldMaxAgeSeconds) return std::nullopt;
  WorldFacts f;
  f.conversations = j["conversations"].get<std::vector<std::string>>();
  f.people = {j["alice_device"].get<std::string>(), j["bob_account"].get<std::string>(),
              j["bob_device"].get<std::string>()};
  f.alice_account = j["alice_account"].get<std::string>();
  f.alice_key = j["alice_key"].get<std::string>();
  f.bob_key = j["bob_key"].get<std::string>();
  for (const char* folder : {"server", "alice", "bob"})
    if (!fs::exists(dir / folder)) return std::nullopt;
  return f;
}

// The files of alice's folder, sorted: how the state is stored (a state file or a database). The
// database's own side files (its log and shared index, there while it is open) are left out.
std::vector<std::string> stored_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A run on a copy of a kept world: the server, bob, and alice (started anew by `start_alice`).
struct World {
  int texts = 0;
  std::string name;  // its size's
  WorldFacts facts;
  fs::path run;      // alice's and the server's copies
  fs::path bob_run;  // bob's copy, in memory
  std::optional<zolt_testserver::Server> server;
  std::unique_ptr<Admin> admin;
  std::shared_ptr<app_bench::MemoryKeys> alice_keys = std::make_shared<app_bench::MemoryKeys>();
  std::shared_ptr<app_bench::MemoryKeys> bob_keys = std::make_shared<app_bench::MemoryKeys>();
  std::unique_ptr<Backend> bob;
  std::unique_ptr<Backend> alice;
  bool paged = false;  // `messages` takes `limit`
  int sent = 0;

  ~World() {
    alice.reset();
    bob.reset();
    if (server) server->stop();
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::remove_all(bob_run, ec);
  }

  const std::string& busiest() const { return facts.conversations[0]; }
  const std::string& quiet() const { return facts.conversations[1]; }
  zc::net::Environment env() const { return env_of(*server); }

  // The place-th message of the busiest chat (the n-th text of the history for n = 4 * place).
  std::string busiest_id(int place) const { return message_id(4 * place); }
  int busiest_count() const { return (texts + 3) / 4; }

  void start_alice() {
    alice.reset();
    alice = std::make_unique<Backend>(run / "alice", alice_keys, env());
    const json s = alice->ok("status");
    if (!s["signed_in"].get<bool>()) throw std::runtime_error("alice's saved session did not open");
  }

  // Waits until neither inbox holds anything and alice's lock is free: no round at work.
  void settle() {
    eventually([&] {
      if (admin->inbox(facts.people.alice_device) || admin->inbox(facts.people.bob_device)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return admin->inbox(facts.people.alice_device) == 0 && admin->inbox(facts.people.bob_device) == 0;
    });
    auto s = alice->session();
    std::lock_guard lock(s.state->lock);
  }

  // Bob writes into `conversation`; answers once his send was answered (the item is in alice's inbox).
  void bob_writes(const std::string& conversation) {
    bob->ok("send_text",
            {{"conversation", conversation}, {"text", "a text from bob, number " + std::to_string(sent++)}});
  }
  // Waits until alice's inbox is empty: every item acknowledged.
  void until_acknowledged() {
    while (admin->inbox(facts.people.alice_device) != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

  // The size of alice's MLS store as committed: every group's state and the engine's records.
  double mls_store_kb() {
    auto db = alice->session().state->committed.database();
    if (!db) return 0;
    auto reader = db->reader();
    if (!reader) return 0;
    auto st = (*reader)->prepare("SELECT total(length(key) + length(value)) FROM mls");
    if (!st || !st->step().value_or(false)) return 0;
    return static_cast<double>(st->int64(0)) / 1024.0;
  }

  json newest_args(const std::string& conversation) const {
    json a = {{"conversation", conversation}};
    if (paged) a["limit"] = 50;
    return a;
  }
};

fs::path g_cache;
std::unique_ptr<World> g_world;

World& world(const Size& size) {
  if (g_world && g_world->name == size.name()) return *g_world;
  g_world.reset();
  ::malloc_trim(0);
  const fs::path kept = g_cache / size.name();
  std::optional<WorldFacts> facts = kept_world(kept);
  if (facts && facts->conversations.size() != static_cast<std::size_t>(size.groups)) facts.reset();
  for (int attempt = 0;; ++attempt) {
    if (!facts) facts = make_world(kept, size.texts, size.groups);
    auto w = std::make_unique<World>();
    w->texts = size.texts;
    w->name = size.name();
    w->facts = *facts;
    w->run = g_cache / ("run-" + std::to_string(::getpid()));
    w->bob_run = fs::path("/dev/shm") / ("zolt-history-scale-bob-" + std::to_string(::getpid()));
    fs::remove_all(w->run);
    fs::remove_all(w->bob_run);
    fs::create_directories(w->run);
    fs::copy(kept / "server", w->run / "server", fs::copy_options::recursive);
    fs::copy(kept / "alice", w->run / "alice", fs::copy_options::recursive);
    fs::copy(kept / "bob", w->bob_run, fs::copy_options::recursive);
    auto server = zolt_testserver::Server::start(server_args(w->run / "server"));
    if (!server) {
      // Its kept ports are taken: the world is made anew.
      std::fprintf(stderr, "history-scale: the kept server did not start (%s); making the world again\n",
                   server.error().c_str());
      w.reset();
      facts.reset();
      if (attempt) throw std::runtime_error("the test server did not start");
      continue;
    }
    w->server.emplace(std::move(*server));
    w->admin = std::make_unique<Admin>(w->server->info().admin);
    w->alice_keys->entry = facts->alice_key;
    w->bob_keys->entry = facts->bob_key;
    w->bob = std::make_unique<Backend>(w->bob_run, w->bob_keys, w->env());
    if (!w->bob->ok("status")["signed_in"].get<bool>())
      throw std::runtime_error("bob's saved session did not open");
    // A first start, not timed: it warms the disk's cache, and shows whether this build still
    // stores the state as the world was made (else the start moved it, and the world is made anew).
    const auto before = stored_files(w->run / "alice");
    w->start_alice();
    w->settle();
    if (stored_files(w->run / "alice") != before && attempt == 0) {
      std::fprintf(stderr, "history-scale: this build stores the state otherwise; making the world again\n");
      w.reset();
      facts.reset();
      continue;
    }
    // A build whose `messages` takes no limit answers the whole chat.
    auto paged = w->alice->call("messages", {{"conversation", w->busiest()}, {"limit", 50}});
    w->paged = paged && json::parse(*paged).size() <= 50;
    g_world = std::move(w);
    return *g_world;
  }
}

// ---- the figures

// Start to the conversation list: a new backend over alice's folder, `status` (the restore of the
// session and its MLS groups) and `conversations`. Her memory after start is measured on the
// first, in a process that held no other alice before.
void BM_StartToList(benchmark::State& state, const Size& size) {
  World& w = world(size);
  for (auto _ : state) {
    w.alice.reset();
    ::malloc_trim(0);
    const double base = rss_mb();
    // Bob is idle meanwhile: what the library holds beyond this is alice's.
    const sqlite3_int64 library = sqlite3_memory_used();
    const auto t = Clock::now();
    w.start_alice();
    const double restored = ms_since(t);
    const json list = w.alice->ok("conversations");
    const double took = ms_since(t);
    state.SetIterationTime(took / 1000);
    if (list.size() < w.facts.conversations.size()) state.SkipWithError("the list misses conversations");
    record(kStart, size, took);
    record(kStartRestore, size, restored);
    w.settle();
    record(kMemoryStart, size, rss_mb() - base);
    record(kMemoryStartRss, size, rss_mb());
    record(kMemoryStartDatabase, size,
           static_cast<double>(sqlite3_memory_used() - library) / (1024.0 * 1024.0));
    record(kStartGroups, size, w.mls_store_kb());
  }
}

// Bob's text into the busiest chat, from the item in alice's inbox (bob's send answered) to its
// acknowledgement (alice's inbox seen empty through the server's admin call); meanwhile the longest
// wait to take alice's client-state lock, the longest answer of the page's reads (`conversations`,
// a quiet chat's `messages`, `activity`, each also on its own) and the bytes alice wrote.
void BM_ReceiveOneText(benchmark::State& state, const Size& size) {
  World& w = world(size);
  auto session = w.alice->session();
  for (auto _ : state) {
    w.settle();
    std::atomic<bool> stop{false};
    std::atomic<bool> window{false};
    std::atomic<double> lock_max{0};
    auto raise = [](std::atomic<double>& max, double v) {
      double cur = max.load();
      while (v > cur && !max.compare_exchange_weak(cur, v)) {
      }
    };
    // The lock's holds are bounded by how long a taker waits for it, taking it every 100 µs (a wait
    // that begins in the window counts whole; it also waits behind the readers queued first).
    std::thread lock_probe([&] {
      while (!stop) {
        const bool in = window;
        const auto t = Clock::now();
        session.state->lock.lock();
        const double waited = ms_since(t);
        session.state->lock.unlock();
        if (in || window) raise(lock_max, waited);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    // Each read on a thread of its own, so a slow one hides none of the others; a read counts when
    // it overlaps the window at all.
    std::atomic<bool> read_failed{false};
    struct Read {
      Clock::time_point from, to;
    };
    constexpr int kReads = 3;  // `conversations`, a quiet chat's newest 50, `activity`
    std::array<std::vector<Read>, kReads> reads;
    std::vector<std::thread> readers;
    for (int k = 0; k < kReads; ++k)
      readers.emplace_back([&, k] {
        while (!stop) {
          const auto from = Clock::now();
          auto a = k == 0   ? w.alice->call("conversations")
                   : k == 1 ? w.alice->call("messages", w.newest_args(w.quiet()))
                            : w.alice->call("activity");
          reads[static_cast<std::size_t>(k)].push_back({from, Clock::now()});
          if (!a) read_failed = true;
        }
      });
    const std::uint64_t written = written_bytes();
    window = true;
    const auto on = Clock::now();
    w.bob_writes(w.busiest());
    const auto t = Clock::now();
    w.until_acknowledged();
    const double took = ms_since(t);
    const auto off = Clock::now();
    window = false;
    stop = true;
    lock_probe.join();
    for (auto& r : readers) r.join();
    if (read_failed) state.SkipWithError("a page read failed during the receive");
    std::array<double, kReads> longest{};
    for (std::size_t k = 0; k < reads.size(); ++k)
      for (const Read& r : reads[k])
        if (r.from < off && r.to > on)
          longest[k] = std::max(longest[k], std::chrono::duration<double, std::milli>(r.to - r.from).count());
    state.SetIterationTime(took / 1000);
    record(kReceive, size, took);
    record(kReceiveLock, size, lock_max);
    record(kReceiveRead, size, *std::max_element(longest.begin(), longest.end()));
    record(kReceiveReadList, size, longest[0]);
    record(kReceiveReadPage, size, longest[1]);
    record(kReceiveReadActivity, size, longest[2]);
    // Settled first, so the whole save of the round is in.
    w.settle();
    record(kReceiveWritten, size, static_cast<double>(written_bytes() - written) / 1024.0);
  }
}

// Alice's text into the busiest chat, the command's whole answer (the network's share included).
void BM_SendOneText(benchmark::State& state, const Size& size) {
  World& w = world(size);
  int n = 0;
  for (auto _ : state) {
    w.settle();
    const auto t = Clock::now();
    auto a = w.alice->call(
        "send_text", {{"conversation", w.busiest()}, {"text", "a text from alice " + std::to_string(n++)}});
    const double took = ms_since(t);
    if (!a) state.SkipWithError(a.error().text().c_str());
    state.SetIterationTime(took / 1000);
    record(kSend, size, took);
  }
}

// `mark_read` of the busiest chat with bob's new text unread.
void BM_MarkRead(benchmark::State& state, const Size& size) {
  World& w = world(size);
  for (auto _ : state) {
    w.settle();
    w.bob_writes(w.busiest());
    w.until_acknowledged();
    w.settle();
    const auto t = Clock::now();
    auto a = w.alice->call("mark_read", {{"conversation", w.busiest()}});
    const double took = ms_since(t);
    if (!a) state.SkipWithError(a.error().text().c_str());
    state.SetIterationTime(took / 1000);
    record(kMarkRead, size, took);
  }
}

// `messages` of the busiest chat: its newest 50.
void BM_MessagesNewest50(benchmark::State& state, const Size& size) {
  World& w = world(size);
  if (!w.paged) {
    state.SkipWithError("messages takes no limit yet: the whole chat is its answer");
    return;
  }
  w.settle();
  for (auto _ : state) {
    const auto t = Clock::now();
    auto a = w.alice->call("messages", w.newest_args(w.busiest()));
    const double took = ms_since(t);
    if (!a) state.SkipWithError(a.error().text().c_str());
    state.SetIterationTime(took / 1000);
    record(kMessagesNewest, size, took);
  }
}

// The same read while another operation holds the client-state lock, right after a save (bob's
// text received), as a read meets it when the person opens the chat during a round.
void BM_MessagesWhileLocked(benchmark::State& state, const Size& size) {
  World& w = world(size);
  auto session = w.alice->session();
  for (auto _ : state) {
    w.settle();
    w.bob_writes(w.quiet());
    w.until_acknowledged();
    w.settle();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread holder([&] {
      std::lock_guard lock(session.state->lock);
      std::unique_lock l(m);
      held = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
    });
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return held; });
    }
    const auto t = Clock::now();
    auto a = w.alice->call("messages", w.newest_args(w.busiest()));
    const double took = ms_since(t);
    {
      std::lock_guard l(m);
      done = true;
    }
    cv.notify_all();
    holder.join();
    if (!a) state.SkipWithError(a.error().text().c_str());
    state.SetIterationTime(took / 1000);
    record(kMessagesLocked, size, took);
  }
}

void BM_Search(benchmark::State& state, const Size& size, const char* word, bool hit) {
  World& w = world(size);
  w.settle();
  for (auto _ : state) {
    const auto t = Clock::now();
    auto a = w.alice->call("search_messages", {{"query", word}});
    const double took = ms_since(t);
    if (!a) state.SkipWithError(a.error().text().c_str());
    if (a && json::parse(*a).empty() == hit)
      state.SkipWithError("search found what it should not, or not what it should");
    state.SetIterationTime(took / 1000);
    record(hit ? kSearchCommon : kSearchNone, size, took);
  }
}

// Alice's memory after 1,000 received texts (bob's, over ten chats, the busiest among them),
// above the process before her last start.
void BM_MemoryAfter1000Received(benchmark::State& state, const Size& size) {
  World& w = world(size);
  for (auto _ : state) {
    w.alice.reset();
    ::malloc_trim(0);
    const double base = rss_mb();
    w.start_alice();
    w.alice->ok("conversations");
    w.settle();
    const auto t = Clock::now();
    for (int i = 0; i < zolt_bench::sized(1000, 20); ++i)
      w.bob_writes(w.facts.conversations[static_cast<std::size_t>(i % 10)]);
    eventually([&] { return w.admin->inbox(w.facts.people.alice_device) == 0; }, 1800);
    w.settle();
    state.SetIterationTime(ms_since(t) / 1000);
    record(kMemory1000, size, rss_mb() - base);
    record(kMemory1000Rss, size, rss_mb());
  }
}

// Reads of the busiest chat far from its newest messages, as the page makes them: an older page
// before a message at the middle and near the start; a page around such a message (with 25 after
// it, so the answer is bounded whatever the rest of the chat holds); a search hit 88 % back opened
// the same way; 100 messages named by id, spread through the chat.
void BM_FarReads(benchmark::State& state, const Size& size) {
  World& w = world(size);
  if (!w.paged) {
    state.SkipWithError("messages takes no limit yet");
    return;
  }
  w.settle();
  const int count = w.busiest_count();
  // Every read below answers its full page only from 100 on.
  if (count < 100) {
    state.SkipWithError("the busiest chat holds fewer than 100 messages: too few for the far reads");
    return;
  }
  const int middle = count / 2, start = 50;
  const int hit = std::max(60, (count * 12 / 100));
  json ids = json::array();
  for (int i = 0; i < 100; ++i)
    ids.push_back(w.busiest_id(static_cast<int>((static_cast<long>(count) - 1) * i / 99)));
  auto timed = [&](Fig f, const json& args, std::size_t want_at_least) {
    const auto t = Clock::now();
    auto a = w.alice->call("messages", args);
    const double took = ms_since(t);
    if (!a) {
      state.SkipWithError(a.error().text().c_str());
      return took;
    }
    if (json::parse(*a).size() < want_at_least) state.SkipWithError("a far read answered too little");
    record(f, size, took);
    return took;
  };
  // The hit's text is found by the search first, as the person meets it.
  const std::string word = "number " + std::to_string(4 * hit);
  auto found = w.alice->call("search_messages", {{"query", word}});
  if (!found || json::parse(*found).empty()) {
    state.SkipWithError("the far hit was not found");
    return;
  }
  for (auto _ : state) {
    double took = 0;
    took += timed(kPageMiddle,
                  {{"conversation", w.busiest()}, {"before", w.busiest_id(middle)}, {"limit", 50}}, 50);
    took += timed(kPageStart, {{"conversation", w.busiest()}, {"before", w.busiest_id(start)}, {"limit", 50}},
                  50);
    took += timed(kAroundMiddle,
                  {{"conversation", w.busiest()},
                   {"around", w.busiest_id(middle)},
                   {"before", w.busiest_id(middle + 25)},
                   {"limit", 50}},
                  25);
    took += timed(kAroundStart,
                  {{"conversation", w.busiest()},
                   {"around", w.busiest_id(start)},
                   {"before", w.busiest_id(start + 25)},
                   {"limit", 50}},
                  25);
    took += timed(kHitOpening,
                  {{"conversation", w.busiest()},
                   {"around", w.busiest_id(hit)},
                   {"before", w.busiest_id(hit + 25)},
                   {"limit", 50}},
                  25);
    took += timed(kIds100, {{"conversation", w.busiest()}, {"ids", ids}}, 100);
    state.SetIterationTime(took / 1000);
  }
}

// The bytes this process handed to write(): on a file system in memory the block device's count
// stays empty.
std::uint64_t written_by_calls() {
  return proc_field("/proc/self/io", "wchar:");
}

std::int64_t pragma_of(zc::store::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st || !st->step().value_or(false)) return -1;
  return st->int64(0);
}

// The size of alice's state.db, and its search index's pages (freed in a copy when the index's
// tables are dropped); then a device upgraded from a database without the index: its `status`
// at start and throughout the filling (asked every 50 ms), the filling's time and what was written
// meanwhile.
void BM_IndexAfterUpgrade(benchmark::State& state, const Size& size) {
  World& w = world(size);
  for (auto _ : state) {
    w.alice.reset();
    const fs::path db = zc::database_path(w.run / "alice");
    record(kDbSize, size, static_cast<double>(fs::file_size(db)) / 1e6);
    {
      auto key = app::vault::load_or_create_key(w.run / "alice", *w.alice_keys);
      if (!key) throw std::runtime_error(key.error());
      auto c = zc::store::Connection::open(db, zc::store::database_key(key->bytes),
                                           zc::store::Connection::Access::write);
      if (!c) throw std::runtime_error(c.error().to_string());
      const std::int64_t page = pragma_of(**c, "PRAGMA page_size");
      const std::int64_t free_before = pragma_of(**c, "PRAGMA freelist_count");
      if (!(*c)->exec(
              "BEGIN; DROP TABLE IF EXISTS search_words; DROP TABLE IF EXISTS search_keys;"
              " DROP TABLE IF EXISTS search_convs; DROP TABLE IF EXISTS search_spilled; DROP TABLE IF EXISTS "
              "message_words;"
              " DROP TABLE IF EXISTS message_search; DELETE FROM meta WHERE name IN ('search_build',"
              " 'search_build_ts', 'search_merge'); COMMIT"))
        throw std::runtime_error("the index's tables did not go");
      record(kDbSearch, size,
             static_cast<double>((pragma_of(**c, "PRAGMA freelist_count") - free_before) * page) / 1e6);
      if (auto r = (*c)->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) throw std::runtime_error("checkpoint");
    }
    const std::uint64_t wrote = written_by_calls();
    const auto t = Clock::now();
    w.start_alice();
    record(kIndexStart, size, ms_since(t));
    auto filled = [&] {
      auto d = w.alice->session().state->committed.database();
      if (!d) return false;
      auto r = d->reader();
      if (!r) return false;
      // Its rows all in, and its parts merged.
      auto st = (*r)->prepare("SELECT count(*) FROM meta WHERE name IN ('search_build', 'search_merge')");
      return st && st->step().value_or(false) && st->int64(0) == 0;
    };
    double longest = 0;
    bool searched = false;
    while (!filled()) {
      if (ms_since(t) > 1800'000) throw std::runtime_error("the index was never filled");
      const auto s = Clock::now();
      w.alice->ok("status");
      longest = std::max(longest, ms_since(s));
      if (!searched) {
        // Once, early: most of the rows are not in the index yet.
        searched = true;
        const auto q = Clock::now();
        auto hits = w.alice->call("search_messages", {{"query", "sentence"}});
        record(kIndexSearch, size, ms_since(q));
        // What the index holds so far, and the line that says it is still being prepared (a small
        // history's index may be whole by then).
        if (!hits || (!json::parse(*hits).contains("preparing") && !filled()))
          state.SkipWithError("the search meanwhile did not say it is still being prepared");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double took = ms_since(t);
    record(kIndexStatus, size, longest);
    record(kIndexDone, size, took / 1000);
    record(kIndexWritten, size, static_cast<double>(written_by_calls() - wrote) / 1e6);
    state.SetIterationTime(took / 1000);
    // The search answers from the whole index again.
    auto a = w.alice->call("search_messages", {{"query", "sentence"}});
    if (!a || json::parse(*a).empty()) state.SkipWithError("the filled index finds nothing");
  }
}

// ---- the workspace world
//
// Alice in a workspace of 1,000 people: #general with all of them, 100 channels of 20 to 500, 50
// direct chats, 100k texts over them. Bob's device (signed in like hers) carries what the others
// send; the others are no devices at all: their side is the MLS library itself, each member's
// key package, join and first update made in this process, so every tree is filled as a real
// group's fills (each member's path set once) without 1,000 enrolled devices. Alice joins each
// group from its Welcome through the client's own join, has met every member (their keys pinned,
// as a device that checked them once holds them) and her texts are written through the state
// layer as the history worlds' are. #general's first member (who made it) is kept beside the
// world, so a run can write, add and remove in it as alice's copy of the group expects. The
// groups are plain groups: the workspace's own records (its signed log, roles, channel settings)
// are not made, so nothing here governs a membership change.

namespace ws {

constexpr int kWorldVersion = 3;
constexpr int kPeople = 1000;  // alice and 999 others
constexpr int kChannels = 100;
constexpr int kDirect = 50;
constexpr int kSpares = 40;  // people a run can add to #general
constexpr int kTexts = 100'000;

// The figures of the workspace world, in the order they are printed.
enum WsFig {
  kWsStart,
  kWsStartRestore,
  kWsMemoryStart,
  kWsMemoryStartProcess,
  kWsMemoryOpened,
  kWsMemoryOpenedProcess,
  kWsReceive,
  kWsReceiveAcknowledged,
  kWsReceiveWritten,
  kWsAdd,
  kWsAddWritten,
  kWsRemove,
  kWsRemoveWritten,
  kWsFigures
};
constexpr Figure kWsFigureList[kWsFigures] = {
    {"start -> conversation list (151 conversations)", "300 ms"},
    {"  of it, `status`: the session restored", "-"},
    {"memory after start (above the process before)", "-", "MB"},
    {"  the process's resident memory (VmRSS)", "150 MB", "MB"},
    {"memory after #general and 10 channels opened and read in", "-", "MB"},
    {"  the process's resident memory (VmRSS)", "150 MB", "MB"},
    {"receive a text in #general (1,000): inbox -> the page's event", "20 ms"},
    {"  inbox -> acknowledged", "-"},
    {"  written to disk for it", "512 KB", "KB"},
    {"another member's add to #general processed", "50 ms"},
    {"  written to disk for it", "3 MB", "KB"},
    {"another member's removal from #general processed", "50 ms"},
    {"  written to disk for it", "3 MB", "KB"},
};
std::vector<double> g_ws_samples[kWsFigures];

void print_ws_figures() {
  std::printf("\n%-66s %-17s %s\n", "workspace figure (median, worst)", "target", "1,000 people");
  for (int i = 0; i < kWsFigures; ++i) {
    const Figure& f = kWsFigureList[i];
    const auto& v = g_ws_samples[i];
    std::string cell = "-";
    if (!v.empty()) {
      cell = shown(median(v), f.unit);
      if (v.size() > 1) cell += " (" + shown(*std::max_element(v.begin(), v.end()), f.unit) + ")";
    }
    std::printf("%-66s %-17s %s\n", f.name, f.target, cell.c_str());
  }
  std::fflush(stdout);
}

const mls::CipherSuite& suite() {
  static const mls::CipherSuite s = *mls::CipherSuite::create(mls::kSuiteXWing);
  return s;
}
// The settings alice's engine makes and joins groups with.
mls::GroupConfig group_config() {
  mls::GroupConfig c;
  c.padding_block = 256;
  c.past_epochs = 5;
  c.ratchet.out_of_order_tolerance = 5;
  c.ratchet.maximum_forward_distance = 1000;
  c.encrypt_handshake = true;
  c.require_encrypted_handshake = true;
  c.ratchet_tree_extension = true;
  return c;
}

std::string person(int i) {
  return "p" + std::to_string(i) + "@zolt.test";
}
std::string device_of(int i) {
  return person(i) + "/desk";
}

struct Person {
  std::string identity;
  mls::SignatureKey signer;
};

mls::LeafParams leaf_params(const std::string& identity) {
  mls::LeafParams p;
  p.credential.identity = crypto::to_bytes(identity);
  p.capabilities.versions = {mls::kMls10};
  p.capabilities.cipher_suites = {mls::kSuiteXWing};
  p.capabilities.credentials = {mls::kCredentialBasic};
  p.lifetime = {0, UINT64_MAX};
  return p;
}

Person make_person(int i) {
  auto kp = suite().generate_signature_key();
  return {device_of(i), {std::move(kp.private_key), std::move(kp.public_key)}};
}
Person person_from_seed(int i, const std::string& seed_hex) {
  crypto::Bytes seed(seed_hex.size() / 2);
  for (std::size_t k = 0; k < seed.size(); ++k)
    seed[k] = static_cast<std::uint8_t>(std::stoi(seed_hex.substr(2 * k, 2), nullptr, 16));
  crypto::SecretBytes priv(seed.begin(), seed.end());
  return {device_of(i), {priv, suite().signature_public_key(priv)}};
}

template <class T>
T must(mls::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}
void must(mls::Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text);
}

// The group of `members` (indices into `people`), made by the first and filled as real groups
// fill: each member added, joining from the Welcome and committing an update of its own path.
mls::Group fill_group(const std::vector<Person>& people, const std::vector<int>& members, crypto::Bytes id) {
  const mls::GroupConfig cfg = group_config();
  const Person& first = people[static_cast<std::size_t>(members[0])];
  mls::Group owner = must(
      mls::Group::create(suite(), std::move(id), leaf_params(first.identity), first.signer, cfg), "group");
  for (std::size_t k = 1; k < members.size(); ++k) {
    const Person& p = people[static_cast<std::size_t>(members[k])];
    mls::KeyPackageSecrets kps =
        must(mls::create_key_package(suite(), leaf_params(p.identity), p.signer), "kp");
    mls::CommitOutput add = must(owner.commit({kps.key_package}, {}, false), "add");
    must(owner.merge_pending(), "merge");
    mls::Group joined = must(mls::Group::join(std::get<mls::Welcome>(add.welcome->body), kps, cfg), "join");
    mls::CommitOutput update = must(joined.commit({}, {}), "update");
    must(owner.process(update.commit), "process");
  }
  return owner;
}

std::string hex_of(crypto::ByteView b) {
  return crypto::to_hex(b);
}

struct Facts {
  People people;  // alice and bob as the history worlds have them
  std::string alice_key, bob_key;
  std::string general;                // conversation id
  std::vector<std::string> channels;  // the 100, then the direct chats
  std::vector<std::string> spare_seeds;
};

// The conversation sizes: #general, then channels of 20 to 500 (a few large, most small).
int channel_size(int c) {
  const int sizes[] = {20, 25, 30, 40, 50, 60, 80, 100, 150, 250, 500};
  return sizes[(c * 7) % std::size(sizes)];
}

Facts make_world(const fs::path& dir) {
  const auto began = Clock::now();
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto server = zolt_testserver::Server::start(server_args(dir / "server"));
  if (!server) throw std::runtime_error("the test server did not start: " + server.error());
  const zc::net::Environment env = env_of(*server);
  Facts facts;
  auto alice_keys = std::make_shared<app_bench::MemoryKeys>();
  auto bob_keys = std::make_shared<app_bench::MemoryKeys>();
  {
    Backend alice(dir / "alice", alice_keys, env), bob(dir / "bob", bob_keys, env);
    auto sign_in = [](Backend& b, const char* user) {
      b.ok("sign_in", {{"home", "zolt.test"},
                       {"username", user},
                       {"password", std::string(user) + "-pw"},
                       {"label", "Desk"}});
      return b.ok("status");
    };
    const json a = sign_in(alice, "alice"), b = sign_in(bob, "bob");
    facts.people = {a["device"].get<std::string>(), b["account"].get<std::string>(),
                    b["device"].get<std::string>()};
  }
  facts.alice_key = *alice_keys->entry;
  facts.bob_key = *bob_keys->entry;

  // The people and the groups' other side, several groups at once.
  std::vector<Person> people;
  for (int i = 1; i < kPeople + kSpares; ++i) people.push_back(make_person(i));
  for (int i = kPeople - 1; i < kPeople - 1 + kSpares; ++i)
    facts.spare_seeds.push_back(hex_of(people[static_cast<std::size_t>(i)].signer.private_key));
  struct Spec {
    std::vector<int> members;  // indices into `people`
    std::string title;
    crypto::Bytes id;
    std::optional<mls::Group> made;
  };
  std::vector<Spec> specs;
  std::vector<int> all(kPeople - 1);
  for (int i = 0; i < kPeople - 1; ++i) all[static_cast<std::size_t>(i)] = i;
  specs.push_back({all, "#general", crypto::random_bytes(16), {}});
  for (int c = 0; c < kChannels; ++c) {
    std::vector<int> m;
    const int n = channel_size(c) - 1;
    for (int k = 0; k < n; ++k) m.push_back((c * 97 + k * 13) % (kPeople - 1));
    std::sort(m.begin(), m.end());
    m.erase(std::unique(m.begin(), m.end()), m.end());
    specs.push_back({m, "#channel-" + std::to_string(c), crypto::random_bytes(16), {}});
  }
  for (int d = 0; d < kDirect; ++d)
    specs.push_back({{d * 17 % (kPeople - 1)}, "", crypto::random_bytes(16), {}});
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    std::mutex failed_m;
    std::string failed;
    const unsigned threads = static_cast<unsigned>(std::max<std::size_t>(2, zc::usable_processors() / 2));
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < specs.size();) {
          try {
            specs[i].made = fill_group(people, specs[i].members, specs[i].id);
          } catch (const std::exception& e) {
            std::lock_guard l(failed_m);
            failed = e.what();
          }
        }
      });
    workers.clear();
    if (!failed.empty()) throw std::runtime_error(failed);
  }
  std::fprintf(stderr, "workspace-scale: %zu groups filled in %.1f s\n", specs.size(),
               ms_since(began) / 1000);

  // Alice joins each from its Welcome, through the client's own join.
  const auto key = app::vault::load_or_create_key(dir / "alice", *alice_keys);
  if (!key) throw std::runtime_error(key.error());
  auto restored = zc::restore_session(dir / "alice", key->bytes, env);
  if (!restored || !*restored) throw std::runtime_error("alice's state did not open");
  {
    zc::SharedState& shared = *(*restored)->state;
    const zc::net::Client& api = *(*restored)->client;
    std::lock_guard lock(shared.lock);
    zc::State& st = shared.state;
    const std::uint64_t now_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (const Person& p : people) {
      auto user = zolt_proto::user_id_of(p.identity);
      zc::Contact& c = st.contacts[*user];
      c.account = *user;
      c.devices[p.identity] =
          zc::PinnedDevice{zolt_proto::b64_encode(p.signer.public_key), now_s, std::nullopt};
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
      Spec& s = specs[i];
      auto kp_bytes = st.mls->key_package();
      if (!kp_bytes) throw std::runtime_error("alice's key package");
      auto kp = mls::deserialize<mls::MlsMessage>(*kp_bytes, "MLSMessage");
      if (!kp) throw std::runtime_error("alice's key package does not read");
      mls::CommitOutput add =
          must(s.made->commit({std::get<mls::KeyPackage>(kp->body)}, {}, false), "alice's add");
      must(s.made->merge_pending(), "merge");
      auto joined = zc::join_welcome(st, api, mls::serialize(*add.welcome));
      if (!joined) throw std::runtime_error("alice's join: " + joined.error().to_string());
      const std::string id = hex_of(s.id);
      zc::ConversationInfo& conv = st.conversations[id];
      if (!s.title.empty()) conv.title = s.title;
      if (conv.alert) throw std::runtime_error("alice's join left an alert: " + *conv.alert);
      if (i == 0) {
        facts.general = id;
        const crypto::Bytes owner = s.made->serialize();
        std::ofstream out(dir / "general.owner", std::ios::binary);
        out.write(reinterpret_cast<const char*>(owner.data()), static_cast<std::streamsize>(owner.size()));
      } else {
        facts.channels.push_back(id);
      }
      s.made.reset();
      if (auto saved = st.save(); !saved) throw std::runtime_error("save: " + saved.error().to_string());
    }
    std::fprintf(stderr, "workspace-scale: alice joined %zu groups in %.1f s\n", specs.size(),
                 ms_since(began) / 1000);

    // The texts: 30 % in #general, 60 % over the channels, 10 % in the direct chats.
    const std::uint64_t newest =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) -
        3'600'000;
    for (int n = 0; n < kTexts; ++n) {
      const int r = n % 10;
      const std::string& id = r < 3 ? facts.general
                              : r < 9
                                  ? facts.channels[static_cast<std::size_t>(n / 10 % kChannels)]
                                  : facts.channels[static_cast<std::size_t>(kChannels + n / 10 % kDirect)];
      zc::Message m = text(n, kTexts, 151, newest, facts.people);
      if (!m.mine) m.from = device_of(1 + n % (kPeople - 1));
      st.conversations[id].last_ts = std::max(st.conversations[id].last_ts, m.ts);
      st.messages.append(id, std::move(m));
      if ((n + 1) % 20'000 == 0)
        if (auto saved = st.save(); !saved) throw std::runtime_error("save: " + saved.error().to_string());
    }
  }
  restored->reset();
  // A first start: its round notes each group's sealed-sender capability, as a device that has
  // been running holds them.
  {
    Backend alice(dir / "alice", alice_keys, env);
    alice.ok("status");
    auto s = alice.session();
    if (!eventually([&] {
          std::lock_guard lock(s.state->lock);
          return s.state->state.sealed.current.size() >= 1 + facts.channels.size();
        }))
      throw std::runtime_error("alice's first round never noted her groups");
  }
  server->stop();
  std::fprintf(stderr, "workspace-scale: made in %.1f s, peak %.0f MB\n", ms_since(began) / 1000,
               peak_rss_mb());
  json j = {{"version", kWorldVersion},
            {"made", std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()},
            {"alice_device", facts.people.alice_device},
            {"bob_account", facts.people.bob_account},
            {"bob_device", facts.people.bob_device},
            {"alice_key", facts.alice_key},
            {"bob_key", facts.bob_key},
            {"general", facts.general},
            {"channels", facts.channels},
            {"spares", facts.spare_seeds}};
  write_json(dir / "world.json", j);
  return facts;
}

std::optional<Facts> kept_world(const fs::path& dir) {
  if (!fs::exists(dir / "world.json")) return std::nullopt;
  const json j = read_json(dir / "world.json");
  if (j.is_discarded() || j.value("version", 0) != kWorldVersion) return std::nullopt;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now - j.value("made", std::int64_t{0}) > kWorldMaxAgeSeconds) return std::nullopt;
  for (const char* f : {"server", "alice", "bob", "general.owner"})
    if (!fs::exists(dir / f)) return std::nullopt;
  Facts f;
  f.people = {j["alice_device"].get<std::string>(), j["bob_account"].get<std::string>(),
              j["bob_device"].get<std::string>()};
  f.alice_key = j["alice_key"].get<std::string>();
  f.bob_key = j["bob_key"].get<std::string>();
  f.general = j["general"].get<std::string>();
  f.channels = j["channels"].get<std::vector<std::string>>();
  f.spare_seeds = j["spares"].get<std::vector<std::string>>();
  return f;
}

// A run on a copy of the kept world.
struct WsWorld {
  Facts facts;
  fs::path run, bob_run;
  std::optional<zolt_testserver::Server> server;
  std::unique_ptr<Admin> admin;
  std::shared_ptr<app_bench::MemoryKeys> alice_keys = std::make_shared<app_bench::MemoryKeys>();
  std::shared_ptr<app_bench::MemoryKeys> bob_keys = std::make_shared<app_bench::MemoryKeys>();
  std::unique_ptr<Backend> bob, alice;
  std::optional<mls::Group> owner;  // #general's first member, as alice's copy expects
  int spare = 0, sent = 0;

  ~WsWorld() {
    alice.reset();
    bob.reset();
    if (server) server->stop();
    std::error_code ec;
    fs::remove_all(run, ec);
    fs::remove_all(bob_run, ec);
  }
  zc::net::Environment env() const { return env_of(*server); }
  void start_alice() {
    alice.reset();
    alice = std::make_unique<Backend>(run / "alice", alice_keys, env());
    if (!alice->ok("status")["signed_in"].get<bool>())
      throw std::runtime_error("alice's session did not open");
  }
  void settle() {
    eventually([&] {
      if (admin->inbox(facts.people.alice_device)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return admin->inbox(facts.people.alice_device) == 0;
    });
    auto s = alice->session();
    std::lock_guard lock(s.state->lock);
  }
  // Bob's device carries the message to alice's inbox; answers once it is there.
  void deliver(const mls::MlsMessage& m) {
    const crypto::Bytes bytes = mls::serialize(m);
    auto s = bob->session();
    if (!zc::net::send(*s.client, {facts.people.alice_device}, bytes))
      throw std::runtime_error("bob's device did not carry the message");
  }
  void until_acknowledged() {
    while (admin->inbox(facts.people.alice_device) != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::string last_text;  // the id of the latest text made
  mls::MlsMessage text_in_general() {
    zc::Payload::Text t;
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(0x5a5a000000000000ull + sent));
    t.id = id;
    last_text = id;
    t.ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    t.body = "a text in #general, number " + std::to_string(sent++);
    const auto bytes = zc::Payload{std::move(t)}.serialize();
    return must(owner->encrypt(bytes), "encrypt");
  }
};

fs::path g_dir;
std::unique_ptr<WsWorld> g_ws;

WsWorld& world() {
  if (g_ws) return *g_ws;
  const fs::path kept = g_dir;
  std::optional<Facts> facts = kept_world(kept);
  if (!facts) facts = make_world(kept);
  auto w = std::make_unique<WsWorld>();
  w->facts = *facts;
  w->run = kept.parent_path() / ("ws-run-" + std::to_string(::getpid()));
  w->bob_run = fs::path("/dev/shm") / ("zolt-workspace-scale-bob-" + std::to_string(::getpid()));
  fs::remove_all(w->run);
  fs::remove_all(w->bob_run);
  fs::create_directories(w->run);
  fs::copy(kept / "server", w->run / "server", fs::copy_options::recursive);
  fs::copy(kept / "alice", w->run / "alice", fs::copy_options::recursive);
  fs::copy(kept / "bob", w->bob_run, fs::copy_options::recursive);
  auto server = zolt_testserver::Server::start(server_args(w->run / "server"));
  if (!server) throw std::runtime_error("the kept test server did not start: " + server.error());
  w->server.emplace(std::move(*server));
  w->admin = std::make_unique<Admin>(w->server->info().admin);
  w->alice_keys->entry = facts->alice_key;
  w->bob_keys->entry = facts->bob_key;
  w->bob = std::make_unique<Backend>(w->bob_run, w->bob_keys, w->env());
  if (!w->bob->ok("status")["signed_in"].get<bool>()) throw std::runtime_error("bob's session did not open");
  std::ifstream in(kept / "general.owner", std::ios::binary);
  const std::string owner((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  w->owner = must(mls::Group::deserialize(crypto::view(owner)), "the owner of #general");
  w->start_alice();
  w->settle();
  g_ws = std::move(w);
  return *g_ws;
}

void record(WsFig f, double v) {
  g_ws_samples[f].push_back(v);
}

void BM_WsStartToList(benchmark::State& state) {
  WsWorld& w = world();
  for (auto _ : state) {
    w.alice.reset();
    ::malloc_trim(0);
    const double base = rss_mb();
    const auto t = Clock::now();
    w.start_alice();
    const double restored = ms_since(t);
    const json list = w.alice->ok("conversations");
    const double took = ms_since(t);
    state.SetIterationTime(took / 1000);
    if (list.size() < 1 + w.facts.channels.size()) state.SkipWithError("the list misses conversations");
    record(kWsStart, took);
    record(kWsStartRestore, restored);
    w.settle();
    record(kWsMemoryStart, rss_mb() - base);
    record(kWsMemoryStartProcess, rss_mb());
  }
}

// #general and the first 10 channels opened as the page opens them (their newest 50 and their
// members), then a text received in #general, which reads its group in.
void BM_WsOpenChannels(benchmark::State& state) {
  WsWorld& w = world();
  for (auto _ : state) {
    w.alice.reset();
    ::malloc_trim(0);
    const double base = rss_mb();
    w.start_alice();
    w.alice->ok("conversations");
    const auto t = Clock::now();
    std::vector<std::string> open{w.facts.general};
    for (int c = 0; c < 10; ++c) open.push_back(w.facts.channels[static_cast<std::size_t>(c)]);
    for (const auto& id : open) w.alice->ok("messages", {{"conversation", id}, {"limit", 50}});
    w.deliver(w.text_in_general());
    w.until_acknowledged();
    w.settle();
    state.SetIterationTime(ms_since(t) / 1000);
    record(kWsMemoryOpened, rss_mb() - base);
    record(kWsMemoryOpenedProcess, rss_mb());
  }
}

// One message of another member into #general, from alice's inbox to its acknowledgement, and
// what alice wrote to disk for it.
template <class Make>
void receive(benchmark::State& state, WsFig took_fig, WsFig written_fig, Make make) {
  WsWorld& w = world();
  for (auto _ : state) {
    w.settle();
    mls::MlsMessage m = make(w);
    const std::uint64_t written = written_bytes();
    w.deliver(m);
    const auto t = Clock::now();
    w.until_acknowledged();
    const double took = ms_since(t);
    state.SetIterationTime(took / 1000);
    w.settle();
    record(took_fig, took);
    record(written_fig, static_cast<double>(written_bytes() - written) / 1024.0);
  }
}

// Another member's text into #general, from alice's inbox to the page's event that shows it, then
// to its acknowledgement, and what alice wrote to disk for it.
void BM_WsReceiveInGeneral(benchmark::State& state) {
  WsWorld& w = world();
  for (auto _ : state) {
    w.settle();
    mls::MlsMessage m = w.text_in_general();
    w.alice->host.watch(w.last_text);
    const std::uint64_t written = written_bytes();
    w.deliver(m);
    const auto t = Clock::now();
    const double took = std::chrono::duration<double, std::milli>(w.alice->host.seen() - t).count();
    w.until_acknowledged();
    const double acknowledged = ms_since(t);
    state.SetIterationTime(took / 1000);
    w.settle();
    record(kWsReceive, took);
    record(kWsReceiveAcknowledged, acknowledged);
    record(kWsReceiveWritten, static_cast<double>(written_bytes() - written) / 1024.0);
  }
}

void BM_WsAddToGeneral(benchmark::State& state) {
  receive(state, kWsAdd, kWsAddWritten, [](WsWorld& w) {
    if (w.spare >= static_cast<int>(w.facts.spare_seeds.size()))
      throw std::runtime_error("no spare people left");
    const int i = kPeople + w.spare;
    const Person p = person_from_seed(i, w.facts.spare_seeds[static_cast<std::size_t>(w.spare++)]);
    mls::KeyPackageSecrets kps =
        must(mls::create_key_package(suite(), leaf_params(p.identity), p.signer), "kp");
    mls::CommitOutput add = must(w.owner->commit({kps.key_package}, {}, false), "add");
    must(w.owner->merge_pending(), "merge");
    return add.commit;
  });
}

void BM_WsRemoveFromGeneral(benchmark::State& state) {
  receive(state, kWsRemove, kWsRemoveWritten, [](WsWorld& w) {
    // The last member but alice and the owner.
    const mls::RatchetTree& tree = w.owner->tree();
    std::optional<mls::LeafIndex> leaf;
    for (mls::LeafIndex i = tree.leaf_count(); i-- > 1;) {
      const mls::LeafNode* l = tree.leaf(i);
      if (!l || std::string(l->credential.identity.begin(), l->credential.identity.end()) ==
                    w.facts.people.alice_device)
        continue;
      leaf = i;
      break;
    }
    if (!leaf) throw std::runtime_error("nobody to remove");
    mls::CommitOutput rm = must(w.owner->commit({}, {*leaf}), "remove");
    must(w.owner->merge_pending(), "merge");
    return rm.commit;
  });
}

}  // namespace ws

// "10k,100k,1M", each in the issue's shape unless it names its conversations ("10k@120").
std::vector<Size> parse_sizes(std::string text) {
  std::vector<Size> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    if (item.empty()) continue;
    std::optional<int> groups;
    if (const auto at = item.find('@'); at != std::string::npos) {
      groups = std::stoi(item.substr(at + 1));
      item.resize(at);
    }
    int mult = 1;
    const char last = static_cast<char>(std::tolower(static_cast<unsigned char>(item.back())));
    if (last == 'k') mult = 1000;
    if (last == 'm') mult = 1'000'000;
    if (mult != 1) item.pop_back();
    const int texts = std::stoi(item) * mult;
    out.push_back({texts, groups.value_or(conversations_for(texts))});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The library counts what it holds (off in its build), for alice's share of the memory.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  std::vector<Size> sizes = parse_sizes("10k,100k");
  bool anchor = true;
  std::string worlds = "history";
  g_cache = fs::canonical("/proc/self/exe").parent_path() / "history-scale";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sizes=", 0) == 0)
      sizes = parse_sizes(a.substr(8));
    else if (a.rfind("--cache=", 0) == 0)
      g_cache = a.substr(8);
    else if (a == "--anchor=off")
      anchor = false;
    else if (a.rfind("--world=", 0) == 0)
      worlds = a.substr(8);
    else
      rest.push_back(argv[i]);
  }
  fs::create_directories(g_cache);
  if (worlds == "workspace") sizes.clear();
  // The anchor: the smallest history over the conversations of the largest, when they differ.
  if (anchor && sizes.size() > 1) {
    const auto [few, many] = std::minmax_element(
        sizes.begin(), sizes.end(), [](const Size& a, const Size& b) { return a.texts < b.texts; });
    const Size same{few->texts, many->groups};
    if (few->groups != many->groups &&
        std::none_of(sizes.begin(), sizes.end(), [&](const Size& s) { return s.name() == same.name(); }))
      sizes.push_back(same);
  }
  for (const Size& n : sizes) {
    const std::string s = n.name();
    auto reg = [&](const std::string& name, auto fn, int iterations) {
      benchmark::RegisterBenchmark((name + '/' + s).c_str(), fn)
          ->Iterations(zolt_bench::sized(iterations, 1))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    };
    const bool big = n.texts >= 500'000;
    reg(
        "BM_StartToList", [n](benchmark::State& st) { BM_StartToList(st, n); }, big ? 2 : 3);
    reg(
        "BM_ReceiveOneText", [n](benchmark::State& st) { BM_ReceiveOneText(st, n); }, big ? 5 : 10);
    reg(
        "BM_SendOneText", [n](benchmark::State& st) { BM_SendOneText(st, n); }, big ? 5 : 10);
    reg(
        "BM_MarkRead", [n](benchmark::State& st) { BM_MarkRead(st, n); }, 9);
    reg(
        "BM_MessagesNewest50", [n](benchmark::State& st) { BM_MessagesNewest50(st, n); }, 20);
    reg(
        "BM_MessagesWhileLocked", [n](benchmark::State& st) { BM_MessagesWhileLocked(st, n); }, big ? 3 : 5);
    reg(
        "BM_SearchCommonWord", [n](benchmark::State& st) { BM_Search(st, n, "sentence", true); },
        big ? 3 : 5);
    reg(
        "BM_SearchNoHit", [n](benchmark::State& st) { BM_Search(st, n, "zebra", false); }, big ? 3 : 5);
    reg(
        "BM_FarReads", [n](benchmark::State& st) { BM_FarReads(st, n); }, big ? 5 : 9);
    reg(
        "BM_MemoryAfter1000Received", [n](benchmark::State& st) { BM_MemoryAfter1000Received(st, n); }, 1);
    // Last: it leaves alice's index made anew.
    reg(
        "BM_IndexAfterUpgrade", [n](benchmark::State& st) { BM_IndexAfterUpgrade(st, n); }, 1);
  }
  const bool workspace = worlds == "workspace" || worlds == "both";
  if (workspace) {
    ws::g_dir = g_cache / "workspace";
    auto reg = [](const char* name, void (*fn)(benchmark::State&), int iterations) {
      benchmark::RegisterBenchmark(name, fn)
          ->Iterations(zolt_bench::sized(iterations, 1))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    };
    reg("BM_WsStartToList", ws::BM_WsStartToList, 3);
    reg("BM_WsOpenChannels", ws::BM_WsOpenChannels, 1);
    reg("BM_WsReceiveInGeneral", ws::BM_WsReceiveInGeneral, 10);
    reg("BM_WsAddToGeneral", ws::BM_WsAddToGeneral, 5);
    reg("BM_WsRemoveFromGeneral", ws::BM_WsRemoveFromGeneral, 5);
  }
  int count = static_cast<int>(rest.size());
  rest.push_back(nullptr);
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  g_world.reset();
  ws::g_ws.reset();
  benchmark::Shutdown();
  if (!sizes.empty()) print_figures(sizes);
  if (workspace) ws::print_ws_figures();
  return 0;
}
