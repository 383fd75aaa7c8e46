#include "zolt_client/base/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace zolt_client::inline base::log {
namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

void set_sink(Sink s) {
  std::lock_guard l(mutex());
  sink() = std::move(s);
}

void write(Level level, std::string_view target, std::string_view text) {
  std::lock_guard l(mutex());
  if (sink()) {
    sink()(level, target, text);
    return;
  }
  if (level == Level::warning)
    std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(text.size()), text.data());
}

}  // namespace zolt_client::inline base::log
