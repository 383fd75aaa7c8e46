// `status` restoring a saved device of 50 conversations of 1,000 messages each (vault key, decrypt,
// parse, MLS restore), and `messages` answering one conversation of 1,000 messages.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app/lib/vault.hpp"
#include "bench_support.hpp"
#include "saved_device.hpp"
#include "zolt_bench/once.hpp"

namespace {

using app_bench::call;

// 2 conversations of 100 messages in the tests.
const int kConversations = zolt_bench::sized(50, 2);
// The benchmark names state the full sizes and stay the same in the tests, where 2 conversations
// of 100 messages are used.
const int kMessages = zolt_bench::sized(1000, 100);

// A data folder holding a saved device with `conversations` groups of `messages` messages.
struct Saved {
  // The key is created in `store` first and the database is written with it. `options` later hands
  // the same store to the backend, which therefore finds the key that opens this folder.
  Saved(int conversations, int messages) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/zolt-app-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    store = std::make_shared<app_bench::MemoryKeys>();
    auto key = app::vault::load_or_create_key(dir, *store);
    if (!key) throw std::runtime_error(key.error());
    first = app_bench::write_saved_device(dir, key->bytes, conversations, messages);
  }
  ~Saved() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<app_bench::MemoryKeys> store;
  std::string first;
};

// The key store is shared and not copied, so each backend made from one `Saved` reads the same
// entry.
app::App::Options options(const Saved& saved) {
  return {.environment =
              [] {
                return zolt_client::net::Environment{{"ZOLT_API", "http://127.0.0.1:9"}};
              },
          .notifier = nullptr,
          .keys = saved.store};
}

void BM_StatusRestore50x1000(benchmark::State& state) {
  Saved saved(kConversations, kMessages);
  for (auto _ : state) {
    // A new host, backend and dispatcher in each iteration make `status` restore from the folder
    // every time, instead of answering from a session already open.
    app_bench::QuietHost host(saved.dir);
    app::App backend(host, options(saved));
    app::Dispatcher d(backend);
    auto a = call(d, "status", "{}");
    // The answer must also say that the device is signed in; otherwise a start that restored
    // nothing could pass as a fast one.
    if (!a || a->find("\"signed_in\":true") == std::string::npos)
      state.SkipWithError(a ? a->c_str() : a.error().text().c_str());
    // Stopping the backend is no part of a restore, so it is kept off the clock.
    state.PauseTiming();
    backend.shutdown();
    state.ResumeTiming();
  }
}

void BM_Messages1000(benchmark::State& state) {
  Saved saved(1, kMessages);
  app_bench::QuietHost host(saved.dir);
  app::App backend(host, options(saved));
  app::Dispatcher d(backend);
  // This restores the session once, before the timed loop, so that the loop measures `messages`
  // alone.
  if (auto a = call(d, "status", "{}"); !a) state.SkipWithError(a.error().text().c_str());
  // No `limit` is given, as the whole conversation is wanted.
  const std::string args = "{\"conversation\":\"" + saved.first + "\"}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = call(d, "messages", args);
    if (!a) state.SkipWithError(a.error().text().c_str());
    bytes = a ? a->size() : 0;
  }
  // The size of the last answer, or 0 if that call failed.
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_StatusRestore50x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages1000)->Unit(benchmark::kMillisecond);

}  // namespace
