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
#include "saved_device.hpp"

namespace {

class Host : public app::Host {
 public:
  explicit Host(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view, std::string) override {}
  std::optional<std::filesystem::path> app_data_folder() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

class MemoryStore : public app::vault::KeyStore {
 public:
  Read read(const std::filesystem::path&) override {
    if (!entry) return {Found::missing, {}};
    return {Found::secret, crypto::SecretBytes(entry->begin(), entry->end())};
  }
  bool write(const std::filesystem::path&, crypto::ByteView text) override {
    entry = std::string(text.begin(), text.end());
    return true;
  }
  void remove(const std::filesystem::path&) override { entry.reset(); }
  std::optional<std::string> entry;
};

app::Answer call(app::Dispatcher& d, std::string_view name, std::string_view args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  d.call(name, args, [&p](app::Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

// A data folder holding a saved device with `conversations` groups of `messages` messages.
struct Saved {
  Saved(int conversations, int messages) {
    char tmpl[] = "/tmp/zolt-app-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    store = std::make_shared<MemoryStore>();
    auto key = app::vault::load_or_create_key(dir, *store);
    if (!key) throw std::runtime_error(key.error());
    first = app_bench::write_saved_device(dir, key->bytes, conversations, messages);
  }
  ~Saved() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::shared_ptr<MemoryStore> store;
  std::string first;
};

app::App::Options options(const Saved& saved) {
  return {.environment =
              [] {
                return zolt_client::net::Environment{{"ZOLT_API", "http://127.0.0.1:9"}};
              },
          .notifier = nullptr,
          .keys = saved.store};
}

void BM_StatusRestore50x1000(benchmark::State& state) {
  Saved saved(50, 1000);
  for (auto _ : state) {
    Host host(saved.dir);
    app::App backend(host, options(saved));
    app::Dispatcher d(backend);
    auto a = call(d, "status", "{}");
    if (!a || a->find("\"signed_in\":true") == std::string::npos)
      state.SkipWithError(a ? a->c_str() : a.error().c_str());
    state.PauseTiming();
    backend.shutdown();
    state.ResumeTiming();
  }
}

void BM_Messages1000(benchmark::State& state) {
  Saved saved(1, 1000);
  Host host(saved.dir);
  app::App backend(host, options(saved));
  app::Dispatcher d(backend);
  if (auto a = call(d, "status", "{}"); !a) state.SkipWithError(a.error().c_str());
  const std::string args = "{\"conversation\":\"" + saved.first + "\"}";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = call(d, "messages", args);
    if (!a) state.SkipWithError(a.error().c_str());
    bytes = a ? a->size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_StatusRestore50x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages1000)->Unit(benchmark::kMillisecond);

}  // namespace
