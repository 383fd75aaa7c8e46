/*
 * Parses, prints and orders version numbers with semantic-versioning syntax, and decides whether a
 * feed's version should replace the running one. parse_version splits the text into numbers,
 * pre-release and build lists, and compare walks those in that order. Build identifiers also count
 * in the ordering, which semantic versioning itself ignores.
 */
#include <charconv>

#include "app/updates/updates.hpp"

namespace app::updates {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Rejects leading zeros, so "01" fails while "0" passes, and values that overflow 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at dots and requires every part to be non-empty, so "", "a..b" and "a." give nothing.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool no_leading_zero) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    if (!identifier_chars(part)) return std::nullopt;
    // Only purely numeric parts are held to this: "01" fails, "0a" passes.
    if (no_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Two digit strings by their value.
int by_value(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer string is the larger number. This orders identifiers too
  // long for any integer type.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int ascii(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first difference decides; if one list is a prefix of the other, the shorter ranks lower.
// Numeric identifiers rank below those with letters.
int identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool da = all_digits(a[i]), db = all_digits(b[i]);
    int c = 0;
    if (da && db) {
      c = by_value(a[i], b[i]);
      // Build identifiers may carry leading zeros, so equal values are told apart by length: "1"
      // ranks below "01".
      if (c == 0 && build && a[i].size() != b[i].size()) c = a[i].size() < b[i].size() ? -1 : 1;
    } else if (da != db) {
      c = da ? -1 : 1;
    } else {
      c = ascii(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is cut off first because it may contain '-': in "1.2.3+a-b" nothing is a
  // pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  const std::uint64_t na[] = {a.major, a.minor, a.patch}, nb[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i)
    if (na[i] != nb[i]) return na[i] < nb[i] ? -1 : 1;
  // A version without a pre-release ranks above the same version with one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = identifier_lists(a.pre, b.pre, false)) return c;
  // 1.2.3 ranks below 1.2.3+1, since an empty build list is the shorter one.
  return identifier_lists(a.build, b.build, true);
}

// The stable channel refuses any pre-release, even one with higher numbers. An equal version is
// not newer.
bool is_newer(const Version& feed, const Version& current, std::string_view channel) {
  if (channel == "stable" && !feed.pre.empty()) return false;
  return compare(feed, current) > 0;
}

// Removes every leading 'v', so "vv1.2.0" becomes "1.2.0".
std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace app::updates
