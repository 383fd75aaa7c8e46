// A text from a second device to the bubble in the real window, through the loopback test server:
// bob signs in through the window's page, alice is a client device of this process (its own data
// folder, no sync loop: it only sends), and each of alice's texts is timed from the command to
// the bubble in bob's open chat, with a time stamp at every stage in between; then the page's
// mark_read of the new text is timed. Texts follow one another after a gap that varies around the
// page's own read mark (800 ms after a text is shown).
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/driving.hpp"
#include "shell.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

// One to warm up and one text after each gap in the tests.
const int kWarmUp = zolt_bench::sized(3, 1);
const int kTexts = zolt_bench::sized(40, 3);
constexpr int kGapsMs[] = {300, 850, 1200};  // after each bubble, in turn
constexpr auto kWait = std::chrono::seconds(20);

double now_ms() {
  using namespace std::chrono;
  return double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// The stages of one text (wall-clock milliseconds; 0: not seen), each timed from the one it
// follows (`kAfter`). The notification, the state's write, its acknowledgement and the receipts
// come after the page's event: the notification is timed from the event, the others from the
// moment the round had its items.
enum Stage {
  invoked,   // alice's send_text called
  answered,  // alice's send_text answered
  polled,    // bob's long poll answered with the item
  taken,     // bob's round has the state lock for its items (the periodic steps done)
  emitted,   // the round's "zolt://events" emitted by the loop
  ui,        // the event on the UI thread, handed to the web channel
  listened,  // the page's own listener ran (after the page's handler)
  dom,       // the bubble in the DOM
  painted,   // the frame with the bubble painted
  notified,  // the notification shown and reported ("zolt://notified"), on a thread of its own
  written,   // bob's state with the message on disk
  acked,     // the item acknowledged to the server
  receipts,  // bob's receipts flushed
  kStages
};
constexpr Stage kAfter[kStages] = {invoked,  invoked, invoked, polled, taken,   emitted, ui,
                                   listened, dom,     emitted, taken,  written, acked};
constexpr const char* kStageNames[kStages] = {"invoked",
                                              "sender's answer",
                                              "long poll answered",
                                              "round has its items",
                                              "event emitted by the loop",
                                              "event on the UI thread",
                                              "page listener",
                                              "bubble in the DOM",
                                              "bubble painted",
                                              "(after) notification shown",
                                              "(after) state written",
                                              "(after) acknowledged",
                                              "(after) receipts flushed"};

struct Stamps {
  std::mutex m;
  int text = -1;  // the text in flight
  double at[kStages] = {};
  void mark(Stage s, double t) {
    std::lock_guard l(m);
    if (text >= 0 && at[invoked] > 0 && at[s] == 0) at[s] = t;
  }
  // Only once `before` was seen: a flush that ends earlier was started before the text came.
  void mark_after(Stage before, Stage s, double t) {
    std::lock_guard l(m);
    if (text >= 0 && at[before] > 0 && at[s] == 0) at[s] = t;
  }
};
Stamps stamps;

std::string probe_text(int k) {
  return "latency probe " + std::to_string(k);
}

// The sending device: its vault key in memory, no desktop notifications.
using Sender = shell_test::ClientDevice;

// The page, from the driving thread.
class Page {
 public:
  explicit Page(QWebEngineView* view) : view_(view) {}
  QString run(const QString& script) { return shell_test::run_script(view_, script, kWait); }
  // Runs `script` every 20 ms until it answers a non-empty text.
  QString until(const QString& script, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      QString s = run(script);
      if (!s.isEmpty()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(what + ": not within " + std::to_string(kWait.count()) + " s");
  }

 private:
  QWebEngineView* view_;
};

// Stamps the sync round's own debug lines ("sync: <phase>: <what>"); warnings still go to
// standard error.
void watch_round() {
  zolt_client::log::set_sink([](zolt_client::log::Level level, std::string_view target,
                                std::string_view text) {
    const double t = now_ms();
    if (target == "zolt_client::sync") {
      if (text.starts_with("sync: long poll: the server answered"))
        stamps.mark(polled, t);
      else if (text.starts_with("sync: items: ") && text.ends_with("inbox item(s)"))
        stamps.mark(taken, t);
      else if (text == "sync: write and acknowledge: state written")
        stamps.mark(written, t);
      else if (text == "sync: write and acknowledge: items acknowledged")
        stamps.mark(acked, t);
      else if (text.ends_with("receipts flushed"))
        stamps.mark_after(acked, receipts, t);
    }
    if (level == zolt_client::log::Level::warning)
      std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(text.size()), text.data());
  });
}

// Whether an event's payload carries the text in flight.
bool carries_text(std::string_view payload) {
  std::lock_guard l(stamps.m);
  if (stamps.text < 0) return false;
  return payload.find("\"" + probe_text(stamps.text) + "\"") != std::string_view::npos;
}

// The page's stamps: its own listener, the bubble in the DOM and the frame that paints it.
const char* kPageHooks = R"JS(
(() => {
  window.__lat = {};
  const note = (k, what) => {
    const e = window.__lat[k] || (window.__lat[k] = {});
    if (!(what in e)) e[what] = performance.timeOrigin + performance.now();
  };
  window.__ZOLT__.listen('zolt://events', (e) => {
    for (const ev of Array.isArray(e.payload) ? e.payload : []) {
      const m = ev && ev.kind === 'message' && ev.message && /^latency probe (\d+)$/.exec(ev.message.body || '');
      if (m) note(m[1], 'listened');
    }
  });
  new MutationObserver((changes) => {
    for (const c of changes) for (const n of c.addedNodes) {
      const body = n.nodeType === 1 && (n.querySelector('.body') || n);
      const m = body && /^latency probe (\d+)$/.exec((body.textContent || '').trim());
      if (!m || (window.__lat[m[1]] || {}).dom) continue;
      note(m[1], 'dom');
      requestAnimationFrame(() => setTimeout(() => note(m[1], 'painted'), 0));
    }
  }).observe(document.getElementById('msgs'), { childList: true });
  return 'ok';
})()
)JS";

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  const std::size_t i = std::min(xs.size() - 1, std::size_t(std::ceil(p * double(xs.size()))) - 1);
  return xs[i];
}

void report(const std::vector<std::array<double, kStages>>& runs, const std::vector<double>& marks) {
  std::vector<double> bubble, paint, answer;
  for (const auto& r : runs) {
    bubble.push_back(r[dom] - r[invoked]);
    paint.push_back(r[painted] - r[invoked]);
    answer.push_back(r[answered] - r[invoked]);
  }
  std::printf(
      "timing: send to the bubble in the other window, p50 %.1f ms, p95 %.1f ms, max %.1f ms (%zu texts)\n",
      percentile(bubble, 0.5), percentile(bubble, 0.95), percentile(bubble, 1.0), runs.size());
  std::printf("timing: send to the bubble painted, p50 %.1f ms, p95 %.1f ms\n", percentile(paint, 0.5),
              percentile(paint, 0.95));
  std::printf("timing: the sender's send_text answered, p50 %.1f ms, p95 %.1f ms\n", percentile(answer, 0.5),
              percentile(answer, 0.95));
  std::printf("timing: the page's mark_read of the new text, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
              percentile(marks, 0.5), percentile(marks, 0.95), percentile(marks, 1.0));
  // ZOLT_BENCH_RAW: every text's stamps, in milliseconds from its command (-1: not seen).
  if (std::getenv("ZOLT_BENCH_RAW")) {
    for (const auto& r : runs) {
      for (int s = 0; s < kStages; ++s) std::fprintf(stderr, " %7.1f", r[s] ? r[s] - r[invoked] : -1.0);
      std::fprintf(stderr, "\n");
    }
  }
  // Each stage from the one it follows (or the latest one before that was seen); the share is of
  // the summed command-to-paint times.
  double total = 0;
  for (const auto& r : runs) total += r[painted] - r[invoked];
  for (int s = polled; s < kStages; ++s) {
    std::vector<double> d;
    double sum = 0;
    for (const auto& r : runs) {
      if (r[s] == 0) continue;
      int from = kAfter[s];
      while (from > invoked && r[from] == 0) from = kAfter[from];
      d.push_back(r[s] - r[from]);
      sum += r[s] - r[from];
    }
    // A stage no text reached is said, not left out: its time counts in the next stage seen.
    if (d.empty()) {
      std::printf("stage: %-28s not seen\n", kStageNames[s]);
      continue;
    }
    std::printf("stage: %-28s p50 %6.1f ms, p95 %6.1f ms", kStageNames[s], percentile(d, 0.5),
                percentile(d, 0.95));
    if (s <= painted) std::printf(", share %5.1f %%", total > 0 ? 100.0 * sum / total : 0.0);
    std::printf("\n");
  }
}

void drive(QWebEngineView* view, Sender& alice, std::string& failure) {
  Page page(view);
  try {
    // bob through the window's sign-in form.
    page.until(QStringLiteral("document.getElementById('si-user') ? 'ok' : ''"), "the sign-in screen");
    page.run(
        QStringLiteral("zoltTest.$('si-user').value = 'bob'; zoltTest.$('si-pass').value = 'bob-password';"
                       " zoltTest.$('si-go').click(); 'ok'"));
    page.until(QStringLiteral("zoltTest.$('main').classList.contains('hidden') ? '' : 'ok'"),
               "bob's sign-in");
    alice.call(
        "sign_in",
        {{"home", "zolt.test"}, {"username", "alice"}, {"password", "alice-password"}, {"label", "Bench"}});
    const std::string conv = nlohmann::json::parse(
        alice.call("start_conversation", {{"accounts", {"bob@zolt.test"}}, {"title", ""}}));
    const QString id = QString::fromStdString(conv);
    // The page's state is its store module's, reached by importing it (the same module the page runs).
    page.run(QStringLiteral(
        "import(new URL('store.js', document.baseURI).href).then((m) => { window.__store = m; }); 'ok'"));
    page.until(QStringLiteral("window.__store && __store.convById('%1') ? 'ok' : ''").arg(id),
               "the conversation in bob's list");
    page.run(QStringLiteral("zoltTest.openConv('%1'); 'ok'").arg(id));
    page.until(
        QStringLiteral("__store.current === '%1' && zoltTest.$('chat').classList.contains('has') ? 'ok' : ''")
            .arg(id),
        "bob's open chat");
    page.run(QString::fromUtf8(kPageHooks));
    watch_round();

    std::vector<std::array<double, kStages>> runs;
    std::vector<double> marks;
    for (int k = 0; k < kWarmUp + kTexts; ++k) {
      {
        std::lock_guard l(stamps.m);
        stamps.text = k;
        std::fill(std::begin(stamps.at), std::end(stamps.at), 0.0);
        stamps.at[invoked] = now_ms();
      }
      alice.call("send_text", {{"conversation", conv}, {"text", probe_text(k)}},
                 [] { stamps.mark(answered, now_ms()); });
      const QString got = page.until(
          QStringLiteral("(window.__lat['%1'] || {}).painted ? JSON.stringify(window.__lat['%1']) : ''")
              .arg(k),
          "the bubble of text " + std::to_string(k));
      const auto js = nlohmann::json::parse(got.toStdString());
      std::array<double, kStages> r{};
      {
        std::lock_guard l(stamps.m);
        std::copy(std::begin(stamps.at), std::end(stamps.at), r.begin());
        stamps.text = -1;
      }
      r[listened] = js.value("listened", 0.0);
      r[dom] = js.value("dom", 0.0);
      r[painted] = js.value("painted", 0.0);
      // The new text read: the page's mark_read, from its call to its answer, while bob's round
      // writes and acknowledges it (before the page's own mark, 800 ms after the text).
      page.run(QStringLiteral("window.__mark = null; (async () => { const s = performance.now();"
                              " try { await zoltTest.invoke('mark_read', { conversation: '%1' });"
                              " window.__mark = String(performance.now() - s); }"
                              " catch (e) { window.__mark = 'ERR ' + e; } })(); 'ok'")
                   .arg(id));
      const QString mark = page.until(QStringLiteral("window.__mark === null ? '' : window.__mark"),
                                      "the mark_read of text " + std::to_string(k));
      bool number = false;
      const double mark_ms = mark.toDouble(&number);
      if (!number)
        throw std::runtime_error("mark_read of text " + std::to_string(k) + ": " + mark.toStdString());
      if (k >= kWarmUp) {
        runs.push_back(r);
        marks.push_back(mark_ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapsMs[k % std::size(kGapsMs)]));
    }
    report(runs, marks);
  } catch (const std::exception& e) {
    failure = e.what();
    try {
      failure += "; the page: " +
                 page.run(QStringLiteral(
                              "JSON.stringify({ at: window.__lat, chat: window.__store && __store.current,"
                              " msgs: zoltTest.$('msgs').textContent.slice(-200), net: zoltTest.$('net') && "
                              "zoltTest.$('net').textContent })"))
                     .toStdString();
    } catch (const std::exception&) {
    }
  }
  zolt_client::log::set_sink(nullptr);
}

}  // namespace

int send_main(const std::filesystem::path& out, char* program) {
  auto server = zolt_testserver::Server::start({"--exit-with-parent"});
  if (!server) {
    std::fprintf(stderr, "bench: the test server did not start: %s\n", server.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : server->info().env) ::setenv(name.c_str(), value.c_str(), 1);
  std::filesystem::create_directories(out / "sender");
  auto alice = std::make_unique<Sender>(out / "sender", kWait);

  std::string failure;
  std::thread driver;
  shell::Probe probe;
  probe.loaded = [&](QWebEngineView* view) {
    if (driver.joinable()) return;
    driver = std::thread([view, &alice, &failure] {
      drive(view, *alice, failure);
      QMetaObject::invokeMethod(
          qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    });
  };
  probe.emitting = [](std::string_view event, const std::string& payload) {
    const double t = now_ms();
    // Only alice's texts reach bob while they are timed; the decision names the message by id.
    if (event == "zolt://notified") stamps.mark(notified, t);
    if (event == "zolt://events" && carries_text(payload)) stamps.mark(emitted, t);
  };
  probe.delivering = [](const QString& event, const QString& payload) {
    const double t = now_ms();
    if (event == QLatin1String("zolt://events") && carries_text(payload.toStdString())) stamps.mark(ui, t);
  };
  int qt_argc = 1;
  char* qt_argv[] = {program, nullptr};
  int status = shell::run(qt_argc, qt_argv, &probe);
  if (driver.joinable()) driver.join();
  alice.reset();
  if (!failure.empty()) {
    std::fprintf(stderr, "bench: %s\n", failure.c_str());
    return 1;
  }
  std::fflush(stdout);
  return status;
}
