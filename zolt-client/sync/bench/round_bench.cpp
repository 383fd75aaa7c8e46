// Sync rounds through the loopback test server: 1,000 items (fetch, apply, one save per round,
// acknowledgement; the server hands out at most 200 items per poll, so that is five rounds), with
// the messaging work left out to show the round's own cost and with MLS decryption in; an idle
// round; and the CPU time of a loop idling for a minute (ZOLT_IDLE_SECONDS changes the length).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/sync/loop.hpp"
#include "zolt_client/sync/round.hpp"

namespace {

using integration::Device;
using zolt_client::ClientEvent;
namespace net = zolt_client::net;

struct Pair {
  Device laptop, desk;
  crypto::Bytes group;
};

Pair* pair() {
  static Pair* p = []() -> Pair* {
    const integration::TestServer* server = integration::shared_server();
    if (!server) return nullptr;
    auto laptop = integration::enroll(*server, server->new_account("bench"), "laptop");
    auto desk = integration::enroll(*server, server->new_account("bench"), "desk");
    if (!laptop || !desk) return nullptr;
    auto* out = new Pair{std::move(*laptop), std::move(*desk), {}};
    out->group = integration::invite(out->desk, {&out->laptop});
    zolt_client::RoundParts parts;
    parts.process_group_message = integration::process_with_engine;
    if (!zolt_client::sync_round(out->laptop.handle, 0, parts)) return nullptr;
    return out;
  }();
  return p;
}

bool fill(Pair& p, int n) {
  auto group = *p.desk.mls->core().conversation(p.group);
  for (int i = 0; i < n; ++i) {
    auto ct = group.encrypt(p.desk.mls->core(), crypto::view("message " + std::to_string(i)));
    if (!ct || !net::send(p.desk.client(), {p.laptop.id()}, *ct)) return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void rounds_of(benchmark::State& state, bool decrypt) {
  Pair* p = pair();
  if (!p) return state.SkipWithError("the test server or the enrolment failed");
  zolt_client::RoundParts parts;
  if (decrypt) {
    parts.process_group_message = integration::process_with_engine;
  } else {
    parts.process_group_message = [](zolt_client::State&, const net::Client&, std::string_view,
                                     crypto::ByteView) {
      return std::expected<std::vector<ClientEvent>, zolt_client::Error>{};
    };
  }
  double save_s = 0;
  for (auto _ : state) {
    if (!fill(*p, 1000)) return state.SkipWithError("sending failed");
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < 5; ++r)
      if (!zolt_client::sync_round(p->laptop.handle, 0, parts)) return state.SkipWithError("round failed");
    state.SetIterationTime(seconds_since(t0));
    const auto t1 = std::chrono::steady_clock::now();
    (void)p->laptop.state().save();
    save_s += seconds_since(t1);
    p->laptop.state().messages.clear();
  }
  state.counters["one_save_ms"] = 1000 * save_s / static_cast<double>(state.iterations());
}

void BM_Round1000ItemsWithoutMessaging(benchmark::State& state) {
  rounds_of(state, false);
}
void BM_Round1000ItemsDecrypted(benchmark::State& state) {
  rounds_of(state, true);
}

void BM_IdleRound(benchmark::State& state) {
  Pair* p = pair();
  if (!p) return state.SkipWithError("the test server or the enrolment failed");
  zolt_client::RoundParts parts;
  parts.process_group_message = integration::process_with_engine;
  for (auto _ : state)
    if (!zolt_client::sync_round(p->laptop.handle, 0, parts)) return state.SkipWithError("round failed");
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// No busy waiting: the loop sleeps in the server's long poll between rounds.
void BM_IdleLoopCpu(benchmark::State& state) {
  Pair* p = pair();
  if (!p) return state.SkipWithError("the test server or the enrolment failed");
  const char* env = std::getenv("ZOLT_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  struct Quiet : zolt_client::LoopHost {
    void net_status(std::string_view) override {}
    void notified(const zolt_client::Notified&) override {}
    void events(const std::vector<ClientEvent>&) override {}
    bool main_window_focused() override { return false; }
    void show_main_window() override {}
    std::expected<void, std::string> show_notification(std::string_view, std::string_view, bool) override {
      return {};
    }
    std::optional<std::map<std::string, std::string>> conversation_titles() override { return std::nullopt; }
    void back_off(std::chrono::seconds t, std::stop_token) override { std::this_thread::sleep_for(t); }
  } host;
  std::atomic<std::uint64_t> generation{1}, fast{0};
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::jthread loop([&](std::stop_token stop) {
      zolt_client::LoopContext c;
      c.host = &host;
      c.session = p->laptop.handle;
      c.generation = 1;
      c.current = &generation;
      c.fast_until = &fast;
      c.round = [](const net::ClientHandle& h, std::uint64_t wait, std::stop_token st) {
        zolt_client::RoundParts parts;
        parts.process_group_message = integration::process_with_engine;
        return zolt_client::sync_round(h, wait, parts, std::move(st));
      };
      zolt_client::run_sync_loop(std::move(c), stop);
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    loop.request_stop();
    loop.join();
    state.counters["loop_cpu_ms"] = 1000 * (cpu_seconds() - before);
    state.counters["idle_s"] = seconds;
  }
}

BENCHMARK(BM_Round1000ItemsWithoutMessaging)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Round1000ItemsDecrypted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_IdleRound)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_IdleLoopCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
