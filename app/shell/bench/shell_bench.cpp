// The real window over a restored device, timed: start to the conversation list of 50
// conversations (1,000 messages each), opening a chat of 1,000 messages, and the process tree's
// PSS once the window is idle. The program's data folder is filled here before the start.
// With "small": a small account's device (one conversation of 20 messages): start to its list,
// and the memory once it has been idle for 2 s (beside the bare web view of bare_view_bench.cpp).
// With "send": a text from a second device (a client device in this process) to the bubble in
// the window, both signed in on the loopback test server, with each stage's share (send_bench.cpp).
// With "byid": 100 messages by id of a history of a million through the bridge (byid_bench.cpp).
//
//   zolt_shell_bench OUT_DIR ZOLT_PROGRAM [small|send|byid [MESSAGES_PER_CHAT]]   (through run-smoke.sh, as
//   bench-shell.sh does)
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "../../bench/bench_support.hpp"
#include "../../bench/saved_device.hpp"
#include "../tests/process_tree.hpp"
#include "app/lib/config.hpp"
#include "app/lib/vault.hpp"
#include "shell.hpp"
#include "window_bench.hpp"
#include "zolt_client/state/state_file.hpp"

namespace {

using app_bench::NoStore;
using window_bench::fail;
using window_bench::poll10;

constexpr int kConversations = 50;
constexpr int kMessages = 1000;
// The small account's.
constexpr int kSmallConversations = 1;
constexpr int kSmallMessages = 20;
bool small = false;
// A chat opens with its newest page.
constexpr int kPage = 50;
std::chrono::steady_clock::time_point started;  // after the data folder is filled

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  const int conversations = small ? kSmallConversations : kConversations;
  const QString listed =
      QStringLiteral("document.querySelectorAll('#convs li.conv').length >= %1 ? 'list' : ''")
          .arg(conversations);
  poll10(view, listed, 6000, [view, conversations](QString s) {
    if (s != QStringLiteral("list")) {
      view->page()->runJavaScript(
          QStringLiteral("[document.querySelectorAll('#convs li').length, zoltTest.$('si-err').textContent,"
                         " zoltTest.$('main').className, zoltTest.$('signin').className].join(' | ')"),
          [](const QVariant& v) {
            fail("the list of conversations never showed: " + v.toString().toStdString());
          });
      return;
    }
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("timing: start to the list of %d conversation%s %lld ms\n", conversations,
                conversations == 1 ? "" : "s", static_cast<long long>(ms.count()));
    if (small) {
      // Idle: the list drawn, then 2 s without work.
      QTimer::singleShot(2000, view, [] {
        std::printf(
            "memory: process tree PSS %.1f MiB, RSS %.1f MiB, own pages %.1f MiB (idle, one conversation)\n",
            double(shell_test::tree_pss_kib()) / 1024.0, double(shell_test::tree_rss_kib()) / 1024.0,
            double(shell_test::tree_own_kib()) / 1024.0);
        std::fflush(stdout);
        QApplication::exit(0);
      });
      return;
    }
    // Opening the last conversation of the list, as its row's click does, a second after the list
    // is on screen (a person reads it first; the start's own late work is not the chat's): until
    // the frame that shows its newest messages is painted (what the person sees), until all its
    // messages are in the list, and until the whole opening (read mark saved, list drawn again) is
    // done. A frame's callbacks run before its paint; a task queued from them runs after it.
    view->page()->runJavaScript(
        QStringLiteral(
            "window.__chat = ''; (async () => { let t0 = performance.now();"
            " const frame = () => new Promise((r) => requestAnimationFrame(r));"
            " const painted = (done) => new Promise((r) => { const step = () => requestAnimationFrame(() => {"
            " if (done()) setTimeout(() => r(performance.now() - t0), 0); else step(); }); step(); });"
            " const drawn = () => document.querySelectorAll('#msgs li').length;"
            " await painted(() => true);"
            " await new Promise((r) => setTimeout(r, 1000));"
            " const store = await import(new URL('store.js', document.baseURI).href);"
            " const id = store.convs[store.convs.length - 1].id; t0 = performance.now();"
            " const whole = zoltTest.openConv(id);"
            " const shown = await painted(() => store.current === id && drawn() > 0);"
            " const all = await painted(() => drawn() >= %1);"
            " await whole; await frame();"
            " const whole_ms = performance.now() - t0;"
            // Each command of the opening again on its own, to tell them apart.
            " const took = async (c, a) => { const s = performance.now(); await zoltTest.invoke(c, a);"
            " return (performance.now() - s).toFixed(1); };"
            " const m = await took('messages', { conversation: id });"
            " const r = await took('mark_read', { conversation: id });"
            " const l = await took('conversations');"
            " window.__parts = 'messages ' + m + ' ms, mark_read ' + r + ' ms, conversations ' + l + ' ms';"
            " window.__chat = [shown, all, whole_ms].map((x) => x.toFixed(1)).join(' '); })()"
            ".catch((e) => { window.__chat = 'ERR ' + e; });")
            .arg(kPage));
    poll10(view, QStringLiteral("window.__chat"), 3000, [view](QString chat) {
      const QStringList parts = chat.split(QLatin1Char(' '));
      bool ok = parts.size() == 3;
      const double shown = ok ? parts[0].toDouble(&ok) : 0;
      const double all = ok ? parts[1].toDouble(&ok) : 0;
      const double whole = ok ? parts[2].toDouble(&ok) : 0;
      if (!ok) return fail("opening the chat: " + chat.toStdString());
      std::printf("timing: opening a chat of %d messages, shown %.1f ms\n", kMessages, shown);
      std::printf("timing: opening a chat of %d messages, its newest page in the list %.1f ms\n", kMessages,
                  all);
      std::printf("timing: opening a chat of %d messages, read mark and list done %.1f ms\n", kMessages,
                  whole);
      view->page()->runJavaScript(QStringLiteral("window.__parts || ''"), [](const QVariant& v) {
        std::printf("timing: the chat's commands alone: %s\n", v.toString().toStdString().c_str());
      });
      // Idle: the chat's newest page drawn, then a moment without work.
      poll10(view,
             QStringLiteral("document.querySelectorAll('#msgs li').length >= %1 ? 'all' : ''").arg(kPage),
             3000, [view](QString all) {
               if (all != QStringLiteral("all")) return fail("the chat never showed its newest page");
               QTimer::singleShot(2000, view, [] {
                 std::printf("memory: process tree PSS %.1f MiB (restored, chat open)\n",
                             double(shell_test::tree_pss_kib()) / 1024.0);
                 std::fflush(stdout);
                 QApplication::exit(0);
               });
             });
    });
  });
}

}  // namespace

int send_main(const std::filesystem::path& out, char* program);
int byid_main(const std::filesystem::path& home, char* program, const char* size);

int main(int argc, char** argv) {
  // The folder the program will use (as `App::data_dir` finds it). The bench fills it with a device
  // of its own, so it must be a folder of this run (run-smoke.sh puts it inside OUT_DIR), never
  // the person's.
  const std::filesystem::path home = app::xdg_app_folder().value_or(zolt_client::default_data_dir("zolt"));
  std::error_code ec;
  const std::filesystem::path out =
      argc > 1 ? std::filesystem::weakly_canonical(argv[1], ec) : std::filesystem::path{};
  const std::filesystem::path inside =
      ec ? std::filesystem::path{} : std::filesystem::weakly_canonical(home, ec).lexically_relative(out);
  if (ec || out.empty() || inside.empty() || *inside.begin() == "..") {
    std::fprintf(stderr,
                 "bench: the data folder %s is not inside this run's folder; run it through "
                 "tests/bench-shell.sh, which gives it a folder of its own\n",
                 home.c_str());
    return 2;
  }
  if (argc > 3 && std::string_view(argv[3]) == "send") return send_main(out, argv[0]);
  if (argc > 3 && std::string_view(argv[3]) == "byid")
    return byid_main(home, argv[0], argc > 4 ? argv[4] : nullptr);
  small = argc > 3 && std::string_view(argv[3]) == "small";
  try {
    NoStore store;
    auto key = app::vault::load_or_create_key(home, store);
    if (!key) throw std::runtime_error(key.error());
    app_bench::write_saved_device(home, key->bytes, small ? kSmallConversations : kConversations,
                                  small ? kSmallMessages : kMessages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  started = std::chrono::steady_clock::now();
  shell::Probe probe;
  probe.loaded = on_loaded;
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  return shell::run(qt_argc, qt_argv, &probe);
}
