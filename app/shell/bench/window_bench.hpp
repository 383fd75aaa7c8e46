// What the window benchmarks share: the page looked at every 10 ms (the figures wait on it), and a
// failure that ends the run.
#pragma once

#include <QApplication>
#include <QWebEngineView>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "../tests/shell_probe.hpp"

namespace window_bench {

inline void poll10(QWebEngineView* view, const QString& script, int tries,
                   std::function<void(QString)> next) {
  shell_test::poll(view, script, tries, std::move(next), 10);
}

inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  QApplication::exit(1);
}

}  // namespace window_bench
