#pragma once
// How much a read costs on the database, counted in the library's own steps: a figure that grows
// with the rows a statement walks and not with the machine's speed.

#include <sqlite3mc/sqlite3.h>

#include <cstdint>
#include <utility>

namespace zolt_testing {

// The steps the database library takes on the connection while `run` runs.
template <class F>
std::int64_t steps_during(sqlite3* db, F&& run) {
  std::int64_t n = 0;
  sqlite3_progress_handler(
      db, 1, [](void* p) { return ++*static_cast<std::int64_t*>(p), 0; }, &n);
  std::forward<F>(run)();
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  return n;
}

}  // namespace zolt_testing
