// Linking as a person meets it, through the loopback test server with the program's own sync
// loops: ann's desk (A) has 3 conversations with bob, 20 texts each, and links her new laptop (B).
// Timed from "Codes match" (`link_confirm` on A) to B's link dialog showing it linked: B asks
// `link_finish` every 2 s from its acceptance on, as the dialog does. `joined_s` is until B also
// holds every conversation's group (from the Welcomes its own loop applies), `worst_s` the slowest
// run. Each run is a new account, its desk signed in a second before the offer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app/lib/host.hpp"
#include "loop_device.hpp"
#include "nlohmann/json.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kRuns = zolt_bench::sized(5, 1);
constexpr int kConversations = 3;
const int kTexts = zolt_bench::sized(20, 2);
constexpr auto kDialogPoll = std::chrono::seconds(2);  // the new device's dialog asks this often
constexpr auto kGiveUp = std::chrono::seconds(120);

// Bob's notifications of ann's texts go nowhere (there is no desktop here).
using Device = app_bench::LoopDevice;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_LinkThreeConversationsFromCodesMatch(benchmark::State& state) {
  std::vector<std::string> args{"--account", "bob@zolt.test:bob-pw"};
  for (int i = 0; i < kRuns; ++i) {
    args.push_back("--account");
    args.push_back("ann" + std::to_string(i) + "@zolt.test:ann" + std::to_string(i) + "-pw");
  }
  auto server = zolt_testserver::Server::start(args);
  if (!server) return state.SkipWithError(server.error().c_str());
  char tmpl[] = "/tmp/zolt-link-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};

  Device bob(server->info(), dir / "bob", "bob", "Desk");
  double joined_total = 0, worst = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string ann = "ann" + std::to_string(run);
    Device a(server->info(), dir / (ann + "-desk"), ann, "Desk");
    for (int c = 0; c < kConversations; ++c) {
      auto id = a.ask("start_conversation",
                      {{"accounts", {"bob@zolt.test"}}, {"title", "Plans " + std::to_string(c)}});
      if (id.is_discarded()) return state.SkipWithError(a.last_error.c_str());
      for (int t = 0; t < kTexts; ++t)
        if (a.ask("send_text", {{"conversation", id}, {"text", "before the link " + std::to_string(t)}})
                .is_discarded())
          return state.SkipWithError(a.last_error.c_str());
    }
    Device b(server->info(), dir / (ann + "-laptop"), ann, "Laptop");
    // The desk's loop back in its long poll, as when the person opens the dialog some time later.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    auto offer = a.ask("link_offer");
    if (offer.is_discarded()) return state.SkipWithError(a.last_error.c_str());
    auto code = b.ask("link_accept", {{"qr", offer["qr"]}});
    if (code.is_discarded()) return state.SkipWithError(b.last_error.c_str());
    const auto accepted = Clock::now();
    nlohmann::json answer;
    while (!(answer = a.ask("link_poll")).is_object()) {
      if (answer.is_discarded() || Clock::now() - accepted > kGiveUp)
        return state.SkipWithError("the desk never saw the laptop's answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const auto matched = Clock::now();
    if (a.ask("link_confirm", {{"device", answer["device"]}, {"code", code}}).is_discarded())
      return state.SkipWithError(a.last_error.c_str());
    auto tick = accepted + kDialogPoll;
    while (tick <= matched) tick += kDialogPoll;
    Clock::time_point linked{};
    for (;;) {
      std::this_thread::sleep_until(tick);
      auto finished = b.ask("link_finish");
      if (finished.is_object() && finished["state"] == "done") {
        linked = Clock::now();
        break;
      }
      if (Clock::now() - matched > kGiveUp) return state.SkipWithError("the laptop was never linked");
      tick += kDialogPoll;
    }
    Clock::time_point joined{};
    for (;;) {
      auto list = b.ask("conversations");
      const auto active = list.is_array()
                              ? std::count_if(list.begin(), list.end(),
                                              [](const auto& c) { return c.value("active", false); })
                              : 0;
      if (active >= kConversations) {
        joined = Clock::now();
        break;
      }
      if (Clock::now() - matched > kGiveUp) return state.SkipWithError("the laptop never joined every group");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double took = seconds(linked - matched);
    state.SetIterationTime(took);
    worst = std::max(worst, took);
    joined_total += seconds(joined - matched);
    ++run;
  }
  state.counters["joined_s"] = run ? joined_total / run : 0;
  state.counters["worst_s"] = worst;
}
BENCHMARK(BM_LinkThreeConversationsFromCodesMatch)
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
