// Call recordings at size: writing 64 MiB in the call screen's 1 MiB chunks and reading it back,
// each against raw XChaCha20-Poly1305 over the same bytes in the same 256 KiB segments on one
// thread, timed in the same iteration (`vs_raw`: raw time over ours; the goal is at least 0.8).
// `BM_SealAndWriteFloor` is what one thread can do: the same sealing into one reused buffer and one
// plain write of each sealed segment into a new file on the same scratch, nothing else. The file
// writes leave it about 0.6 of raw, so the writer seals on the blocking pool's threads while the
// calling one writes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "crypto/crypto.hpp"
#include "zolt_client/recording/recording.hpp"

namespace {

namespace fs = std::filesystem;
namespace recording = zolt_client::recording;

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

// Seconds of raw XChaCha20-Poly1305 over the same 64 MiB in memory, in the same 256 KiB segments:
// sealing, or opening what was sealed (the sealing before an open is not timed).
double raw_seconds(bool open) {
  constexpr std::size_t kSegments = kSize / recording::kSegmentBytes;
  static const crypto::Bytes plain = [] {
    crypto::Bytes p;
    p.reserve(kSize);
    for (std::size_t i = 0; i < kSize / kChunk; ++i) p.insert(p.end(), chunk().begin(), chunk().end());
    return p;
  }();
  static crypto::Bytes sealed(kSegments * recording::kSealedSegmentBytes), back(kSize);
  std::uint8_t key[32] = {1}, nonce[24] = {0};
  unsigned long long len = 0;
  auto seal_all = [&] {
    for (std::size_t i = 0; i < kSegments; ++i) {
      nonce[22] = static_cast<std::uint8_t>(i);
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + i * recording::kSealedSegmentBytes, &len,
                                                 plain.data() + i * recording::kSegmentBytes,
                                                 recording::kSegmentBytes, nullptr, 0, nullptr, nonce, key);
    }
  };
  if (open) seal_all();
  auto t0 = std::chrono::steady_clock::now();
  if (open) {
    for (std::size_t i = 0; i < kSegments; ++i) {
      nonce[22] = static_cast<std::uint8_t>(i);
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(
              back.data() + i * recording::kSegmentBytes, &len, nullptr,
              sealed.data() + i * recording::kSealedSegmentBytes, recording::kSealedSegmentBytes, nullptr, 0,
              nonce, key) != 0)
        return 0;
    }
  } else {
    seal_all();
  }
  benchmark::DoNotOptimize(sealed.data());
  benchmark::DoNotOptimize(back.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class Prepare, class Op>
void measure(benchmark::State& state, bool open, Prepare prepare, Op op) {
  double raw = 0, ours = 0;
  for (auto _ : state) {
    prepare();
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

std::optional<recording::SealedRecording> write_recording(const fs::path& path) {
  auto w = recording::create_default(path);
  if (!w) return std::nullopt;
  for (std::size_t i = 0; i < kSize / kChunk; ++i)
    if (!recording::append(*w, chunk())) return std::nullopt;
  auto sealed = recording::finish(std::move(*w));
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

void BM_Write64MiB(benchmark::State& state) {
  // The previous file goes before the clock starts: freeing its pages is not the writer's work.
  measure(
      state, false,
      [] {
        std::error_code ec;
        fs::remove(scratch() / "w.part", ec);
      },
      [] { return write_recording(scratch() / "w.part").has_value(); });
}

// The same segments sealed with the same nonces as the raw run, each written with one write-all
// (short writes resumed) to a new file, then flushed once.
bool seal_and_write_floor(const fs::path& path) {
  static crypto::Bytes sealed(recording::kSealedSegmentBytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::uint8_t key[32] = {1}, nonce[24] = {0};
  unsigned long long len = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < kSize / recording::kSegmentBytes; ++i) {
    nonce[22] = static_cast<std::uint8_t>(i);
    const std::uint8_t* plain =
        chunk().data() + (i % (kChunk / recording::kSegmentBytes)) * recording::kSegmentBytes;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain, recording::kSegmentBytes, nullptr,
                                               0, nullptr, nonce, key);
    for (std::size_t done = 0; ok && done < len;) {
      const ssize_t n = ::write(fd, sealed.data() + done, len - done);
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void BM_SealAndWriteFloor(benchmark::State& state) {
  measure(
      state, false,
      [] {
        std::error_code ec;
        fs::remove(scratch() / "f.part", ec);
      },
      [] { return seal_and_write_floor(scratch() / "f.part"); });
}

void BM_Read64MiB(benchmark::State& state) {
  std::error_code ec;
  fs::remove(scratch() / "r.part", ec);
  auto sealed = write_recording(scratch() / "r.part");
  if (!sealed) return state.SkipWithError("writing failed");
  // The plaintext goes nowhere: reading is reading and authenticating every segment.
  struct Discard final : recording::Sink {
    std::expected<void, std::string> write_all(crypto::ByteView b) override {
      benchmark::DoNotOptimize(b.data());
      return {};
    }
    std::expected<void, std::string> flush() override { return {}; }
  } sink;
  measure(
      state, true, [] {},
      [&] {
        auto n = recording::decrypt_to(*sealed, sink);
        return n && *n == kSize;
      });
}

BENCHMARK(BM_Write64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealAndWriteFloor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
