// Verifying the minisign signature of a 100 MiB update package, against BLAKE2b-512 over the same
// bytes in one call in the same iteration: the counter `vs_blake2b` is the verification's throughput
// as a share of the plain hash's. Two roads: the pieces a download hands over (16 KiB, as libcurl
// delivers them) and the stored file read again before installing. The signing key is made by
// minisign in the benchmark's set-up, for this run only.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/updates/minisign.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace fs = std::filesystem;
namespace minisign = app::updates::minisign;

// 2 MiB in the tests.
const std::size_t kPackage = zolt_bench::sized(std::size_t{100} << 20, std::size_t{2} << 20);
constexpr std::size_t kDownloadPiece = std::size_t{16} << 10;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64_of(std::string_view text) {
  return zolt_proto::b64_encode(crypto::view(text));
}

// A 100 MiB package on a memory-backed folder, a key pair of this run and the package's
// pre-hashed signature (what minisign makes) naming the release's version.
struct Signed {
  Signed() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("zolt-update-verify-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    package.resize(kPackage);
    randombytes_buf(package.data(), package.size());
    file = dir / "0.15.0.update";
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    }
    const fs::path pub = dir / "bench.pub", sec = dir / "bench.key";
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    if (std::system(("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'" + quiet).c_str()) !=
            0 ||
        std::system(("minisign -S -s '" + sec.string() + "' -m '" + file.string() +
                     "' -t 'timestamp:1765900000\tfile:0.15.0.update\tversion:0.15.0'" + quiet)
                        .c_str()) != 0) {
      std::error_code ec;
      fs::remove_all(dir, ec);  // no 100 MiB left behind in memory
      throw std::runtime_error("minisign is missing (scripts/setup installs it)");
    }
    fs::path sig = file;
    sig += ".minisig";
    key = base64_of(read_all(pub));
    release = {"0.15.0", std::nullopt, "https://updates.invalid/0.15.0", base64_of(read_all(sig))};
    fs::remove(sec);
  }
  ~Signed() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir, file;
  std::vector<std::uint8_t> package;
  std::string key;
  app::updates::Release release;
};

Signed& fixture() {
  static Signed s;
  return s;
}

double blake2b_seconds(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const auto start = std::chrono::steady_clock::now();
  crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0);
  benchmark::DoNotOptimize(digest);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Verify>
void run(benchmark::State& state, Verify verify) {
  Signed* s = nullptr;
  try {
    s = &fixture();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  double hash = 0, verified = 0;
  for (auto _ : state) {
    hash += blake2b_seconds(s->package);
    const auto start = std::chrono::steady_clock::now();
    auto ok = verify(*s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(ok.error().text.c_str());
      return;
    }
    verified += took;
    state.SetIterationTime(took);
  }
  state.counters["vs_blake2b"] = hash / verified;
  state.counters["MiB_per_s"] = static_cast<double>(state.iterations() * (kPackage >> 20)) / verified;
}

// As the download checks the package: the verifier is fed every piece the transfer hands over.
void BM_VerifyUpdate100MiBAsDownloaded(benchmark::State& state) {
  run(state, [](Signed& s) -> std::expected<void, app::updates::UpdateError> {
    auto key = minisign::read_public_key(s.key);
    if (!key) return std::unexpected(key.error());
    auto sig = minisign::read_signature(s.release.signature);
    if (!sig) return std::unexpected(sig.error());
    auto v = minisign::Verifier::start(*key, std::move(*sig));
    if (!v) return std::unexpected(v.error());
    const std::span<const std::uint8_t> all(s.package);
    for (std::size_t at = 0; at < all.size(); at += kDownloadPiece)
      v->update(all.subspan(at, std::min(kDownloadPiece, all.size() - at)));
    if (auto done = v->finish(); !done) return done;
    return minisign::check_signed_version(v->signature().trusted_comment, s.release.version);
  });
}

// As the install checks the stored file again before handing it over.
void BM_VerifyUpdate100MiBStoredFile(benchmark::State& state) {
  run(state, [](Signed& s) { return minisign::verify_file(s.key, s.release, s.file); });
}

BENCHMARK(BM_VerifyUpdate100MiBAsDownloaded)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(5, 1))
    ->UseManualTime();
BENCHMARK(BM_VerifyUpdate100MiBStoredFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(5, 1))
    ->UseManualTime();

}  // namespace
