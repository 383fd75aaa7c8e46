#pragma once
// Log lines of the client core. A line never carries secrets; the sink is replaceable so tests
// and the application decide where lines go.

#include <functional>
#include <string_view>

namespace zolt_client::log {

enum class Level { debug, warning };
using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// nullptr restores the default: warnings to standard error, debug lines dropped.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view text);
inline void warn(std::string_view target, std::string_view text) {
  write(Level::warning, target, text);
}
inline void debug(std::string_view target, std::string_view text) {
  write(Level::debug, target, text);
}

}  // namespace zolt_client::log
