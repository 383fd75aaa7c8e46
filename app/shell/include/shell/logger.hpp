// The process's logger: one line per event on standard output with time, level, target and text.
// The level filter comes from ZOLT_LOG ("warn" when absent or unreadable): a default level and
// "target=level" directives separated by commas, the longest matching target prefix winning,
// e.g. "info,assets=debug".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::log {

inline constexpr std::string_view kFilterVar = "ZOLT_LOG";

enum class Level { off = 0, error, warn, info, debug, trace };

struct Filter {
  Level fallback = Level::warn;
  std::vector<std::pair<std::string, Level>> targets;
  bool enabled(Level level, std::string_view target) const;
};

// None when any directive does not parse (the caller then uses "warn").
std::optional<Filter> parse_filter(std::string_view text);

// "2026-12-16T06:53:26.123Z WARN target: text", with the level coloured when `colour`.
std::string format_line(long long unix_ms, Level level, std::string_view target, std::string_view text,
                        bool colour);

// Whether NO_COLOR asks for no colour: set to a non-empty text.
bool no_colour(const char* no_color_value);

// A page's console text for the log, with the query and fragment of every URL in it cut to "?…":
// the engine's own messages name whole request URLs, and the conference server's access token
// travels in one.
std::string without_url_queries(std::string_view text);

// Installs the logger as the sink of every log line of the program. A second call changes nothing.
void install();

}  // namespace shell::log
