// What the real-window tests share: a tally of checks printed as they pass or fail, the end of
// the run, a wait on the page's answer and the sign-in over the test server.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "shell.hpp"

namespace shell_test {

inline int failures = 0;
inline int passes = 0;

inline void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  ok ? ++passes : ++failures;
}

inline void finish() {
  std::printf("%d passed, %d failed\n", passes, failures);
  std::fflush(stdout);
  QApplication::exit(failures ? 1 : 0);
}

// Generous, for a loaded machine: each wait ends as soon as its condition holds.
constexpr int kTries = 600;  // 60 s at 100 ms

// Runs `script` every `every` ms until it answers a non-empty text (or the tries are spent),
// then hands that text on.
inline void poll(QWebEngineView* view, const QString& script, int tries, std::function<void(QString)> next,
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

// From the sign-in screen to the main screen as `user` of the test server's home.
inline void sign_in(QWebEngineView* view, const QString& user, const QString& password,
                    std::function<void()> next) {
  poll(view, QStringLiteral("document.getElementById('signin').classList.contains('hidden') ? '' : 'signin'"),
       kTries, [=](QString s) {
         check(s == QStringLiteral("signin"), "the sign-in screen");
         view->page()->runJavaScript(QStringLiteral("document.getElementById('si-user').value = %1;"
                                                    "document.getElementById('si-pass').value = %2;"
                                                    "document.getElementById('signin-form').requestSubmit();")
                                         .arg(QStringLiteral("'") + user + QStringLiteral("'"),
                                              QStringLiteral("'") + password + QStringLiteral("'")));
         poll(view,
              QStringLiteral("document.getElementById('main').classList.contains('hidden') ? '' : 'main'"),
              kTries, [=](QString m) {
                check(m == QStringLiteral("main"), "signed in, the main screen");
                next();
              });
       });
}

// The OUT_DIR of a real-window test run as `name OUT_DIR ZOLT_PROGRAM`; nothing once the usage
// is printed.
inline std::optional<std::string> out_dir_arg(int argc, char** argv, const char* name) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR ZOLT_PROGRAM\n", name);
    return std::nullopt;
  }
  return std::string(argv[1]);
}

// Runs the window as `program` with `probe`; a run that checked nothing fails.
inline int run_window(char* program, const shell::Probe& probe) {
  char* qt_argv[] = {program, nullptr};
  const int status = shell::run(1, qt_argv, &probe);
  if (passes == 0) {
    std::printf("%d passed, %d failed\n", passes, failures);
    return 1;
  }
  return status;
}

}  // namespace shell_test
