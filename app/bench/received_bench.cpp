// What a lone received text costs the disk, with the log's idle emptying on and off, in one run:
// bob (his folder in memory, /dev/shm) sends alice one text; her own sync loop takes it, saves
// it, acknowledges it and sends its receipt; then nothing comes for 1 s, past the idle
// checkpoint's moment. Alice's folder is on disk, so what she writes is the process's
// write_bytes (the page cache's bytes sent towards the block device; the test server is another
// process). `on_KB` and `off_KB` are the bytes per text over 30 texts each, `ratio` the one over
// the other; `log_KB` the largest the log grew to with emptying on. Where /sys/block gives the
// device of alice's folder, `device_on_KB` and `device_off_KB` are its sectors written meanwhile
// (the whole device's: what else writes to it shows there too).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "loop_device.hpp"
#include "nlohmann/json.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/store/store.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kTexts = zolt_bench::sized(30, 2);
constexpr auto kQuiet = std::chrono::milliseconds(1000);

using Device = app_bench::LoopDevice;

std::uint64_t proc_io(const std::string& key) {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

// The sectors written to the block device holding `p` (its whole disk's), when /sys names it.
std::optional<std::uint64_t> device_sectors(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream in(dev + "/stat");
  std::uint64_t f[7] = {};
  for (auto& v : f)
    if (!(in >> v)) return std::nullopt;
  return f[6];
}

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void BM_LoneReceivedTextWritten(benchmark::State& state) {
  auto server = zolt_testserver::Server::start(
      {"--account", "alice@zolt.test:alice-pw", "--account", "bob@zolt.test:bob-pw"});
  if (!server) return state.SkipWithError(server.error().c_str());
  char disk[] = "/tmp/zolt-received-bench-XXXXXX";
  char memory[] = "/dev/shm/zolt-received-bench-XXXXXX";
  if (!::mkdtemp(disk) || !::mkdtemp(memory)) return state.SkipWithError("mkdtemp");
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{disk, memory};
  Device alice(server->info(), fs::path(disk) / "alice", "alice");
  Device bob(server->info(), fs::path(memory) / "bob", "bob");
  auto conv = bob.ask("start_conversation", {{"accounts", {"alice@zolt.test"}}, {"title", ""}});
  if (conv.is_discarded()) return state.SkipWithError("no conversation");
  const fs::path wal = fs::path(disk) / "alice" / "state.db-wal";
  int n = 0;
  // One text sent and taken, then the quiet moment: alice's bytes meanwhile.
  auto lone = [&](std::uint64_t& bytes, std::uint64_t& sectors, std::uint64_t& log) -> bool {
    const std::string text = "lone text " + std::to_string(n++);
    const std::uint64_t before = proc_io("write_bytes: ");
    const auto dev_before = device_sectors(disk);
    if (bob.ask("send_message", {{"conversation", conv}, {"text", text}}).is_discarded()) return false;
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto newest = alice.ask("messages", {{"conversation", conv}, {"limit", 1}});
      if (newest.is_array() && !newest.empty() && newest.back().value("body", "") == text) break;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(kQuiet);
    log = std::max(log, file_size_or_zero(wal));
    bytes += proc_io("write_bytes: ") - before;
    if (const auto dev_after = device_sectors(disk); dev_after && dev_before)
      sectors += *dev_after - *dev_before;
    return true;
  };
  // Settled: the conversation joined, the first receipts gone.
  std::uint64_t ignored = 0, ignored_sectors = 0, ignored_log = 0;
  for (int i = 0; i < 3; ++i)
    if (!lone(ignored, ignored_sectors, ignored_log)) return state.SkipWithError("a text did not arrive");
  for (auto _ : state) {
    std::uint64_t on = 0, off = 0, on_sectors = 0, off_sectors = 0, log = 0, off_log = 0;
    zolt_client::store::Database::set_idle_emptying(true);
    for (int i = 0; i < kTexts; ++i)
      if (!lone(on, on_sectors, log)) return state.SkipWithError("a text did not arrive");
    zolt_client::store::Database::set_idle_emptying(false);
    for (int i = 0; i < kTexts; ++i)
      if (!lone(off, off_sectors, off_log)) return state.SkipWithError("a text did not arrive");
    zolt_client::store::Database::set_idle_emptying(true);
    state.counters["on_KB"] = static_cast<double>(on) / kTexts / 1024;
    state.counters["off_KB"] = static_cast<double>(off) / kTexts / 1024;
    state.counters["ratio"] = off ? static_cast<double>(on) / static_cast<double>(off) : 0;
    state.counters["log_KB"] = static_cast<double>(log) / 1024;
    state.counters["off_log_KB"] = static_cast<double>(off_log) / 1024;
    if (on_sectors || off_sectors) {
      state.counters["device_on_KB"] = static_cast<double>(on_sectors) * 512 / kTexts / 1024;
      state.counters["device_off_KB"] = static_cast<double>(off_sectors) * 512 / kTexts / 1024;
    }
  }
}

BENCHMARK(BM_LoneReceivedTextWritten)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
