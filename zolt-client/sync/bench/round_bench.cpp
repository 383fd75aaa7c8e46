// Sync rounds through the loopback test server.
//
// 1,000 items as a busy inbox holds them: one conversation of the reading device and four
// senders, their messages interleaved in the order they were sent. The test server hands out at
// most 200 items per poll, so that is five rounds (fetch, apply, one save, acknowledgement each);
// the "one round" cases use a server that hands out all 1,000 at once. Every item must decrypt and
// be stored, or the case fails. Besides the whole time the case reports its parts: `fetch_ms`
// (the long polls) and `own_ms`, the round's own cost beyond the messaging operation (the lock
// hand-over between the phases, the applied items' record, the save and the acknowledgement), all
// summed over the 1,000 items; `own_cpu_ms`, the thread's CPU time in that own part (what a
// loaded machine does not stretch, unlike the waits for the disk and the server); and one save
// and one acknowledgement of a page of ids alone. The same with the messaging operation left out
// shows the round alone; without it, 1,000 items in pages of 200 print their own part beside its
// target (`target_own_ms`, `met`). Each round acknowledges its page in one request, the list of its
// ids; the next page comes only once the server has taken that.
//
// An idle round, and the CPU time of a loop idling for a minute against the server's long poll
// (ZOLT_IDLE_SECONDS changes the length; 2 s in the tests): `loop_thread_cpu_ms` is the loop
// thread's own, `process_cpu_ms` the whole process's while the loop idles, and `cpu_per_round_ms`
// the loop thread's per round: about an idle round's CPU when a waiting long poll costs nothing.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/sync/loop.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_core/conversation.hpp"

namespace {

using integration::Device;
using zolt_client::ClientEvent;
namespace net = zolt_client::net;
using Clock = std::chrono::steady_clock;

// Two pages of 200 in the tests.
const int kItems = zolt_bench::sized(1000, 400);
constexpr int kSenders = 4;

// The reading device and the senders, all members of one conversation.
struct Inbox {
  Device reader;
  std::vector<Device> senders;
  crypto::Bytes group;
};

zolt_client::RoundParts decrypting() {
  zolt_client::RoundParts parts;
  parts.process_group_message = integration::process_with_engine;
  return parts;
}

// Each case has its own conversation: a case that does not decrypt leaves the senders' ratchets
// ahead of the reader's, as no real inbox would.
std::unique_ptr<Inbox> make_inbox(const integration::TestServer* server, const std::string& name) {
  if (!server) return nullptr;
  auto out = std::make_unique<Inbox>();
  auto reader = integration::enroll(*server, server->new_account(name), "laptop");
  if (!reader) return nullptr;
  out->reader = std::move(*reader);
  for (int i = 0; i < kSenders; ++i) {
    auto sender = integration::enroll(*server, server->new_account(name), "desk");
    if (!sender) return nullptr;
    out->senders.push_back(std::move(*sender));
  }
  std::vector<const Device*> members{&out->reader};
  for (std::size_t i = 1; i < out->senders.size(); ++i) members.push_back(&out->senders[i]);
  out->group = integration::invite(out->senders[0], members);
  if (out->group.empty()) return nullptr;
  for (const Device* d : members)
    if (!zolt_client::sync_round(d->handle, 0, decrypting())) return nullptr;
  return out;
}

bool fill(Inbox& box) {
  std::vector<zolt_core::Conversation> groups;
  for (auto& s : box.senders) {
    auto g = s.mls->core().conversation(box.group);
    if (!g) return false;
    groups.push_back(std::move(*g));
  }
  for (int i = 0; i < kItems; ++i) {
    const std::size_t from = static_cast<std::size_t>(i % kSenders);
    auto ct =
        groups[from].encrypt(box.senders[from].mls->core(), crypto::view("message " + std::to_string(i)));
    if (!ct || !net::send(box.senders[from].client(), {box.reader.id()}, *ct)) return false;
  }
  return true;
}

// The calling thread's CPU time: the round's own work apart from its waits for the disk and the
// server, which a loaded machine stretches.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What one read of the thread's CPU clock costs, as the median of many.
double thread_cpu_read_s() {
  constexpr int kReads = 2001;
  std::vector<double> costs;
  costs.reserve(kReads);
  for (int i = 0; i < kReads; ++i) {
    const double a = thread_cpu_s();
    const double b = thread_cpu_s();
    costs.push_back(b - a);
  }
  std::nth_element(costs.begin(), costs.begin() + kReads / 2, costs.end());
  return costs[kReads / 2];
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::size_t stored(const Device& d) {
  return d.state().messages.total();
}

// A server that hands out all 1,000 items in one reply: one round, one save, one acknowledgement.
const integration::TestServer* wide_server() {
  static std::unique_ptr<integration::TestServer> server =
      integration::TestServer::start({"--inbox-page", std::to_string(kItems)});
  return server.get();
}

void rounds_of(benchmark::State& state, Inbox* box, const integration::TestServer* server, int page,
               bool decrypt) {
  if (!box) return state.SkipWithError("the test server, the enrolment or the group failed");

  // The first periodic step marks the end of the fetch; the messaging operation times itself.
  Clock::time_point locked;
  double locked_cpu = 0;
  double messaging_s = 0, messaging_cpu = 0;
  zolt_client::RoundParts parts;
  parts.steps.push_back({"bench", [&](zolt_client::State&, const net::Client&) {
                           locked = Clock::now();
                           locked_cpu = thread_cpu_s();
                           return std::vector<ClientEvent>{};
                         }});
  parts.process_group_message = [&](zolt_client::State& s, const net::Client& api, std::string_view id,
                                    crypto::ByteView bytes) {
    // Both CPU-clock reads fall inside the timed span, so the round's wall time outside it holds
    // none of them; the CPU figure holds one read per item, taken out below.
    const auto t = Clock::now();
    const double c = thread_cpu_s();
    auto r = decrypt ? integration::process_with_engine(s, api, id, bytes)
                     : std::expected<std::vector<ClientEvent>, zolt_client::Error>{};
    messaging_cpu += thread_cpu_s() - c;
    messaging_s += seconds_since(t);
    return r;
  };

  // The thread's CPU clock is a system call here (about a microsecond), not a cheap read.
  const double read_cpu_s = thread_cpu_read_s();
  double fetch_s = 0, own_s = 0, own_cpu_s = 0, save_s = 0, ack_s = 0;
  for (auto _ : state) {
    if (!fill(*box)) return state.SkipWithError("sending failed");
    messaging_s = 0;
    messaging_cpu = 0;
    const auto t0 = Clock::now();
    double fetch = 0, rest = 0, rest_cpu = 0;
    for (int r = 0; r < kItems / page; ++r) {
      const auto start = Clock::now();
      if (!zolt_client::sync_round(box->reader.handle, 0, parts)) return state.SkipWithError("round failed");
      fetch += std::chrono::duration<double>(locked - start).count();
      rest += seconds_since(locked);
      rest_cpu += thread_cpu_s() - locked_cpu;
    }
    rest_cpu -= read_cpu_s * kItems;  // every item passes through the timed operation
    state.SetIterationTime(seconds_since(t0));
    if (decrypt && stored(box->reader) != static_cast<std::size_t>(kItems))
      return state.SkipWithError(
          ("only " + std::to_string(stored(box->reader)) + " of " + std::to_string(kItems) + " items applied")
              .c_str());
    if (integration::waiting(*server, box->reader) != 0)
      return state.SkipWithError("items left on the server");
    fetch_s += fetch;
    own_s += rest - messaging_s;
    own_cpu_s += rest_cpu - messaging_cpu;
    // The two parts of the own cost that leave the process, alone: one save of the state as it
    // is now, one acknowledgement of a page of ids (already acknowledged: nothing changes).
    const auto t1 = Clock::now();
    (void)box->reader.state().save();
    save_s += seconds_since(t1);
    std::vector<std::int64_t> ids(static_cast<std::size_t>(page));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i + 1);
    const auto t2 = Clock::now();
    if (!net::ack_inbox(box->reader.client(), std::move(ids))) return state.SkipWithError("ack failed");
    ack_s += seconds_since(t2);
    box->reader.state().messages.clear();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fetch_ms"] = 1000 * fetch_s / n;
  state.counters["own_ms"] = 1000 * own_s / n;
  state.counters["own_cpu_ms"] = 1000 * own_cpu_s / n;
  state.counters["one_save_ms"] = 1000 * save_s / n;
  state.counters["one_ack_ms"] = 1000 * ack_s / n;
  // The round's own part of 1,000 items in pages of 200 has its target.
  if (page == 200 && !decrypt) {
    state.counters["target_own_ms"] = 20;
    state.counters["met"] = 1000 * own_s / n <= 20;
  }
}

void BM_Round1000ItemsWithoutMessaging(benchmark::State& state) {
  static auto box = make_inbox(integration::shared_server(), "quiet");
  rounds_of(state, box.get(), integration::shared_server(), 200, false);
}
void BM_Round1000ItemsDecrypted(benchmark::State& state) {
  static auto box = make_inbox(integration::shared_server(), "busy");
  rounds_of(state, box.get(), integration::shared_server(), 200, true);
}
void BM_OneRoundOf1000ItemsWithoutMessaging(benchmark::State& state) {
  static auto box = make_inbox(wide_server(), "quiet");
  rounds_of(state, box.get(), wide_server(), kItems, false);
}
void BM_OneRoundOf1000ItemsDecrypted(benchmark::State& state) {
  static auto box = make_inbox(wide_server(), "busy");
  rounds_of(state, box.get(), wide_server(), kItems, true);
}

Inbox* idle_inbox() {
  static std::unique_ptr<Inbox> box = make_inbox(integration::shared_server(), "idle");
  return box.get();
}

void BM_IdleRound(benchmark::State& state) {
  Inbox* box = idle_inbox();
  if (!box) return state.SkipWithError("the test server, the enrolment or the group failed");
  const auto parts = decrypting();
  for (auto _ : state)
    if (!zolt_client::sync_round(box->reader.handle, 0, parts)) return state.SkipWithError("round failed");
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// No busy waiting: the loop sleeps in the server's long poll between rounds.
void BM_IdleLoopCpu(benchmark::State& state) {
  Inbox* box = idle_inbox();
  if (!box) return state.SkipWithError("the test server, the enrolment or the group failed");
  const char* env = std::getenv("ZOLT_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : zolt_bench::sized(60, 2);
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
    const double before = cpu_seconds(RUSAGE_SELF);
    double thread_cpu = 0;
    int rounds = 0;
    std::jthread loop([&](std::stop_token stop) {
      const double start = cpu_seconds(RUSAGE_THREAD);
      zolt_client::LoopContext c;
      c.host = &host;
      c.session = box->reader.handle;
      c.generation = 1;
      c.current = &generation;
      c.fast_until = &fast;
      c.round = [&rounds](const zolt_client::state::ClientHandle& h, std::uint64_t wait, std::stop_token st) {
        ++rounds;
        return zolt_client::sync_round(h, wait, decrypting(), std::move(st));
      };
      zolt_client::run_sync_loop(std::move(c), stop);
      thread_cpu = cpu_seconds(RUSAGE_THREAD) - start;
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    loop.request_stop();
    loop.join();
    state.counters["process_cpu_ms"] = 1000 * (cpu_seconds(RUSAGE_SELF) - before);
    state.counters["loop_thread_cpu_ms"] = 1000 * thread_cpu;
    // Against an idle round's own CPU (BM_IdleRound): what the waits in the long polls cost.
    state.counters["rounds"] = rounds;
    state.counters["cpu_per_round_ms"] = 1000 * thread_cpu / std::max(rounds, 1);
    state.counters["idle_s"] = seconds;
  }
}

BENCHMARK(BM_Round1000ItemsWithoutMessaging)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(3, 1))
    ->UseManualTime();
BENCHMARK(BM_Round1000ItemsDecrypted)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(3, 1))
    ->UseManualTime();
BENCHMARK(BM_OneRoundOf1000ItemsWithoutMessaging)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(3, 1))
    ->UseManualTime();
BENCHMARK(BM_OneRoundOf1000ItemsDecrypted)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(3, 1))
    ->UseManualTime();
BENCHMARK(BM_IdleRound)->Unit(benchmark::kMillisecond)->Iterations(zolt_bench::sized(20, 2));
BENCHMARK(BM_IdleLoopCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
