// Workspace commands at their largest: the `team` view of a workspace of 200 channels and 2,000
// members, `team_members` filtered over those 2,000, the command frame's own cost around a command
// that only reads, and creating a channel in a workspace whose log is as long as it may grow.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/lib/app.hpp"
#include "app/lib/catalogue.hpp"
#include "app/lib/dispatch.hpp"
#include "app/lib/vault.hpp"
#include "bench_support.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_client/team_log/fold.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace zc = zolt_client;

app::Answer run(app::Dispatcher& d, std::string_view name, std::string_view args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  d.call(name, args, [&p](app::Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

struct TempFolder {
  TempFolder() {
    char tmpl[] = "/tmp/zolt-teams-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string hex_id(std::uint32_t n) {
  std::string s = zolt_proto::hex_encode(crypto::Bytes(12, 0xab));
  char tail[9];
  std::snprintf(tail, sizeof tail, "%08x", n);
  return s + tail;
}

// A signed-in device without a server whose state holds one workspace of `channels` channels
// (every other one public, each with its first 50 members) and `members` members, a tenth of them
// with a profile, under a log state that names a few admins and guests.
struct BigWorkspace {
  BigWorkspace(int channels, int members) {
    zc::State st;
    st.device_id = "alice@home.test/laptop-000001";
    st.auth_secret = crypto::to_secret(crypto::random_bytes(32));
    auto mls = zc::CoreMls::create(st.device_id);
    if (!mls) throw std::runtime_error(mls.error().to_string());
    st.mls = *mls;
    st.file = zc::StateFile::create(dir.path, crypto::Bytes(32, 7));
    team = hex_id(0);
    std::vector<std::string> people{"alice@home.test"};
    for (int i = 1; i < members; ++i) people.push_back("user" + std::to_string(i) + "@home.test");
    std::sort(people.begin(), people.end());
    auto& w = st.conversations[team];
    w.id = team;
    w.title = "Ops";
    w.kind = zc::ConvKind::team;
    w.active = true;
    w.members = people;
    zc::TeamLog& log = st.teams.log.logs[team];
    log.chain = {"genesis"};
    log.state.name = "Ops";
    log.state.roles["alice@home.test"] = zc::TeamRole::owner;
    for (int i = 1; i < members; i += 97)
      log.state.roles["user" + std::to_string(i) + "@home.test"] = zc::TeamRole::admin;
    for (int i = 5; i < members; i += 89)
      log.state.roles["user" + std::to_string(i) + "@home.test"] = zc::TeamRole::guest;
    for (int c = 1; c <= channels; ++c) {
      const std::string id = hex_id(static_cast<std::uint32_t>(c));
      const bool pub = c % 2 == 0;
      auto& ch = st.conversations[id];
      ch.id = id;
      ch.title = "channel " + std::to_string(c);
      ch.kind = zc::ConvKind::channel;
      ch.team = team;
      ch.public_ = pub;
      ch.active = c % 3 != 0;
      ch.unread = static_cast<std::uint32_t>(c % 7);
      ch.members.assign(people.begin(), people.begin() + std::min<std::size_t>(50, people.size()));
      zc::ChannelRules rules;
      rules.public_ = pub;
      log.state.channels[id] = rules;
      if (c <= 3) log.state.settings.default_channels.push_back(id);
      if (pub) {
        zc::records::DirEntry e;
        e.id = id;
        e.name = ch.title;
        e.public_ = true;
        e.members = 50;
        w.team_dir[id] = e;
      }
    }
    for (int i = 1; i < members; i += 10) {
      zc::MemberProfile p;
      p.display_name = "User " + std::to_string(i);
      p.title = i % 20 == 1 ? "Engineer" : "Designer";
      st.teams.people.profiles[team]["user" + std::to_string(i) + "@home.test"] =
          zc::Stamped<zc::MemberProfile>{p, 1};
    }
    auto s = zc::ClientHandle::create(std::move(st), "http://127.0.0.1:9");
    if (!s) throw std::runtime_error(s.error().to_string());
    backend.state().session = *s;
  }

  TempFolder dir;
  app_bench::QuietHost host{dir.path};
  app::App backend{
      host, {.environment = {}, .notifier = nullptr, .keys = std::make_shared<app_bench::MemoryKeys>()}};
  app::Dispatcher dispatcher{backend};
  std::string team;
};

// A command's frame and operation on the calling thread, without the task the dispatcher starts
// for each call.
app::Answer run_here(app::App& backend, std::string_view name, std::string_view args_json) {
  for (const app::Declared& d : app::catalogue())
    if (d.command.name == name) {
      app::Args args(d.command.name, nlohmann::json::parse(args_json));
      return d.command.body(app::Call{backend, args, {}});
    }
  return std::unexpected(std::string("no such command"));
}

void BM_TeamView200Channels2000MembersWithoutItsTask(benchmark::State& state) {
  BigWorkspace w(200, 2000);
  const std::string args = R"({"team":")" + w.team + R"("})";
  for (auto _ : state) {
    auto a = run_here(w.backend, "team", args);
    if (!a || a->size() < 1000) return state.SkipWithError(a ? a->c_str() : a.error().text().c_str());
  }
}

void BM_TeamMembersFiltered2000WithoutItsTask(benchmark::State& state) {
  BigWorkspace w(200, 2000);
  const std::string args = R"({"team":")" + w.team + R"(","query":"user 1"})";
  for (auto _ : state) {
    auto a = run_here(w.backend, "team_members", args);
    if (!a) return state.SkipWithError(a.error().text().c_str());
  }
}

void BM_TeamView200Channels2000Members(benchmark::State& state) {
  BigWorkspace w(200, 2000);
  const std::string args = R"({"team":")" + w.team + R"("})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = run(w.dispatcher, "team", args);
    if (!a || a->size() < 1000) return state.SkipWithError(a ? a->c_str() : a.error().text().c_str());
    bytes = a->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_TeamMembersFiltered2000(benchmark::State& state) {
  BigWorkspace w(200, 2000);
  // Matches accounts and display names alike.
  const std::string args = R"({"team":")" + w.team + R"(","query":"user 1"})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = run(w.dispatcher, "team_members", args);
    if (!a) return state.SkipWithError(a.error().text().c_str());
    bytes = a->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// A command that only reads, through the dispatcher with its decoding, lock and reply (each call
// runs as a task of its own); beside it the same without the task, and the reading and writing
// alone: the difference of the last two is the frame's own cost.
void BM_FrameReadOnlyCommand(benchmark::State& state) {
  BigWorkspace w(1, 2);
  for (auto _ : state) {
    auto a = run(w.dispatcher, "ws_prefs", "{}");
    if (!a) return state.SkipWithError(a.error().text().c_str());
  }
}

// The frame without the dispatcher's task: the text read as JSON, the arguments decoded, the
// session taken and locked, the operation, the reply written; on the calling thread.
void BM_FrameReadOnlyCommandWithoutItsTask(benchmark::State& state) {
  BigWorkspace w(1, 2);
  for (auto _ : state) {
    auto a = run_here(w.backend, "ws_prefs", "{}");
    if (!a) return state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
}

void BM_FrameReadOnlyOperationAlone(benchmark::State& state) {
  BigWorkspace w(1, 2);
  auto session = w.backend.state().current_session();
  for (auto _ : state) {
    std::lock_guard lock(session->state->lock);
    std::string json;
    session->state->state.ws.prefs.serialize(json);
    benchmark::DoNotOptimize(json);
  }
}

// Signed in against the test server: a workspace of this account alone whose log holds as many
// records as a log may (5,000) less one per channel the run creates; each iteration creates a
// channel, its record appended and the log re-folded, the state saved.
void BM_ChannelCreateInAFullLog(benchmark::State& state) {
  auto server = zolt_testserver::Server::start({"--account", "ann@zolt.test:ann-pw"});
  if (!server) return state.SkipWithError(server.error().c_str());
  TempFolder dir;
  app_bench::QuietHost host(dir.path);
  zc::net::Environment env(server->info().env.begin(), server->info().env.end());
  app::App::Options options;
  options.environment = [env] { return env; };
  options.keys = std::make_shared<app_bench::MemoryKeys>();
  options.sync_loop = false;
  app::App backend(host, std::move(options));
  app::Dispatcher d(backend);
  if (auto a =
          run(d, "sign_in", R"({"home":"zolt.test","username":"ann","password":"ann-pw","label":"Desk"})");
      !a)
    return state.SkipWithError(a.error().text().c_str());
  auto made = run(d, "team_create", R"({"name":"Ops","topic":"","accounts":[]})");
  if (!made) return state.SkipWithError(made.error().text().c_str());
  const std::string team = nlohmann::json::parse(*made)["id"];
  constexpr std::size_t kRoom = 64;  // records left for the channels the run creates
  // A short log in the tests.
  const std::size_t records = zolt_bench::sized(zc::team_log::max_recs - kRoom, 2 * kRoom);
  {
    auto session = backend.state().current_session();
    std::lock_guard lock(session->state->lock);
    zc::State& st = session->state->state;
    zc::TeamLog& log = st.teams.log.logs[team];
    std::string prev = log.chain.back();
    const crypto::ByteView seed(st.auth_secret.data(), st.auth_secret.size());
    for (std::size_t i = log.recs.size(); i < records; ++i) {
      zc::Op op;
      op.value = zc::Op::Set{std::nullopt, "topic " + std::to_string(i), std::nullopt};
      auto m = zc::team_log::make_record_after(&log, prev, team, st.device_id, st.attestation, seed, op,
                                               zc::now_ms());
      if (!m) return state.SkipWithError(m.error().to_string().c_str());
      log.recs[m->id] = m->rec;
      prev = m->id;
    }
    zc::team_log::refold(log);
    if (log.chain.size() != records) return state.SkipWithError("the log did not fold");
    (void)st.save();
  }
  const std::string args =
      R"({"team":")" + team + R"(","name":"room","topic":"","public":false,"accounts":[]})";
  std::size_t made_channels = 0;
  auto session = backend.state().current_session();
  const auto part = [&](const char* what, auto&& step) {
    std::lock_guard lock(session->state->lock);
    const auto t0 = std::chrono::steady_clock::now();
    step(session->state->state);
    state.counters[what] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (made_channels + 2 >= kRoom) return state.SkipWithError("the log is full");
    auto a = run(d, "team_channel_create", args);
    if (!a) return state.SkipWithError(a.error().text().c_str());
    ++made_channels;
    // Its parts, measured once more apart: the record made and appended with the re-fold (the
    // post to a group of nobody else), and the save of the whole state.
    state.PauseTiming();
    part("append_refold_ms", [&](zc::State& st) {
      zc::Op op;
      op.value = zc::Op::Set{std::nullopt, "topic again", std::nullopt};
      zc::TeamLog& log = st.teams.log.logs[team];
      const crypto::ByteView seed(st.auth_secret.data(), st.auth_secret.size());
      auto m = zc::team_log::make_record(&log, team, st.device_id, st.attestation, seed, op, zc::now_ms());
      if (!m) return;
      log.recs[m->id] = m->rec;
      zc::team_log::refold(log);
    });
    ++made_channels;
    part("save_ms", [&](zc::State& st) { (void)st.save(); });
    state.ResumeTiming();
  }
  state.counters["log_records"] = static_cast<double>(records);
}

BENCHMARK(BM_TeamView200Channels2000Members)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeamMembersFiltered2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeamView200Channels2000MembersWithoutItsTask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeamMembersFiltered2000WithoutItsTask)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameReadOnlyCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameReadOnlyCommandWithoutItsTask)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameReadOnlyOperationAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelCreateInAFullLog)->Unit(benchmark::kMillisecond)->Iterations(zolt_bench::sized(20, 1));

}  // namespace
