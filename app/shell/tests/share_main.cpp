// The real window over the loopback test server, headless: signed in, a file dropped on the
// window and files copied in a file manager (put on the X clipboard by xclip) and pasted into the
// page open the share-in chooser naming them.
//
//   zolt_shell_share OUT_DIR ZOLT_PROGRAM   (run by run-smoke.sh on a virtual display)
//   zolt_shell_share OUT_DIR ZOLT_PROGRAM handover   times a second start of ZOLT_PROGRAM handing
//   10 files over until they are staged (tests/bench-shell.sh takes the median of several runs)
#include <unistd.h>

#include <QApplication>
#include <QDropEvent>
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
#include "zolt_testserver/launcher.hpp"

namespace {

using shell_test::check;
using shell_test::finish;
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

void paste(QWebEngineView* view) {
  if (std::getenv("QT_QPA_PLATFORM") && std::string(std::getenv("QT_QPA_PLATFORM")) == "offscreen") {
    std::printf("skip: no X display for xclip\n");
    finish();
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
  const std::string list = "copy\n" + QUrl::fromLocalFile(QString::fromStdString(a.string())).toEncoded().toStdString() +
                           "\n" + QUrl::fromLocalFile(QString::fromStdString(b.string())).toEncoded().toStdString();
  xclip->write(list.data(), static_cast<qint64>(list.size()));
  xclip->closeWriteChannel();
  xclip->waitForFinished(5000);  // it forks to serve the selection and the parent ends
  QTimer::singleShot(300, view, [view] {
    view->page()->runJavaScript(QStringLiteral(
        "document.dispatchEvent(new ClipboardEvent('paste', {clipboardData: new DataTransfer()}));"));
    poll(view, kChooserTitle, 300, [](QString title) {
      check(title == QStringLiteral("Share: copied one.txt, copied-two.txt"),
            "pasted files open the chooser: " + title.toStdString());
      finish();
    });
  });
}

// A later start of the program naming 10 files; the backend tells the page once they are staged.
void handover(QWebEngineView* view) {
  QStringList files;
  for (int i = 0; i < 10; ++i)
    files << QString::fromStdString(file("handed-" + std::to_string(i) + ".txt", std::string(4096, 'h')).string());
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
      check(title == QStringLiteral("Send dropped.txt to"), "a drop opens the chooser: " + title.toStdString());
      view->page()->runJavaScript(QStringLiteral("document.getElementById('dlg-pick').close();"));
      paste(view);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zolt_shell_share OUT_DIR ZOLT_PROGRAM\n");
    return 2;
  }
  out_dir = argv[1];
  program = argv[2];
  if (argc > 3 && std::string(argv[3]) == "handover") {
    shell::Probe probe;
    probe.loaded = on_handover_loaded;
    probe.emitting = [](std::string_view event, const std::string&) {
      if (event != "zolt://share" || !timing_handover) return;
      timing_handover = false;
      const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - handover_started);
      std::printf("timing: a second start handing 10 files until they are staged %.1f ms\n", ms.count());
      std::fflush(stdout);
      QMetaObject::invokeMethod(qApp, [] {
        check(true, "the second start's files were staged");
        finish();
      }, Qt::QueuedConnection);
    };
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    return shell::run(qt_argc, qt_argv, &probe);
  }
  auto server = zolt_testserver::Server::start({"--account", "alice@zolt.test:alice-password"});
  if (!server) {
    std::fprintf(stderr, "the test server did not start: %s\n", server.error().c_str());
    return 1;
  }
  for (const auto& [k, v] : server->info().env) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("ZOLT_UPDATES", "off", 1);
  shell::Probe probe;
  probe.loaded = on_loaded;
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  const int status = shell::run(qt_argc, qt_argv, &probe);
  if (shell_test::passes == 0) {
    std::printf("%d passed, %d failed\n", shell_test::passes, shell_test::failures);
    return 1;
  }
  return status;
}
