// The cost of one State::save (one commit of what changed: here nothing but what the members
// compare) for an empty state and for 50 conversations of 1,000 messages each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/crypto.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/state/state.hpp"

namespace {

// 5 conversations of 100 messages in the tests.
const int kConversations = zolt_bench::sized(50, 5);
const int kMessages = zolt_bench::sized(1000, 100);

class NoMls : public zolt_client::MlsAccess {
 public:
  std::expected<std::unique_ptr<zolt_client::MlsConversation>, zolt_client::MlsError> conversation(
      crypto::ByteView) override {
    return std::unexpected(std::string("no such conversation"));
  }
  crypto::Bytes signature_public_key() const override { return crypto::Bytes(32, 1); }
  std::expected<crypto::SecretBytes, zolt_client::MlsError> export_state() const override {
    return crypto::SecretBytes(64 * 1024, 0x5a);
  }
  // Saving needs nothing else of the engine.
  std::expected<std::unique_ptr<zolt_client::MlsConversation>, zolt_client::MlsError> create_conversation(
      std::optional<crypto::ByteView>) override {
    return none();
  }
  std::expected<std::unique_ptr<zolt_client::MlsConversation>, zolt_client::MlsError> join(
      crypto::ByteView) override {
    return none();
  }
  std::expected<void, zolt_client::MlsError> forget_conversation(
      const zolt_client::MlsConversation&) override {
    return none();
  }
  std::expected<crypto::Bytes, zolt_client::MlsError> key_package() override { return none(); }
  std::optional<crypto::SecretBytes> client_record(std::string_view) const override { return std::nullopt; }
  std::expected<void, zolt_client::MlsError> put_client_record(std::string_view, crypto::ByteView) override {
    return none();
  }
  void erase_client_record(std::string_view) override {}
  zolt_client::MlsMessageKind message_kind(crypto::ByteView) const override { return {}; }
  std::expected<zolt_client::MlsCheckedKeyPackage, zolt_client::MlsError> check_key_package(
      crypto::ByteView) const override {
    return none();
  }

 private:
  static std::unexpected<std::string> none() { return std::unexpected(std::string("no engine")); }
};

zolt_client::State make_state(const std::filesystem::path& dir, int conversations, int messages) {
  zolt_client::State st;
  st.device_id = "alice@home.test/laptop";
  st.auth_secret = crypto::to_secret(crypto::random_bytes(32));
  st.mls = std::make_shared<NoMls>();
  st.config = zolt_client::net::config_for("", {});
  st.file = zolt_client::StateFile::create(dir, crypto::random_bytes(32));
  for (int c = 0; c < conversations; ++c) {
    std::string id = std::string("c").append(std::to_string(1000 + c));
    auto& conv = st.conversations[id];
    conv.id = id;
    conv.title = "Team";
    conv.members = {"a@h.t", "b@h.t"};
    conv.active = true;
    zolt_client::Message::List list;
    for (int m = 0; m < messages; ++m) {
      // About the size of a stored text message.
      zolt_client::Message msg;
      msg.id = "0123456789abcdef";
      msg.from = "bob@home.test/phone";
      msg.body = "See you at the station at nine, and bring the tickets please.";
      msg.ts = 1765800000000;
      msg.read = true;
      msg.delivered["alice@home.test"] = 1765800000100;
      list.push_back(std::move(msg));
    }
    st.messages.set(id, std::move(list));
  }
  return st;
}

void run(benchmark::State& state, int conversations, int messages) {
  char tmpl[] = "/tmp/zolt-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::filesystem::path dir = tmpl;
  auto st = make_state(dir, conversations, messages);
  // The first save writes everything; the ones measured write what changed (here nothing).
  if (auto first = st.save(); !first) return state.SkipWithError(first.error().to_string().c_str());
  for (auto _ : state) {
    auto r = st.save();
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  std::error_code ec;
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir / "state.db", ec));
  std::filesystem::remove_all(dir);
}

void BM_StateSaveEmpty(benchmark::State& state) {
  run(state, 0, 0);
}
void BM_StateSave50x1000(benchmark::State& state) {
  run(state, kConversations, kMessages);
}

BENCHMARK(BM_StateSaveEmpty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateSave50x1000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The serialising half of a save alone, to tell it from the encryption and the disk.
void BM_StatePlaintext50x1000(benchmark::State& state) {
  auto st = make_state("/tmp", kConversations, kMessages);
  for (auto _ : state) benchmark::DoNotOptimize(st.plaintext());
}
BENCHMARK(BM_StatePlaintext50x1000)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {
// How long a command waits for the client-state lock while another thread saves 50 conversations
// of 1,000 messages back to back: with the whole save under the lock (0) and with only the
// plaintext taken under it, sealed and written after (1).
void BM_LockWaitWhileSaving50x1000(benchmark::State& state) {
  const bool after = state.range(0) == 1;
  char tmpl[] = "/tmp/zolt-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::filesystem::path dir = tmpl;
  auto st = make_state(dir, kConversations, kMessages);
  zolt_client::FairMutex lock;
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    while (!stop.load()) {
      std::optional<zolt_client::PendingSave> pending;
      {
        std::lock_guard held(lock);
        if (!after) {
          (void)st.save();
          continue;
        }
        if (auto taken = st.snapshot()) pending.emplace(std::move(*taken));
      }
      if (pending) (void)std::move(*pending).write();
    }
  });
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard held(lock);
      benchmark::DoNotOptimize(st.conversations.size());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // A command now and then, not one right behind the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  stop = true;
  saver.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LockWaitWhileSaving50x1000)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(zolt_bench::sized(60, 3))
    ->Unit(benchmark::kMillisecond);
}  // namespace
