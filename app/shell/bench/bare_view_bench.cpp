// The anchor of the window's start and memory: a bare web view of the same engine, with nothing of
// the program, showing a small static page (a card with a heading, a form and a line of text, as
// the sign-in screen is). The same two figures as the window's: from this process's start to the
// page drawn and settled, and the process tree's memory once it has been idle for 2 s.
//
//   zolt_bare_view_bench OUT_DIR   (through run-smoke.sh, as bench-shell.sh runs it beside the window)
//   zolt_bare_view_bench --stay    (the page shown until the window is closed: zolt_start_bench's)
#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "../tests/process_tree.hpp"

namespace {

const auto started = std::chrono::steady_clock::now();

const char* const kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Static</title>
<style>
body { margin: 0; background: #000; color: #e8edf2; font: 15px/1.4 sans-serif; display: flex; min-height: 100vh; align-items: center; justify-content: center; }
.card { width: 360px; padding: 24px; border: 1px solid #333; }
label { display: block; margin-top: 12px; font-size: 12px; color: #9aa; }
input, select, button { display: block; width: 100%; margin-top: 4px; padding: 8px; font: inherit; }
</style></head>
<body><main class="card"><h1>Sign in</h1><p>A static page of the same engine, for comparison.</p>
<form><label>Home <select><option>zolt.test</option></select></label>
<label>Username <input id="u"></label><label>Password <input type="password"></label>
<label>Device name <input value="desktop"></label><button type="button">Sign in</button></form>
<p id="ready">v0</p></main></body></html>)HTML";

void poll(QWebEngineView* view, const QString& script, int tries, std::function<void(QString)> next) {
  view->page()->runJavaScript(script, [=](const QVariant& v) {
    const QString s = v.toString();
    if (!s.isEmpty() || tries <= 0) {
      next(s);
      return;
    }
    QTimer::singleShot(10, view, [=] { poll(view, script, tries - 1, next); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zolt_bare_view_bench OUT_DIR\n");
    return 2;
  }
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  QWebEngineView view;
  view.resize(1040, 720);
  if (std::strcmp(argv[1], "--stay") == 0) {
    view.setHtml(QString::fromUtf8(kPage), QUrl(QStringLiteral("https://static.invalid/")));
    view.show();
    return app.exec();
  }
  bool once = false;
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, &view, [&view, &once](bool ok) {
    if (once) return;
    once = true;
    if (!ok) {
      std::fprintf(stderr, "bench: the static page did not load\n");
      QApplication::exit(1);
      return;
    }
    // Shown: the page's last element laid out (as the window's test asks of its sign-in screen).
    poll(&view,
         QStringLiteral(
             "document.getElementById('ready') && document.getElementById('ready').getClientRects().length"
             " ? 'shown' : ''"),
         6000, [&view](QString s) {
           if (s != QStringLiteral("shown")) {
             std::fprintf(stderr, "bench: the static page never showed\n");
             QApplication::exit(1);
             return;
           }
           const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - started);
           std::printf("timing: start to the static page %lld ms\n", static_cast<long long>(ms.count()));
           std::fflush(stdout);
           QTimer::singleShot(2000, &view, [] {
             std::printf(
                 "memory: process tree PSS %.1f MiB, RSS %.1f MiB, own pages %.1f MiB (idle, static page)\n",
                 double(shell_test::tree_pss_kib()) / 1024.0, double(shell_test::tree_rss_kib()) / 1024.0,
                 double(shell_test::tree_own_kib()) / 1024.0);
             std::fflush(stdout);
             QApplication::exit(0);
           });
         });
  });
  view.setHtml(QString::fromUtf8(kPage), QUrl(QStringLiteral("https://static.invalid/")));
  view.show();
  return app.exec();
}
