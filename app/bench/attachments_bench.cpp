// Decrypted reads of a 100 MiB attachment in the page's 4 MiB windows through the dispatcher
// (lookup, blocking pool, raw binary answer), against raw XChaCha20-Poly1305 opening of the same
// byte count in 256 KiB chunks in the same run: the counter `vs_raw` is the reads' throughput as a
// share of the raw cipher's; `cpu_vs_raw` compares the CPU time of all threads instead, which sets
// the pace when a busy machine gives the reads' threads no more than the raw loop's share.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "bench_support.hpp"
#include "crypto/crypto.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using app_bench::call;

namespace att = zolt_client::attachments;
namespace fs = std::filesystem;

// The read loop steps by this and accepts only answers of exactly this length, so kSize must stay
// a multiple of it: 100 MiB gives 25 reads, the test size 2.
constexpr std::uint64_t kWindow = 4u << 20;
// Two windows in the tests.
const std::uint64_t kSize = zolt_bench::sized<std::uint64_t>(100u << 20, 2 * kWindow);

// A signed-in device (no server) holding one message with a sealed 100 MiB attachment.
struct Device {
  Device() {
    // A folder in memory is preferred, so that the reads are compared with the cipher and not with
    // a disk.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("zolt-app-att-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "attachments");
    const fs::path plain = dir / "plain.bin";
    {
      std::ofstream out(plain, std::ios::binary);
      const crypto::Bytes piece = crypto::random_bytes(1 << 20);
      // The same random 1 MiB piece is written once per MiB of kSize, 100 times at full size and 8
      // in the tests, so kSize must also be whole MiB.
      for (std::uint64_t i = 0; i < kSize >> 20; ++i)
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    zolt_client::State st;
    st.device_id = "ann@h.x/desk-000001";
    st.auth_secret = crypto::to_secret(crypto::random_bytes(32));
    auto mls = zolt_client::CoreMls::create(st.device_id);
    if (!mls) throw std::runtime_error(mls.error().to_string());
    st.mls = *mls;
    st.file = zolt_client::StateFile::create(dir, crypto::random_bytes(32));
    auto source = att::FileSource::open(plain);
    if (!source) throw std::runtime_error(source.error());
    const std::string id = zolt_proto::hex_encode(crypto::random_bytes(32));
    auto sealed = att::seal_file(std::move(*source), kSize, dir / "attachments" / id);
    if (!sealed) throw std::runtime_error(sealed.error().to_string());
    fs::remove(plain);
    // The key, digest and `ct` come from the sealing just done, and the id is the sealed file's
    // name, so this record matches that one file.
    zolt_client::Attachment a;
    a.id = id;
    a.key = zolt_proto::b64_encode(sealed->key);
    a.digest = sealed->digest;
    a.name = "big.bin";
    a.mime = "application/octet-stream";
    a.size = kSize;
    a.ct = sealed->ct;
    a.downloaded = true;
    zolt_client::Message m;
    // The benchmark spells this id out again in its `attachment_read` arguments, so the two must
    // change together.
    m.id = "0123456789abcdef";
    m.att = a;
    conversation = std::string(32, 'a');
    st.conversations[conversation].id = conversation;
    st.messages.append(conversation, m);
    auto s = zolt_client::ClientHandle::create(std::move(st), "http://127.0.0.1:9");
    if (!s) throw std::runtime_error(s.error().to_string());
    backend.state().session = *s;
  }
  ~Device() {
    // The backend is stopped while its folder still exists; the members are destroyed only after
    // this body. The error code keeps a failed removal from throwing out of the destructor.
    backend.shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Declaration order matters: the dispatcher refers to the backend and the backend to the host,
  // so each is built after what it uses and destroyed before it. All are built before the
  // constructor's body sets `dir`, which is why the host gets the temporary folder instead.
  fs::path dir;
  std::string conversation;
  app_bench::QuietHost host{fs::temp_directory_path()};
  app::App backend{
      host, {.environment = {}, .notifier = nullptr, .keys = std::make_shared<app_bench::MemoryKeys>()}};
  app::Dispatcher dispatcher{backend};
};

// The clock sums every thread of the process, so work done on the blocking pool counts too. Only
// differences between two calls are used.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One chunk is sealed before the clock starts and then opened again and again until kSize bytes
// are done: 100 MiB in 256 KiB chunks is 400 openings. Neither key making nor sealing is in the
// returned time.
double raw_seconds() {
  const crypto::Bytes key = crypto::random_bytes(32), nonce = crypto::random_bytes(24);
  const crypto::Bytes chunk = crypto::random_bytes(att::kChunkBytes);
  const crypto::Bytes sealed = crypto::xchacha20poly1305_seal(key, nonce, {}, chunk);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t done = 0; done < kSize; done += att::kChunkBytes) {
    auto open = crypto::xchacha20poly1305_open(key, nonce, {}, sealed);
    benchmark::DoNotOptimize(open);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DecryptedRead100MiBIn4MiBWindows(benchmark::State& state) {
  Device d;
  double reads = 0, raw = 0, reads_cpu = 0, raw_cpu = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_seconds();
    // The raw loop runs in each iteration right before the reads, so both meet much the same load
    // on the machine.
    raw += raw_seconds();
    const double c1 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // `call` waits for each answer, so the windows are read one after another, at offsets 0, 4 MiB
    // and so on up to 96 MiB.
    for (std::uint64_t at = 0; at < kSize; at += kWindow) {
      const std::string args = "{\"conversation\":\"" + d.conversation +
                               "\",\"id\":\"0123456789abcdef\",\"offset\":" + std::to_string(at) +
                               ",\"len\":" + std::to_string(kWindow) + "}";
      auto a = call(d.dispatcher, "attachment_read", args);
      if (!a || !app::is_binary(*a) || app::binary_bytes(*a).size() != kWindow) {
        state.SkipWithError(a ? "short window" : a.error().text().c_str());
        return;
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reads_cpu += process_cpu_seconds() - c1;
    raw_cpu += c1 - c0;
    reads += took;
    // Only the reads are reported as the iteration's time; the raw loop shows in the counters
    // alone.
    state.SetIterationTime(took);
  }
  // Both sides handle the same number of bytes, so the throughput share is the inverse ratio of
  // the times: 0.05 s raw against 0.1 s of reads gives 0.5.
  state.counters["vs_raw"] = raw / reads;
  state.counters["cpu_vs_raw"] = raw_cpu / reads_cpu;
  state.counters["MiB_per_s"] = static_cast<double>(state.iterations() * (kSize >> 20)) / reads;
}

BENCHMARK(BM_DecryptedRead100MiBIn4MiBWindows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(3, 1))
    ->UseManualTime();

}  // namespace
