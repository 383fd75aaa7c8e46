// 100 messages by id, as the page asks for the ones an event names, in a history of 1,000,000
// messages (4 chats of 250,000, or of the size given): through the window's command bridge from the page, and
// beside it, in the same run, through the dispatcher in this process (the anchor: the rest is the road to the
// page) and the bridge's own round trip (`status`). Each round names other ids, spread over the
// whole chat. With them the answer's size and the page's JSON.parse of it alone.
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../bench/bench_support.hpp"
#include "../../bench/saved_device.hpp"
#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app/lib/vault.hpp"
#include "shell.hpp"
#include "window_bench.hpp"
#include "zolt_bench/once.hpp"

namespace {

using app_bench::NoStore;
using window_bench::fail;
using window_bench::poll10;

constexpr int kChats = 4;
// 250,000 unless the bench is given another size (the tests run it small, to see it work).
int per_chat = 250'000;
constexpr int kIds = 100;
const int kRounds = zolt_bench::sized(40, 3);
std::string chat;  // the first chat's id

// The ids of round `r`: spread over the chat, each round shifted.
std::vector<std::string> ids_of(int r) {
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i)
    ids.push_back(app_bench::saved_message_id(0, (i * (per_chat / kIds) + r * 97) % per_chat));
  return ids;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// The anchor: the same reads through the dispatcher of a backend in this process, on the same
// folder, before the window opens it.
void in_process(const std::filesystem::path& home) {
  app_bench::QuietHost host(home);
  app::App backend(
      host,
      app::App::Options{
          .environment = {}, .notifier = nullptr, .keys = std::make_shared<NoStore>(), .sync_loop = false});
  app::Dispatcher d(backend);
  // The saved session opens at the first command.
  auto status = app_bench::call(d, "status", "{}");
  if (!status || status->find("\"signed_in\":true") == std::string::npos)
    throw std::runtime_error("the saved device did not open: " + (status ? *status : status.error().text()));
  std::vector<double> took;
  for (int r = -2; r < kRounds; ++r) {  // two rounds to warm up
    const nlohmann::json args = {{"conversation", chat}, {"ids", ids_of(r + 2)}};
    const auto t0 = std::chrono::steady_clock::now();
    auto a = app_bench::call(d, "messages", args.dump());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!a) throw std::runtime_error("messages: " + a.error().text());
    const auto answer = nlohmann::json::parse(*a);
    if (!answer.is_array() || answer.size() != kIds)
      throw std::runtime_error("messages answered " + std::to_string(answer.size()) + " of " +
                               std::to_string(kIds));
    if (r >= 0) took.push_back(ms);
  }
  std::printf(
      "timing: %d messages by id of %d, in the process through the dispatcher: median %.2f ms, p95 %.2f ms\n",
      kIds, kChats * per_chat, median(took), p95(took));
  backend.shutdown();
}

QString page_script() {
  return QStringLiteral(R"JS(
window.__byid = ''; (async () => {
  const hex = (p) => '0000' + p.toString(16).padStart(12, '0');
  const ids = (r) => Array.from({ length: %1 }, (_, i) => hex((i * Math.floor(%2 / %1) + r * 97) % %2));
  const took = [], status = [], parse = [];
  let bytes = 0;
  for (let r = -2; r < %3; r++) {
    const t0 = performance.now();
    const a = await zoltTest.invoke('messages', { conversation: '%4', ids: ids(r + 2) });
    const ms = performance.now() - t0;
    if (!Array.isArray(a) || a.length !== %1) throw new Error('messages answered ' + JSON.stringify(a).slice(0, 200));
    if (r < 0) continue;
    took.push(ms);
    const text = JSON.stringify(a);
    bytes = text.length;
    const p0 = performance.now();
    JSON.parse(text);
    parse.push(performance.now() - p0);
  }
  for (let r = 0; r < %3; r++) {
    const t0 = performance.now();
    await zoltTest.invoke('status');
    status.push(performance.now() - t0);
  }
  window.__byid = JSON.stringify({ took, status, parse, bytes });
})().catch((e) => { window.__byid = 'ERR ' + e; });
)JS")
      .arg(kIds)
      .arg(per_chat)
      .arg(kRounds)
      .arg(QString::fromStdString(chat));
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  poll10(
      view,
      QStringLiteral("document.querySelectorAll('#convs li.conv').length >= %1 ? 'list' : ''").arg(kChats),
      6000, [view](QString s) {
        if (s != QStringLiteral("list")) return fail("the list of conversations never showed");
        view->page()->runJavaScript(page_script());
        poll10(view, QStringLiteral("window.__byid"), 12000, [](QString out) {
          if (out.isEmpty() || out.startsWith(QStringLiteral("ERR")))
            return fail("the page's reads: " +
                        (out.isEmpty() ? std::string("no answer") : out.toStdString()));
          const auto facts = nlohmann::json::parse(out.toStdString());
          const auto took = facts["took"].get<std::vector<double>>();
          std::printf(
              "timing: %d messages by id of %d, from the page through the bridge: median %.2f ms, p95 %.2f "
              "ms\n",
              kIds, kChats * per_chat, median(took), p95(took));
          std::printf("timing: status from the page through the bridge: median %.2f ms\n",
                      median(facts["status"].get<std::vector<double>>()));
          std::printf(
              "timing: the answer of %d messages, %.1f KB as JSON, parsed in the page alone: median %.2f "
              "ms\n",
              kIds, facts["bytes"].get<double>() / 1024.0, median(facts["parse"].get<std::vector<double>>()));
          std::fflush(stdout);
          QApplication::exit(0);
        });
      });
}

}  // namespace

int byid_main(const std::filesystem::path& home, char* program, const char* size) {
  if (size && std::atoi(size) > 0) per_chat = std::atoi(size);
  try {
    NoStore store;
    auto key = app::vault::load_or_create_key(home, store);
    if (!key) throw std::runtime_error(key.error());
    const auto began = std::chrono::steady_clock::now();
    chat = app_bench::write_saved_device(home, key->bytes, kChats, per_chat);
    std::fprintf(stderr, "bench: %d messages written in %.1f s\n", kChats * per_chat,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    in_process(home);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  shell::Probe probe;
  probe.loaded = on_loaded;
  int qt_argc = 1;
  char* qt_argv[] = {program, nullptr};
  return shell::run(qt_argc, qt_argv, &probe);
}
