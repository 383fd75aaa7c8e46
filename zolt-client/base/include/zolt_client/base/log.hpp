#pragma once
// Log lines of the client core. A line never carries secrets; the sink is replaceable so tests
// and the application decide where lines go.

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace zolt_client::inline base::log {

enum class Level { debug, warning };
using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// The target of a part of the client's lines: "zolt_client::" and the part's name, so that a filter
// on "zolt_client" takes every line of the client and "zolt_client::<part>" one part. A source
// file names its part once: `constexpr log::Target kTarget("rich");`.
template <std::size_t N>
struct Target {
  static constexpr std::string_view kPrefix = "zolt_client::";
  std::array<char, kPrefix.size() + N - 1> text{};
  consteval Target(const char (&part)[N]) {
    for (std::size_t i = 0; i < kPrefix.size(); ++i) text[i] = kPrefix[i];
    for (std::size_t i = 0; i + 1 < N; ++i) text[kPrefix.size() + i] = part[i];
  }
  constexpr operator std::string_view() const { return {text.data(), text.size()}; }
};

// nullptr restores the default: warnings to standard error, debug lines dropped.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view text);
inline void warn(std::string_view target, std::string_view text) {
  write(Level::warning, target, text);
}
inline void debug(std::string_view target, std::string_view text) {
  write(Level::debug, target, text);
}

}  // namespace zolt_client::inline base::log
