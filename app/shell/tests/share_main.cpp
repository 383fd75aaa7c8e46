// The real window over the loopback test server, headless: signed in, a file dropped on the
// window and files copied in a file manager (put on the X clipboard by xclip) and pasted into the
// page open the share-in chooser naming them; then the device dialog's update and push sections
// show the backend's status, and its check runs through the window's bridge (device.png).
//
//   zolt_shell_share OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
//   zolt_shell_share OUT_DIR ZOLT_PROGRAM handover   times a second start of ZOLT_PROGRAM handing
//   10 files over until they are staged (tests/bench-shell.sh takes the median of several runs)
#include <unistd.h>

#include <QApplication>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "shell.hpp"
#include "shell_probe.hpp"
#include "shell_server.hpp"

namespace {

using shell_test::check;
using shell_test::finish;
using shell_test::kTries;
using shell_test::poll;

std::string out_dir;
std::string program;
std::chrono::steady_clock::time_point handover_started;
bool timing_handover = false;

std::filesystem::path file(const std::string& name, const std::string& text) {
  const std::filesystem::path p = std::filesystem::path(out_dir) / "files" / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  return p;
}

const QString kChooserTitle = QStringLiteral(
    "document.getElementById('dlg-pick').open ? document.getElementById('pick-title').textContent : ''");

// A drop of `path` on the window's conversation list, as a file manager's drag ends.
void drop(QWebEngineView* view, const std::filesystem::path& path) {
  QWidget* target = view->focusProxy() ? view->focusProxy() : view;
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
  const QPointF at(120, 300);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDragMoveEvent move(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &dropped);
  check(dropped.isAccepted(), "the window takes a dropped file");
  delete data;
}

// The "This device" dialog opened from the main screen: the update section as the backend tells it
// (updates on, every https connection refused by a proxy that answers nobody), its check pressed,
// and the push section of a desktop.
void device_dialog(QWebEngineView* view) {
  view->page()->runJavaScript(QStringLiteral(
      "document.getElementById('dlg-pick').close(); document.getElementById('btn-me').click();"));
  // The update text, the push text and which of Check, Restart now, Later and the push switch
  // are offered, read at one moment.
  const QString sections = QStringLiteral(
      "document.getElementById('dlg-me').open ? [document.getElementById('me-upd').textContent,"
      " document.getElementById('me-push').textContent,"
      " ['me-upd-check', 'me-upd-apply', 'me-upd-later', 'me-push-switch']"
      ".map((i) => document.getElementById(i).classList.contains('hidden') ? '-' : '+').join('')].join('|') "
      ": ''");
  poll(view, sections, kTries, [view](QString got) {
    const QStringList f = got.split(QLatin1Char('|'));
    // The first automatic check (10 s after start) may have run, or be running, on a slow machine.
    const QString upd = f.value(0);
    const bool idle = upd == QStringLiteral("Checks for updates shortly after start and every 6 hours.");
    const bool failed =
        upd ==
        QStringLiteral(
            "Last check did not work: no connection to the update server. ZOLT tries again in 6 hours.");
    const bool checking = upd == QStringLiteral("Checking for updates…");
    check(idle || failed || checking, "the update section shows the backend's status: " + upd.toStdString());
    check(f.value(1) ==
              QStringLiteral("This computer keeps a live connection while ZOLT is open; push wake-ups are "
                             "for Android."),
          "the push section explains this desktop: " + f.value(1).toStdString());
    check(f.value(2) == (checking ? QStringLiteral("----") : QStringLiteral("+---")),
          "only Check for updates is offered, and not while checking: " + f.value(2).toStdString());
    view->page()->runJavaScript(
        QStringLiteral("document.getElementById('me-upd').textContent = ''; "
                       "document.getElementById('me-upd-check').click();"));
    // The answer, past the "checking" the backend's events show on the way.
    poll(view,
         QStringLiteral(
             "(t => t.startsWith('Checking') ? '' : t)(document.getElementById('me-upd').textContent)"),
         kTries, [view](QString after) {
           check(after == QStringLiteral("Last check did not work: no connection to the update server. ZOLT "
                                         "tries again in 6 hours."),
                 "Check for updates answers through the window: " + after.toStdString());
           // The two sections in sight, and the dialog's last paint landed, before the picture.
           view->page()->runJavaScript(
               QStringLiteral("document.getElementById('me-upd').scrollIntoView({block: 'center'});"));
           QTimer::singleShot(300, view, [view] {
             QImage img = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
             img.save(QString::fromStdString(out_dir + "/device.png"));
             bool uniform = true;
             for (int y = 0; y < img.height() && uniform; y += 4)
               for (int x = 0; x < img.width() && uniform; x += 4)
                 uniform = img.pixel(x, y) == img.pixel(0, 0);
             check(!img.isNull() && !uniform, "device.png shows the dialog");
             finish();
           });
         });
  });
}

void paste(QWebEngineView* view) {
  if (std::getenv("QT_QPA_PLATFORM") && std::string(std::getenv("QT_QPA_PLATFORM")) == "offscreen") {
    std::printf("skip: no X display for xclip\n");
    device_dialog(view);
    return;
  }
  const auto a = file("copied one.txt", "first copied file");
  const auto b = file("copied-two.txt", "second copied file");
  auto* xclip = new QProcess(view);
  xclip->setProgram(QStringLiteral("xclip"));
  xclip->setArguments({QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                       QStringLiteral("x-special/gnome-copied-files"), QStringLiteral("-i")});
  xclip->start();
  if (!xclip->waitForStarted(5000)) {
    check(false, "xclip starts");
    finish();
    return;
  }
  const std::string list =
      "copy\n" + QUrl::fromLocalFile(QString::fromStdString(a.string())).toEncoded().toStdString() + "\n" +
      QUrl::fromLocalFile(QString::fromStdString(b.string())).toEncoded().toStdString();
  xclip->write(list.data(), static_cast<qint64>(list.size()));
  xclip->closeWriteChannel();
  xclip->waitForFinished(5000);  // it forks to serve the selection and the parent ends
  QTimer::singleShot(300, view, [view] {
    view->page()->runJavaScript(QStringLiteral(
        "document.dispatchEvent(new ClipboardEvent('paste', {clipboardData: new DataTransfer()}));"));
    poll(view, kChooserTitle, 300, [view](QString title) {
      check(title == QStringLiteral("Share: copied one.txt, copied-two.txt"),
            "pasted files open the chooser: " + title.toStdString());
      device_dialog(view);
    });
  });
}

// A later start of the program naming 10 files; the backend tells the page once they are staged.
void handover(QWebEngineView* view) {
  QStringList files;
  for (int i = 0; i < 10; ++i)
    files << QString::fromStdString(
        file("handed-" + std::to_string(i) + ".txt", std::string(4096, 'h')).string());
  auto* p = new QProcess(view);
  p->setProgram(QString::fromStdString(program));
  p->setArguments(files);
  p->setProcessChannelMode(QProcess::ForwardedChannels);
  timing_handover = true;
  handover_started = std::chrono::steady_clock::now();
  p->start();
  QTimer::singleShot(60000, view, [] {
    check(false, "the second start's files were staged");
    finish();
  });
}

void on_handover_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  handover(view);
}

void on_loaded(QWebEngineView* view) {
  static bool once = false;
  if (once) return;
  once = true;
  shell_test::sign_in(view, QStringLiteral("alice"), QStringLiteral("alice-password"), [view] {
    drop(view, file("dropped.txt", "a dropped file"));
    poll(view, kChooserTitle, 300, [view](QString title) {
      check(title == QStringLiteral("Send dropped.txt to"),
            "a drop opens the chooser: " + title.toStdString());
      view->page()->runJavaScript(QStringLiteral("document.getElementById('dlg-pick').close();"));
      paste(view);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto out = shell_test::out_dir_arg(argc, argv, "zolt_shell_share");
  if (!out) return 2;
  out_dir = *out;
  program = argv[2];
  if (argc > 3 && std::string(argv[3]) == "handover") {
    shell::Probe probe;
    probe.loaded = on_handover_loaded;
    probe.emitting = [](std::string_view event, const std::string&) {
      if (event != "zolt://share" || !timing_handover) return;
      timing_handover = false;
      const auto ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - handover_started);
      std::printf("timing: a second start handing 10 files until they are staged %.1f ms\n", ms.count());
      std::fflush(stdout);
      QMetaObject::invokeMethod(
          qApp,
          [] {
            check(true, "the second start's files were staged");
            finish();
          },
          Qt::QueuedConnection);
    };
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    return shell::run(qt_argc, qt_argv, &probe);
  }
  auto server = shell_test::serve(shell_test::kAlice);
  if (!server) return 1;
  // Updates on, with no way out: the update feed is https and the proxy at port 9 answers nobody,
  // while the test server (plain http on 127.0.0.1) is reached directly. A build without the
  // update key checks only on a channel named for it.
  ::setenv("ZOLT_UPDATES", "on", 1);
  ::setenv("ZOLT_UPDATE_CHANNEL", "stable", 1);
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  shell::Probe probe;
  probe.loaded = on_loaded;
  return shell_test::run_window(argv[0], probe);
}
