/*
 * Filters the client library's log lines by level and target and writes those that pass to
 * standard output, one line per event. install() reads the filter and the colour choice from the
 * environment once, then registers a sink that holds its own copies of both. A line reaching that
 * sink passes Filter::enabled, is laid out by format_line and goes to the library's writer.
 * without_url_queries is not on that path: a caller applies it to text before logging it.
 */
#include "shell/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "zolt_client/base/log.hpp"

namespace shell::log {

namespace {

// Only ASCII letters are folded, so "WARN" and "Warn" both match. An empty or unknown word gives
// nullopt, which parse_filter uses to tell a bare target from a level.
std::optional<Level> parse_level(std::string_view s) {
  struct Name {
    std::string_view name;
    Level level;
  };
  static constexpr Name kNames[] = {{"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
                                    {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& n : kNames)
    if (lower == n.name) return n.level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks characters only, not structure: "a::b" and "a:b" both pass, while "my-app" fails and
// makes parse_filter reject the whole text.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':'))
      return false;
  return true;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
    case Level::off:
      break;
  }
  return "OFF";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::error:
      return "\x1b[31m";
    case Level::warn:
      return "\x1b[33m";
    case Level::info:
      return "\x1b[32m";
    case Level::debug:
      return "\x1b[34m";
    default:
      return "\x1b[35m";
  }
}

}  // namespace

// The longest matching prefix sets the limit, whatever the order of the rules; between equally
// long ones the later wins. With no match the fallback applies.
bool Filter::enabled(Level level, std::string_view target) const {
  Level limit = fallback;
  std::size_t best = 0;
  for (const auto& [prefix, l] : targets) {
    // A prefix matches whole segments: "shell" covers "shell" and "shell::qt" but not "shellfish".
    bool match =
        target == prefix || (target.starts_with(prefix) && target.substr(prefix.size()).starts_with("::"));
    if (match && prefix.size() >= best) best = prefix.size(), limit = l;
  }
  // Compares enumerator numbers, so Level must keep its values rising from off through error to
  // trace.
  return level != Level::off && static_cast<int>(level) <= static_cast<int>(limit);
}

// "warn,shell=debug" gives the fallback warn and one rule, shell at debug. A single bad directive
// rejects the whole text, and so does a text holding nothing but commas and blanks.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view d =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // After the last piece start becomes size + 1, which ends the loop; a trailing comma yields
    // one more, empty piece, which is skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" sets the fallback and cannot name a target.
      // A later bare level replaces an earlier one.
      if (auto l = parse_level(d)) {
        f.fallback = *l;
      } else if (valid_target(d)) {
        f.targets.emplace_back(std::string(d), Level::trace);  // a bare target: everything of it
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim(d.substr(0, eq));
      auto l = parse_level(trim(d.substr(eq + 1)));
      if (!l || !valid_target(target)) return std::nullopt;
      f.targets.emplace_back(std::string(target), *l);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

std::string format_line(long long unix_ms, Level level, std::string_view target, std::string_view text,
                        bool colour) {
  // Splits the time into whole seconds and a rest: 1500 gives 1 s and 500 ms, stamped
  // 1970-01-01T00:00:01.500Z.
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  // UTC, to agree with the Z in the stamp; the _r form fills the local tm, so threads logging at
  // once share no buffer.
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
  std::string out = stamp;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_name(level);
  if (colour) out += "\x1b[0m";
  out += ' ';
  out += target;
  out += ": ";
  // One event is one line: line breaks inside the text are written as escapes.
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// A variable that is set but empty counts as not set.
bool no_colour(const char* v) {
  return v != nullptr && *v != '\0';
}

std::string without_url_queries(std::string_view text) {
  // A URL runs from its scheme to the first space, quote or angle bracket.
  auto ends_url = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\'' || c == '"' || c == '<' || c == '>' ||
           c == '`';
  };
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", at)) {
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    const std::size_t cut = text.find_first_of("?#", mark + 3);
    // The search runs over the rest of the text, so cut may lie past this URL, or be npos, the
    // largest value; either way the URL is copied whole.
    if (cut < end) {
      out.append(text.substr(at, cut - at));
      out.append("?\u2026");
    } else {
      out.append(text.substr(at, end - at));
    }
    // Resuming at the URL's end keeps a "://" inside its query from being taken for another URL.
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

void install() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;  // already installed: start-up goes on
  const char* text = std::getenv(std::string(kFilterVar).c_str());
  Filter filter = text ? parse_filter(text).value_or(Filter{}) : Filter{};
  bool colour = !no_colour(std::getenv("NO_COLOR"));
  zolt_client::log::set_sink(
      [filter, colour](zolt_client::log::Level level, std::string_view target, std::string_view line) {
        // The library's debug lines stay debug and everything else becomes warn, so this sink
        // prints no other level name.
        Level l = level == zolt_client::log::Level::debug ? Level::debug : Level::warn;
        if (!filter.enabled(l, target)) return;
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        // Handed to the log's own writer: a starter that stops reading its pipe holds up nothing.
        zolt_client::log::emit_line(STDOUT_FILENO, format_line(now, l, target, line, colour));
      });
}

}  // namespace shell::log
