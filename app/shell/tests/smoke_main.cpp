// The real window shell, headless: the page boots to the sign-in screen, the bridge answers
// `status`, navigation and requests off the application's origin are refused, a second start of
// the program hands its arguments to this one, and the screenshot shows the sign-in card.
// Screen capture is not granted, not even during a call.
//
//   zolt_shell_smoke OUT_DIR ZOLT_PROGRAM
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/calls/flags.hpp"
#include "process_tree.hpp"
#include "shell.hpp"

namespace {

std::string out_dir;
std::string program;
int failures = 0;
int passes = 0;
int second_start_steps = 0;  // the hand-over seen and the second process ended
const auto started = std::chrono::steady_clock::now();

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  ok ? ++passes : ++failures;
}

void finish() {
  std::printf("%d passed, %d failed\n", passes, failures);
  std::fflush(stdout);
  QApplication::exit(failures ? 1 : 0);
}

// Runs `script` every `every` ms until it answers a non-empty text, then hands that text on.
// Generous, for a loaded machine: each wait ends as soon as its condition holds.
constexpr int kTries = 600;  // 60 s at 100 ms

void poll(QWebEngineView* view, const QString& script, int tries, std::function<void(QString)> next,
          int every = 100) {
  view->page()->runJavaScript(script, [=](const QVariant& v) {
    QString s = v.toString();
    if (!s.isEmpty() || tries <= 0) {
      next(s);
      return;
    }
    QTimer::singleShot(every, view, [=] { poll(view, script, tries - 1, next, every); });
  });
}

// The share of pixels of the sign-in card's bright parts (button, wordmark) and whether the
// picture holds more than one colour.
void check_screenshot(QWebEngineView* view) {
  QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
  img.save(QString::fromStdString(out_dir + "/signin.png"));
  std::size_t bright = 0, total = 0;
  QRgb first = img.isNull() ? 0 : img.pixel(0, 0);
  bool uniform = true;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QRgb p = img.pixel(x, y);
      uniform = uniform && p == first;
      if (qGray(p) > 170) ++bright;
      ++total;
    }
  check(!img.isNull() && img.width() >= 360 && img.height() >= 520, "screenshot has the window's size");
  check(!uniform, "screenshot is not blank");
  double share = total ? double(bright) / double(total) : 0;
  check(share > 0.003 && share < 0.2,
        "screenshot shows the sign-in card (bright share " + std::to_string(share) + ")");
}

void check_policy() {
  using F = QWebEnginePage::Feature;
  using shell::Decision;
  // During a call, as when screen sharing would matter most.
  app::calls::call_audio_active = true;
  check(shell::decide_feature(F::MediaAudioCapture) == Decision::allow &&
            shell::decide_feature(F::MediaVideoCapture) == Decision::allow &&
            shell::decide_feature(F::MediaAudioVideoCapture) == Decision::allow,
        "microphone and camera are granted");
  bool rest = true;
  for (F f :
       {F::DesktopVideoCapture, F::DesktopAudioVideoCapture, F::Geolocation, F::Notifications, F::MouseLock})
    rest = rest && shell::decide_feature(f) == Decision::engine_default;
  check(rest, "screen capture and the rest are left to the engine, also during a call");
  app::calls::call_audio_active = false;
}

void second_start(QWebEngineView* view) {
  auto* p = new QProcess(view);
  p->setProgram(QString::fromStdString(program));
  p->setArguments({QStringLiteral("--some-option"), QStringLiteral("/tmp/a file.txt")});
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  QObject::connect(p, &QProcess::finished, view, [p](int code, QProcess::ExitStatus) {
    check(code == 0, "second start ends with status 0");
    p->deleteLater();
    if (++second_start_steps == 2) finish();
  });
  p->start();
  // The hand-over is checked by the probe; without it the run ends after a while.
  QTimer::singleShot(120000, view, [] {
    check(false, "second start handed over its arguments");
    finish();
  });
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  check_policy();
  std::printf("timing: start to the page loaded %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  check(view->windowTitle() == QStringLiteral("ZOLT"), "window title");
  check(view->minimumSize() == QSize(360, 520), "minimum size");
  check(view->size() == QSize(1040, 720), "opens at 1040 x 720");
  const QString shown = QStringLiteral(
      "(document.getElementById('boot').classList.contains('hidden') &&"
      " !document.getElementById('signin').classList.contains('hidden')) ? 'signin' : ''");
  // Every 10 ms, so the time to the sign-in screen is not rounded up to the next 100 ms.
  poll(
      view, shown, kTries * 10,
      [view](QString s) {
        check(s == QStringLiteral("signin"), "page boots to the sign-in screen");
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("timing: start to the sign-in screen %lld ms\n", static_cast<long long>(ms.count()));
        view->page()->runJavaScript(QStringLiteral(
            "window.__st = ''; __ZOLT__.invoke('status').then(r => window.__st = JSON.stringify(r),"
            " e => window.__st = 'ERR ' + e);"
            "window.__nf = ''; __ZOLT__.invoke('Status').then(() => window.__nf = 'resolved', e => "
            "window.__nf = "
            "String(e));"
            "window.__fetch = ''; fetch('http://127.0.0.1:9/x').then(() => window.__fetch = 'fetched',"
            " () => window.__fetch = 'blocked');"));
        poll(view, QStringLiteral("window.__st"), kTries, [view](QString st) {
          check(st.contains(QStringLiteral("\"signed_in\":false")),
                "bridge answers status: " + st.toStdString());
          poll(view, QStringLiteral("window.__nf"), kTries, [view](QString nf) {
            check(nf == QStringLiteral("Command Status not found"),
                  "unknown command rejected: " + nf.toStdString());
            poll(view, QStringLiteral("window.__fetch"), kTries, [view](QString f) {
              check(f == QStringLiteral("blocked"), "fetch off the origin refused");
              view->page()->runJavaScript(QStringLiteral(
                  "location.href = 'https://example.invalid/'; window.open('http://127.0.0.1:9/');"));
              QTimer::singleShot(700, view, [view] {
                check(view->url().toString() == QStringLiteral("zolt://app/index.html"),
                      "navigation off the origin refused");
                check_screenshot(view);
                std::printf("memory: process tree PSS %.1f MiB\n",
                            double(shell_test::tree_pss_kib()) / 1024.0);
                second_start(view);
              });
            });
          });
        });
      },
      10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zolt_shell_smoke OUT_DIR ZOLT_PROGRAM\n");
    return 2;
  }
  out_dir = argv[1];
  program = argv[2];
  shell::Probe probe;
  probe.loaded = on_loaded;
  probe.second_start = [](const shell::instance::Start& s) {
    bool args = s.args.size() == 3 && s.args[1] == "--some-option" && s.args[2] == "/tmp/a file.txt";
    check(args, "second start handed over its arguments");
    if (++second_start_steps == 2) finish();
  };
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  return shell::run(qt_argc, qt_argv, &probe);
}
