#pragma once
// Log lines of the client core. A line never carries secrets; the sink is replaceable so tests
// and the application decide where lines go.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// nullptr restores the default: warnings to standard error (through emit_line), debug lines
// dropped.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view text);
inline void warn(std::string_view target, std::string_view text) {
  write(Level::warning, target, text);
}
inline void debug(std::string_view target, std::string_view text) {
  write(Level::debug, target, text);
}

// One line for the stream `fd` (standard output or error), written by a thread of its own: the
// caller never waits for the stream, so a reader that stops reading (a full pipe) holds up no
// sync loop and no command. Past 1,000 lines or 1 MiB waiting, lines are dropped and counted, and
// the count is written before the next line that goes out.
void emit_line(int fd, std::string line);
// Lines dropped since the start, for tests.
std::uint64_t dropped_lines();
// Whether every line handed over has been written.
bool lines_written();

}  // namespace zolt_client::inline base::log
