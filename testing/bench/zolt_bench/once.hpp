// A benchmark run once in the tests (scripts/bench-once sets ZOLT_BENCH_ONCE) is there to show
// that each case still runs and prints every figure, not to time it: a case whose size or number
// of iterations is fixed takes a small one there, and `make bench` times the full one.
#pragma once

#include <cstdlib>

namespace zolt_bench {

[[nodiscard]] inline bool once() {
  static const bool set = [] {
    const char* v = std::getenv("ZOLT_BENCH_ONCE");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return set;
}

// `full` when timed, `small` in the tests.
template <class T>
[[nodiscard]] T sized(T full, T small) {
  return once() ? small : full;
}

}  // namespace zolt_bench
