// The backup of 50 conversations of 1,000 texts each: exported and sealed as the upload does it,
// and opened, read and imported as a restore does it (the server's GET left out). `file_bytes` is
// the sealed file and `peak_bytes` the most heap the operation held at once, the file it opens
// included, counted in one pass outside the timing (by this binary's own operator new and delete,
// or under the address sanitizer, whose allocator must keep its own, by its allocation hooks: every
// allocation then, malloc's too, at its requested size). The state is
// not counted: neither the one the export reads nor what the import leaves in the new state
// (`state_bytes`, the history as the device holds it, several times its JSON), so `peak_per_file`
// is the memory the operation needs beyond the state, over the file's size.
//
// The backup step of the sync round as an idle round runs it, for a device on the loopback test
// server with backup on, the recovery key announced in its 50 conversations with bob, the last
// upload and the daily check an hour old, and no rejoin request: the announcement pass with its
// save, then the turn with the server; beside it the same step when the daily check is due and
// finds nothing changed (the export rebuilt to compare its digest).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "history.hpp"
#include "support.hpp"
#include "zolt_client/backup/backup.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/linking/import.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_proto/clock.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZOLT_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLT_BENCH_ASAN 1
#endif
#endif
#ifdef ZOLT_BENCH_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

std::atomic<bool> tracking{false};
std::atomic<long long> held{0};
std::atomic<long long> most{0};

void count(long long bytes) {
  const long long now = held.fetch_add(bytes) + bytes;
  long long seen = most.load();
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
}

#ifdef ZOLT_BENCH_ASAN
void on_malloc(const volatile void* p, std::size_t n) {
  if (p && tracking.load(std::memory_order_relaxed)) count(static_cast<long long>(n));
}
void on_free(const volatile void* p) {
  if (p && tracking.load(std::memory_order_relaxed))
    held.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)));
}
#endif

// The most heap `f` holds at once beyond what was held before it.
template <class F>
long long peak_of(F f) {
#ifdef ZOLT_BENCH_ASAN
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  if (!hooked) std::abort();
#endif
  held = 0;
  most = 0;
  tracking = true;
  f();
  tracking = false;
  return most.load();
}

}  // namespace

#ifndef ZOLT_BENCH_ASAN
namespace {

void count(void* p) {
  if (p && tracking.load(std::memory_order_relaxed)) count(static_cast<long long>(malloc_usable_size(p)));
}

void uncount(void* p) {
  if (p && tracking.load(std::memory_order_relaxed))
    held.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

// Out of line: inlined into their callers, the compiler takes the malloc and free inside for a
// mismatch with new and delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count(p);
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  uncount(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  uncount(p);
  std::free(p);
}
#endif

namespace {

namespace backup = zolt_client::backup;

constexpr int kConversations = 50;
constexpr int kTexts = 1000;

struct Keyed {
  zolt_client::State state = bench_history::account_with_history(kConversations, kTexts);
  backup::BackupKeys keys = *backup::derive_keys(backup::new_phrase());
  std::string account = state.my_user_id();
};

crypto::Bytes export_and_seal(const Keyed& k) {
  auto exported = backup::export_plain(k.state);
  return *backup::seal(k.keys.enc, k.account, exported->plain);
}

bool open_and_import(const Keyed& k, const crypto::Bytes& file, zolt_client::State& fresh) {
  auto opened = backup::open(k.keys.enc, k.account, file);
  if (!opened) return false;
  auto plain = zolt_client::Plain::from_json(*opened);
  if (!plain || plain->account != k.account) return false;
  auto imported = zolt_client::linking::import_bundle(fresh, std::move(plain->bundle),
                                                      zolt_client::linking::Origin::own_device);
  return imported && imported->messages == std::uint64_t{kConversations} * kTexts;
}

zolt_client::State new_device() {
  zolt_client::State fresh;
  fresh.device_id = "alice@zolt.test/laptop";
  return fresh;
}

void BM_BackupExportSeal(benchmark::State& st) {
  const Keyed k;
  std::size_t file = 0;
  const long long peak = peak_of([&] { file = export_and_seal(k).size(); });
  // The sealed file is held at the end of the pass: a count below it missed allocations.
  if (peak < static_cast<long long>(file)) {
    st.SkipWithError("the heap's count missed the sealed file");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(export_and_seal(k));
  st.counters["file_bytes"] = static_cast<double>(file);
  st.counters["peak_bytes"] = static_cast<double>(peak);
  st.counters["peak_per_file"] = static_cast<double>(peak) / static_cast<double>(file);
}
BENCHMARK(BM_BackupExportSeal)->Unit(benchmark::kMillisecond);

void BM_BackupOpenImport(benchmark::State& st) {
  const Keyed k;
  const crypto::Bytes file = export_and_seal(k);
  const auto size = static_cast<long long>(file.size());
  bool ok = true;
  long long kept = 0;
  const long long peak = peak_of([&] {
    auto fresh = new_device();
    ok = open_and_import(k, file, fresh);
    kept = held.load();
  });
  if (!ok) {
    st.SkipWithError("the backup did not open and import whole");
    return;
  }
  for (auto _ : st) {
    auto fresh = new_device();
    benchmark::DoNotOptimize(open_and_import(k, file, fresh));
  }
  st.counters["file_bytes"] = static_cast<double>(size);
  st.counters["peak_bytes"] = static_cast<double>(size + peak - kept);
  st.counters["state_bytes"] = static_cast<double>(kept);
  st.counters["peak_per_file"] = static_cast<double>(size + peak - kept) / static_cast<double>(size);
}
BENCHMARK(BM_BackupOpenImport)->Unit(benchmark::kMillisecond);

/* ---------- the backup step of the round ---------- */

// Alice's device with backup on over the shared test server; none when the set-up fails.
const integration::Device* backed_up() {
  static const std::optional<integration::Device> device = []() -> std::optional<integration::Device> {
    const auto* server = integration::shared_server();
    if (!server) return std::nullopt;
    auto a = integration::enroll(*server, server->new_account("alice"), "desk");
    auto bob = integration::enroll(*server, server->new_account("bob"), "pc", kConversations);
    if (!a || !bob) return std::nullopt;
    for (int c = 0; c < kConversations; ++c) {
      auto group = integration::start_group(*a, {&*bob});
      if (!group) return std::nullopt;
      bench_history::add_texts(a->state(), zolt_proto::hex_encode(*group), kTexts);
    }
    if (!backup::enable(a->handle, false)) return std::nullopt;
    if (a->state().backup.announced.size() != kConversations) return std::nullopt;
    // The announcements changed the conversations after the first upload: one more carries them,
    // and from then on nothing changes.
    if (!backup::upload(a->handle, false)) return std::nullopt;
    return std::move(*a);
  }();
  return device ? &*device : nullptr;
}

const zolt_client::PeriodicStep& backup_step() {
  for (const auto& step : zolt_client::standard_round().steps)
    if (step.area == "backup") return step;
  std::abort();
}

const zolt_client::UnlockedStep& backup_turn() {
  for (const auto& step : zolt_client::standard_round().unlocked_steps)
    if (step.area == "backup") return step;
  std::abort();
}

// `checked_ago` seconds since the daily check (set again before every run when the step moves
// it), an hour since the last upload: the step under the lock (the announcement pass and its
// save), then its turn with the server without the lock.
void run_backup_step(benchmark::State& st, std::uint64_t checked_ago) {
  const integration::Device* a = backed_up();
  if (!a) {
    st.SkipWithError("the device with backup on could not be set up");
    return;
  }
  const auto& step = backup_step();
  const auto& turn = backup_turn();
  auto& b = a->state().backup;
  const std::uint64_t last = zolt_proto::unix_now() - 3600;
  {
    std::lock_guard lock(a->handle.state->lock);
    b.last = last;
    b.checked = zolt_proto::unix_now() - checked_ago;
  }
  for (auto _ : st) {
    if (b.checked != zolt_proto::unix_now() - checked_ago) {
      st.PauseTiming();
      std::lock_guard lock(a->handle.state->lock);
      b.checked = zolt_proto::unix_now() - checked_ago;
      st.ResumeTiming();
    }
    {
      std::lock_guard lock(a->handle.state->lock);
      benchmark::DoNotOptimize(step.run(a->state(), a->client()));
    }
    benchmark::DoNotOptimize(turn.run(a->handle));
  }
  if (b.last != last) st.SkipWithError("the step uploaded: the content was taken as changed");
}

void BM_BackupStepIdle(benchmark::State& st) {
  run_backup_step(st, 3600);
}
BENCHMARK(BM_BackupStepIdle)->Unit(benchmark::kMicrosecond);

void BM_BackupStepDailyCheck(benchmark::State& st) {
  run_backup_step(st, zolt_client::BackupState::kCheckEvery);
}
BENCHMARK(BM_BackupStepDailyCheck)->Unit(benchmark::kMillisecond);

}  // namespace
