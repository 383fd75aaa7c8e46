/*
 * Records network requests made while the calling thread holds the client-state lock. `taken` and
 * `given_up` keep a depth per thread, and `network_wait` does nothing at depth zero. Otherwise it
 * logs the request, raises the thread's and the process's counts and remembers the line. A caller
 * can read `waits_under_lock` first and later pass it to `waits_under_lock_since` for the newer
 * requests.
 */
#include "zolt_client/base/lock_rule.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "zolt_client/base/log.hpp"

namespace zolt_client::inline base::lock_rule {
namespace {

constexpr log::Target kTarget("base");

thread_local int held_here = 0;
thread_local std::uint64_t waits_here = 0;
std::atomic<std::uint64_t> waits{0};
std::mutex last_mutex;
std::string last;
// Each distinct request with the count its latest wait brought it to, latest last.
struct Seen {
  std::string line;
  std::uint64_t at;
};
std::deque<Seen> seen;
constexpr std::size_t kSeenKept = 32;

// The path of a URL without its query: what is logged never carries an argument.
std::string_view path_of(std::string_view url) {
  const auto scheme = url.find("://");
  // Starts behind "://" so that its slashes are not taken for the path; "host/a?b=1" gives "/a".
  const auto start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (start == std::string_view::npos) return "/";
  const auto query = url.find('?', start);
  return url.substr(start, query == std::string_view::npos ? std::string_view::npos : query - start);
}

}  // namespace

void taken() {
  ++held_here;
}

void given_up() {
  if (held_here > 0) --held_here;
}

bool held() {
  return held_here > 0;
}

void network_wait(std::string_view method, std::string_view url) {
  if (held_here == 0) return;
  std::string line = std::string(method) + " " + std::string(path_of(url));
  log::debug(kTarget, "network wait under the client-state lock: " + line);
  ++waits_here;
  std::lock_guard l(last_mutex);
  // Counted under the mutex, so the entries of `seen` stay in rising order of `at`.
  const std::uint64_t at = waits.fetch_add(1) + 1;
  // A repeated request moves to the back with its new count, so the 32 places hold distinct lines
  // and the one waited on longest ago drops out.
  std::erase_if(seen, [&](const Seen& s) { return s.line == line; });
  if (seen.size() == kSeenKept) seen.pop_front();
  seen.push_back({line, at});
  last = std::move(line);
}

std::uint64_t waits_under_lock() {
  return waits.load();
}

std::uint64_t waits_under_lock_here() {
  return waits_here;
}

std::string last_wait_under_lock() {
  std::lock_guard l(last_mutex);
  return last;
}

// A request repeated as waits 6 and 7 appears once for a `count` of 5, and not at all for 7.
std::vector<std::string> waits_under_lock_since(std::uint64_t count) {
  std::lock_guard l(last_mutex);
  std::vector<std::string> lines;
  for (const Seen& s : seen)
    if (s.at > count) lines.push_back(s.line);
  return lines;
}

}  // namespace zolt_client::inline base::lock_rule
