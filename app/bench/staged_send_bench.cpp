// A staged 100 MiB file sent through the loopback test server (`attachment_send`: sealing,
// outbox, upload, post) and fetched on the other device (`attachment_fetch`), against a plain
// upload of the same byte count in parts and one unsigned download of it from the same server in
// the same run: the counter `vs_plain` is the ratio of the two wall times. `send_above_idle_MiB`
// and `fetch_above_idle_MiB` are the highest resident memory while sending, and while fetching,
// above the process's resident memory right before (no whole-file buffer is held: at most 64 MiB);
// `idle_MiB` is that memory. The peak is reset before each, so what other benchmarks of the same
// process held earlier does not count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <jsonrec/generic.hpp>
#include <string>
#include <string_view>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app/rich/stage.hpp"
#include "bench_support.hpp"
#include "crypto/crypto.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/io.hpp"
#include "zolt_client/attachments/upload.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kWindow = 2u << 20;  // as the download fetches
// Four windows in the tests.
const std::uint64_t kSize = zolt_bench::sized<std::uint64_t>(100u << 20, 4 * kWindow);

app::Answer call(app::Dispatcher& d, std::string_view name, const nlohmann::json& args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  d.call(name, args.dump(), [&p](app::Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

struct Device {
  Device(const zolt_testserver::Info& info, fs::path data, const std::string& user) : host(std::move(data)) {
    zolt_client::net::Environment env(info.env.begin(), info.env.end());
    app::App::Options options;
    options.environment = [env] { return env; };
    options.keys = std::make_shared<app_bench::MemoryKeys>();
    options.sync_loop = false;
    backend = std::make_unique<app::App>(host, std::move(options));
    dispatcher = std::make_unique<app::Dispatcher>(*backend);
    auto a = call(*dispatcher, "sign_in",
                  {{"home", "zolt.test"}, {"username", user}, {"password", user + "-pw"}, {"label", "Desk"}});
    if (!a) throw std::runtime_error(a.error().text());
  }
  app_bench::QuietHost host;
  std::unique_ptr<app::App> backend;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  return 0;
}

// Sets the process's peak resident memory to what it holds now (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The highest resident memory while `op` ran, above what the process held right before it; the
// lifetime peak instead when the peak cannot be reset (a figure too high, never too low).
template <class Op>
double peak_above_now_mib(Op op, bool& reset) {
  const double before = status_mib("VmRSS");
  reset = reset_peak() && reset;
  op();
  const double peak = reset ? status_mib("VmHWM") : [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
  }();
  return peak - before;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_StagedSend100MiBAgainstPlainHttp(benchmark::State& state) {
  auto server = zolt_testserver::Server::start(
      {"--account", "ann@zolt.test:ann-pw", "--account", "bob@zolt.test:bob-pw"});
  if (!server) return state.SkipWithError(server.error().c_str());
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("zolt-staged-send-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};
  const fs::path plain = dir / "plain.bin";
  {
    std::ofstream out(plain, std::ios::binary);
    const crypto::Bytes piece = crypto::random_bytes(1 << 20);
    for (std::uint64_t i = 0; i < kSize >> 20; ++i)
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
  }
  Device ann(server->info(), dir / "ann", "ann"), bob(server->info(), dir / "bob", "bob");
  auto started =
      call(*ann.dispatcher, "start_conversation", {{"accounts", {"bob@zolt.test"}}, {"title", ""}});
  if (!started) return state.SkipWithError(started.error().text().c_str());
  const std::string chat = nlohmann::json::parse(*started);
  auto bob_session = bob.backend->state().current_session();
  if (!bob_session || !zolt_client::sync_round(*bob_session, 0, zolt_client::standard_round()))
    return state.SkipWithError("bob's round failed");
  auto ann_session = ann.backend->state().current_session();
  zolt_client::net::HttpClient http = zolt_client::net::api_http_client();
  auto digest = zolt_client::attachments::sha256_of_file(plain);
  if (!digest) return state.SkipWithError("digest failed");

  double ours = 0, baseline = 0, send_peak = 0, fetch_peak = 0, idle = 0;
  bool reset = true;
  for (auto _ : state) {
    // the plain road: the bytes uploaded in parts, then fetched whole, unsigned
    auto t0 = std::chrono::steady_clock::now();
    auto blob =
        zolt_client::attachments::upload_blob(*ann_session->client, plain, kSize, std::nullopt, *digest, {});
    if (!blob) return state.SkipWithError(blob.error().to_string().c_str());
    for (std::uint64_t at = 0; at < kSize; at += kWindow) {
      zolt_client::net::HttpRequest get;
      get.url = server->info().api + "/v1/blobs/" + blob->id;
      get.headers = {{"range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + kWindow - 1)}};
      auto got = http.send(get);
      if (!got || got->body.size() != kWindow) return state.SkipWithError("plain download failed");
    }
    baseline += seconds_since(t0);

    // the staged send and the other device's fetch
    auto fd = zolt_client::attachments::open_read(plain);
    auto staged = app::rich::stage_file(ann.backend->stage(), std::move(*fd), "big.bin", "", kSize);
    if (!staged) return state.SkipWithError(staged.error().c_str());
    idle = std::max(idle, status_mib("VmRSS"));
    auto t1 = std::chrono::steady_clock::now();
    app::Answer sent = std::unexpected(std::string("not sent"));
    send_peak = std::max(send_peak,
                         peak_above_now_mib(
                             [&] {
                               sent = call(*ann.dispatcher, "attachment_send",
                                           {{"conversation", chat}, {"token", staged->token}, {"tag", "b"}});
                             },
                             reset));
    if (!sent) return state.SkipWithError(sent.error().text().c_str());
    const std::string id = nlohmann::json::parse(*sent)["id"];
    if (!zolt_client::sync_round(*bob_session, 0, zolt_client::standard_round()))
      return state.SkipWithError("bob's round failed");
    app::Answer fetched = std::unexpected(std::string("not fetched"));
    fetch_peak = std::max(
        fetch_peak,
        peak_above_now_mib(
            [&] {
              fetched = call(*bob.dispatcher, "attachment_fetch", {{"conversation", chat}, {"id", id}});
            },
            reset));
    if (!fetched) return state.SkipWithError(fetched.error().text().c_str());
    ours += seconds_since(t1);
  }
  if (!reset) state.SetLabel("the peak could not be reset: lifetime peaks");
  const double n = static_cast<double>(state.iterations());
  state.counters["staged_s"] = ours / n;
  state.counters["plain_s"] = baseline / n;
  state.counters["vs_plain"] = ours / baseline;
  state.counters["idle_MiB"] = idle;
  state.counters["send_above_idle_MiB"] = send_peak;
  state.counters["fetch_above_idle_MiB"] = fetch_peak;
}

BENCHMARK(BM_StagedSend100MiBAgainstPlainHttp)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zolt_bench::sized(2, 1))
    ->UseRealTime();

}  // namespace
