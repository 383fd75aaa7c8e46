// Attachment files at full size: sealing and opening 100 MiB against raw ChaCha20-Poly1305 of the
// same byte count in the same run, the peak resident memory while doing it, and an upload plus
// download of 100 MiB through the loopback test server, the download against one plain GET of the
// same blob from the same server in the same run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/crypto.hpp"
#include "support.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/attachments/upload.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace att = zolt_client::attachments;
namespace fs = std::filesystem;

// 4 MiB in the tests.
const std::size_t kSize = zolt_bench::sized(std::size_t{100} << 20, std::size_t{4} << 20);
const double kMiB = static_cast<double>(kSize >> 20);

// Scratch space in memory-backed storage when there is some, so the disk does not set the pace;
// removed when the benchmark ends (its files hold some hundreds of MiB of memory).
fs::path scratch() {
  struct Dir {
    fs::path path;
    Dir() {
      fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
      path = base / ("zolt-files-bench-" + std::to_string(::getpid()));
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

// A 100 MiB plaintext file, written once in pieces (never held whole).
const fs::path& plain_file() {
  static const fs::path p = [] {
    fs::path path = scratch() / "plain";
    std::ofstream f(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (std::size_t i = 0; i < kSize / piece.size(); ++i) {
      for (std::size_t j = 0; j < piece.size(); j += 64) piece[j] = static_cast<char>(i + j);
      f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    return path;
  }();
  return p;
}

double peak_rss_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Seconds of raw ChaCha20-Poly1305 (IETF) over 100 MiB in 256 KiB pieces, on one thread.
double raw_seconds() {
  static std::vector<std::uint8_t> in(att::kChunkBytes, 7), out(att::kStrideBytes);
  std::uint8_t key[32] = {1}, nonce[12] = {0};
  unsigned long long len = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kSize / in.size(); ++i) {
    nonce[0] = static_cast<std::uint8_t>(i);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), nullptr, 0, nullptr,
                                              nonce, key);
  }
  benchmark::DoNotOptimize(out.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds of every thread of the process.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Each iteration times the raw AEAD right before the operation, so both meet the same load.
// `vs_raw` compares wall times; `cpu_vs_raw` compares the CPU time of all threads, which is what
// sets the pace when the process gets no more than one processor's share of a busy machine.
template <class Prepare, class Op>
void measure(benchmark::State& state, Prepare prepare, Op op) {
  double raw = 0, ours = 0, raw_cpu = 0, ours_cpu = 0;
  for (auto _ : state) {
    prepare();
    const double c0 = process_cpu_seconds();
    raw += raw_seconds();
    const double c1 = process_cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    if (!op()) return state.SkipWithError("operation failed");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours_cpu += process_cpu_seconds() - c1;
    raw_cpu += c1 - c0;
    ours += took;
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MiB/s"] = kMiB / (ours / n);
  state.counters["raw_MiB/s"] = kMiB / (raw / n);
  state.counters["vs_raw"] = raw / ours;
  state.counters["cpu_vs_raw"] = raw_cpu / ours_cpu;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_Seal100MiB(benchmark::State& state) {
  const fs::path& plain = plain_file();
  // Each seal writes a new file, as sending does (a fresh temporary name each time).
  measure(
      state, [] { fs::remove(scratch() / "sealed"); },
      [&] {
        auto sealed = att::seal_job(std::move(*att::FileSource::open(plain)), kSize, scratch() / "sealed");
        return sealed.has_value();
      });
}

void BM_Open100MiB(benchmark::State& state) {
  auto sealed = att::seal_file(std::move(*att::FileSource::open(plain_file())), kSize, scratch() / "opened");
  zolt_client::Attachment a;
  a.key = zolt_proto::b64_encode(sealed->key);
  a.size = kSize;
  // The plaintext goes nowhere: opening is reading and authenticating every chunk.
  struct Discard final : att::ByteSink {
    std::expected<void, std::string> write(crypto::ByteView b) override {
      benchmark::DoNotOptimize(b.data());
      return {};
    }
  };
  measure(
      state, [] {},
      [&] {
        auto n = att::copy_plaintext(a, scratch() / "opened", std::make_unique<Discard>());
        return n && *n == kSize;
      });
}

// The two steps of sealing that cannot be spread over threads beside the AEAD: the SHA-256 of
// the sealed bytes in file order, and writing them, each over 100 MiB in chunk-sized pieces.
void BM_Sha256_100MiB(benchmark::State& state) {
  std::vector<std::uint8_t> piece(att::kStrideBytes, 3);
  for (auto _ : state) {
    crypto::Sha256 h;
    for (std::size_t i = 0; i < kSize / att::kChunkBytes; ++i) h.update(piece);
    benchmark::DoNotOptimize(h.finish());
  }
  state.counters["MiB/s"] =
      benchmark::Counter(kMiB * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Write100MiB(benchmark::State& state) {
  std::vector<std::uint8_t> piece(att::kStrideBytes, 3);
  const fs::path path = scratch() / "written";
  for (auto _ : state) {
    att::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (std::size_t i = 0; i < kSize / att::kChunkBytes; ++i)
      if (!att::write_full(fd.get(), piece)) return state.SkipWithError("write failed");
  }
  state.counters["MiB/s"] =
      benchmark::Counter(kMiB * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Seconds of one unsigned GET of the whole blob, its bytes counted and dropped: what the loopback
// server and the connection alone cost.
std::optional<double> plain_get_seconds(const std::string& url, std::size_t expect) {
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return std::nullopt;
  std::size_t got = 0;
  auto count = +[](char*, std::size_t size, std::size_t n, void* user) {
    *static_cast<std::size_t*>(user) += size * n;
    return size * n;
  };
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, count);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &got);
  auto t0 = std::chrono::steady_clock::now();
  long status = 0;
  if (curl_easy_perform(c.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200 || got != expect) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Upload and download of one sealed 100 MiB file through the loopback server; `down_vs_plain` is
// the download's wall time over the plain GET's, measured right before it.
void BM_UploadDownload100MiB(benchmark::State& state) {
  // The devices' folders and the server's data in the scratch space too, unless TMPDIR says where
  // (TMPDIR=/tmp measures on the disk, where writing a new file sets the pace).
  if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", scratch().c_str(), 1);
  const integration::TestServer* server = integration::shared_server();
  if (!server) return state.SkipWithError("the test server did not start");
  auto up = integration::enroll(*server, server->new_account("bench"), "laptop");
  auto down = integration::enroll(*server, server->new_account("bench"), "desk");
  if (!up || !down) return state.SkipWithError("enrolment failed");
  const fs::path sealed_path = scratch() / "upload";
  auto sealed = att::seal_file(std::move(*att::FileSource::open(plain_file())), kSize, sealed_path);
  zolt_client::Attachment a;
  a.key = zolt_proto::b64_encode(sealed->key);
  a.digest = sealed->digest;
  a.size = kSize;
  a.ct = sealed->ct;
  double up_s = 0, down_s = 0, plain_s = 0;
  int round = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto blob = att::upload_blob(up->client(), sealed_path, a.ct, std::nullopt, a.digest, {});
    auto t1 = std::chrono::steady_clock::now();
    if (!blob) return state.SkipWithError(blob.error().to_string().c_str());
    a.id = blob->id;
    auto plain = plain_get_seconds(server->info().api + "/v1/blobs/" + a.id, a.ct);
    if (!plain) return state.SkipWithError("the plain GET failed");
    plain_s += *plain;
    t1 = std::chrono::steady_clock::now();
    zolt_client::Message m;
    m.id = "m";
    m.id += std::to_string(round++);
    m.att = a;
    down->state().messages.append("c", m);
    auto got = att::download(down->handle, "c", m.id, {});
    auto t2 = std::chrono::steady_clock::now();
    if (!got) return state.SkipWithError(got.error().to_string().c_str());
    up_s += std::chrono::duration<double>(t1 - t0).count();
    down_s += std::chrono::duration<double>(t2 - t1).count();
    fs::remove(att::attachments_dir(down->state()) / a.id);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upload_MiB/s"] = kSize / (up_s / n) / (1 << 20);
  state.counters["download_MiB/s"] = kSize / (down_s / n) / (1 << 20);
  state.counters["plain_get_MiB/s"] = kSize / (plain_s / n) / (1 << 20);
  state.counters["down_vs_plain"] = down_s / plain_s;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_Seal100MiB)->Unit(benchmark::kMillisecond)->Iterations(zolt_bench::sized(5, 1))->UseManualTime();
BENCHMARK(BM_Open100MiB)->Unit(benchmark::kMillisecond)->Iterations(zolt_bench::sized(5, 1))->UseManualTime();
BENCHMARK(BM_Sha256_100MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(5, 1))
    ->UseRealTime();
BENCHMARK(BM_Write100MiB)->Unit(benchmark::kMillisecond)->Iterations(zolt_bench::sized(5, 1))->UseRealTime();
BENCHMARK(BM_UploadDownload100MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(5, 1))
    ->UseRealTime();

}  // namespace
