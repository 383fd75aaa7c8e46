// Call recordings at size: writing 64 MiB in the call screen's 1 MiB chunks and reading it back,
// each against raw XChaCha20-Poly1305 over the same bytes in the same 256 KiB segments, timed in
// the same iteration (`vs_raw`: raw time over ours; the goal is at least 0.8).

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "crypto/crypto.hpp"
#include "zolt_client/recording/recording.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = zolt_client::recording;

constexpr std::size_t kSize = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;

// Memory-backed scratch when there is some, so the disk does not set the pace.
fs::path scratch() {
  struct Dir {
    fs::path path;
    Dir() {
      fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      path = base / ("zolt-recording-bench-" + std::to_string(::getpid()));
      fs::create_directories(path);
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

const crypto::Bytes& chunk() {
  static const crypto::Bytes c = [] {
    crypto::Bytes b(kChunk);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }();
  return c;
}

// Seconds of raw XChaCha20-Poly1305 sealing (or sealing and then opening, timed for the open
// alone) of 64 MiB in 256 KiB segments.
double raw_seconds(bool open) {
  static crypto::Bytes in(rec::kSegmentBytes, 7), out(rec::kSealedSegmentBytes), back(rec::kSegmentBytes);
  std::uint8_t key[32] = {1}, nonce[24] = {0};
  unsigned long long len = 0;
  if (open)
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), nullptr, 0, nullptr, nonce,
                                               key);
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kSize / in.size(); ++i) {
    if (open) {
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &len, nullptr, out.data(), out.size(), nullptr, 0,
                                                     nonce, key) != 0)
        return 0;
    } else {
      nonce[19] = static_cast<std::uint8_t>(i);
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), nullptr, 0, nullptr, nonce,
                                                 key);
    }
  }
  benchmark::DoNotOptimize(out.data());
  benchmark::DoNotOptimize(back.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Op>
void measure(benchmark::State& state, bool open, Op op) {
  double raw = 0, ours = 0;
  for (auto _ : state) {
    raw += raw_seconds(open);
    auto t0 = std::chrono::steady_clock::now();
    if (!op()) return state.SkipWithError("operation failed");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours += took;
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kSize >> 20);
  state.counters["MiB/s"] = mib / (ours / n);
  state.counters["raw_MiB/s"] = mib / (raw / n);
  state.counters["vs_raw"] = raw / ours;
}

std::optional<rec::SealedRecording> write_recording(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  auto w = rec::create_default(path);
  if (!w) return std::nullopt;
  for (std::size_t i = 0; i < kSize / kChunk; ++i)
    if (!rec::append(*w, chunk())) return std::nullopt;
  auto sealed = rec::finish(std::move(*w));
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

void BM_Write64MiB(benchmark::State& state) {
  measure(state, false, [] { return write_recording(scratch() / "w.part").has_value(); });
}

void BM_Read64MiB(benchmark::State& state) {
  auto sealed = write_recording(scratch() / "r.part");
  if (!sealed) return state.SkipWithError("writing failed");
  // The plaintext goes nowhere: reading is reading and authenticating every segment.
  struct Discard final : rec::Sink {
    std::expected<void, std::string> write_all(crypto::ByteView b) override {
      benchmark::DoNotOptimize(b.data());
      return {};
    }
    std::expected<void, std::string> flush() override { return {}; }
  } sink;
  measure(state, true, [&] {
    auto n = rec::decrypt_to(*sealed, sink);
    return n && *n == kSize;
  });
}

BENCHMARK(BM_Write64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
