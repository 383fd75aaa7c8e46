/*
 * Turns the JSON text of an update feed into an UpdateFeed and picks the release for one target
 * from it. read_feed is strict: a wrong type, a repeated key, a malformed date or a bad address
 * rejects the whole feed. It accepts two shapes, a `platforms` object with an address and
 * signature for each target, or a single `url` and `signature` at the top level, and pick_release
 * follows the one that was filled. Signatures are only carried along as text here, not verified.
 */
#include <nlohmann/json.hpp>
#include <set>

#include "app/updates/updates.hpp"

namespace app::updates {

namespace {

UpdateError feed_error(std::string text) {
  return {ErrorKind::bad_feed, std::move(text)};
}

// Answers false instead of reading past the end, which makes it the guard for num.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Checks nothing itself: the same range must have passed digits first. num("19:30", 3, 2) goes
// from 3 to 30.
int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// An RFC 3339 date-time ("2026-12-17T19:30:00Z", fractions and offsets allowed); the reason or none.
std::optional<std::string> date_time_fault(std::string_view s) {
  // The order within the condition matters, as each size test comes before the index it guards.
  // Year, month and day stand at 0, 5 and 8.
  if (!digits(s, 0, 4) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2))
    return "premature end of input or invalid date";
  int year = num(s, 0, 4), month = num(s, 5, 2), day = num(s, 8, 2);
  // February is listed with 29 days, and the leap test below takes the last one away: 2028-02-29
  // passes, while 2026-02-29 and 2100-02-29 are out of range.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return "input is out of range";
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return "input is out of range";
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return "input contains invalid characters";
  if (!digits(s, 11, 2) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2))
    return "premature end of input or invalid time";
  // Second 60 is allowed because RFC 3339 has room for leap seconds.
  if (num(s, 11, 2) > 23 || num(s, 14, 2) > 59 || num(s, 17, 2) > 60) return "input is out of range";
  // The fixed part up to the seconds is 19 characters long; a fraction, if there is one, starts
  // right after it.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return "input contains invalid characters";
  }
  // The offset is required, so "2026-12-17T19:30:00" fails here.
  if (at == s.size()) return "premature end of input";
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    if (!digits(s, at + 1, 2) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2))
      return "premature end of input or invalid offset";
    if (num(s, at + 1, 2) > 23 || num(s, at + 4, 2) > 59) return "input is out of range";
    // An offset such as "+02:00" takes six characters: the sign, two digits, a colon and two
    // digits.
    at += 6;
  } else {
    return "input contains invalid characters";
  }
  if (at != s.size()) return "trailing input";
  return std::nullopt;
}

// An absolute URL: a scheme, and a host for http and https.
bool absolute_url(std::string_view url) {
  // An address refused only as insecure_feed still counts as absolute: a package may come over
  // such an address because its signature is checked after the download.
  auto r = check_feed_address(url);
  return r || r.error().kind == ErrorKind::insecure_feed;
}

// Has three outcomes: an error for a value of another type, an empty optional for a missing or
// null key, and otherwise the string, even an empty one. Callers therefore test for the error
// first and for presence second.
std::expected<std::optional<std::string>, UpdateError> text_field(const nlohmann::json& obj,
                                                                  const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected(feed_error(std::string("invalid type for `") + key + "`, expected a string"));
  return it->get<std::string>();
}

// Runs for each platform in the feed, so a malformed entry for another target also rejects the
// feed.
std::expected<FeedPlatform, UpdateError> read_platform(const std::string& name, const nlohmann::json& v) {
  if (!v.is_object())
    return std::unexpected(feed_error("invalid type for platform `" + name + "`, expected an object"));
  auto url = text_field(v, "url");
  if (!url) return std::unexpected(url.error());
  auto sig = text_field(v, "signature");
  if (!sig) return std::unexpected(sig.error());
  if (!*url) return std::unexpected(feed_error("missing field `url`"));
  if (!*sig) return std::unexpected(feed_error("missing field `signature`"));
  if (!absolute_url(**url)) return std::unexpected(feed_error("invalid value for `url`: " + **url));
  return FeedPlatform{std::move(**url), std::move(**sig)};
}

}  // namespace

std::expected<UpdateFeed, UpdateError> read_feed(std::string_view json) {
  // One set of seen keys for each object still open, the innermost last. Two platforms may thus
  // both have a `url`, while two `url` keys in one object are a duplicate.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> twice;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    if (event == E::key && !open.empty()) {
      auto key = parsed.get<std::string>();
      if (!open.back().insert(key).second && !twice) twice = key;
    }
    // Returning false would make the parser drop the value from the document.
    return true;
  };
  // The final false turns exceptions off, so malformed text comes back as a discarded value. The
  // parser accepts repeated keys without complaint, which is why the callback looks for them.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), watch, false);
  if (doc.is_discarded()) return std::unexpected(UpdateError{ErrorKind::transport, "the feed is not JSON"});
  if (twice) return std::unexpected(feed_error("duplicate field `" + *twice + "`"));
  if (!doc.is_object()) return std::unexpected(feed_error("invalid type, expected an update feed object"));

  UpdateFeed feed;
  // `name` is accepted as another spelling of `version`, so having both counts as giving the field
  // twice.
  if (doc.contains("version") && doc.contains("name"))
    return std::unexpected(feed_error("duplicate field `version`"));
  auto version = text_field(doc, doc.contains("name") ? "name" : "version");
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::unexpected(feed_error("missing field `version`"));
  auto parsed = parse_version(strip_v(**version));
  if (!parsed)
    return std::unexpected(
        feed_error("invalid value for `version`: " + **version + " is not a semantic version"));
  feed.version = std::move(*parsed);

  auto notes = text_field(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  feed.notes = std::move(*notes);
  auto date = text_field(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  // The date is only checked; its value is not kept in the feed.
  if (*date)
    if (auto fault = date_time_fault(**date))
      return std::unexpected(feed_error("invalid value for `pub_date`: " + *fault));

  // A null `platforms` counts as absent and makes the top-level fields required. An empty object
  // is accepted here, and pick_release then fails with no_target.
  if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(feed_error("invalid type for `platforms`, expected an object"));
    std::map<std::string, FeedPlatform> platforms;
    for (const auto& [name, entry] : it->items()) {
      auto p = read_platform(name, entry);
      if (!p) return std::unexpected(p.error());
      platforms.emplace(name, std::move(*p));
    }
    feed.platforms = std::move(platforms);
  } else {
    auto url = text_field(doc, "url");
    if (!url) return std::unexpected(url.error());
    auto sig = text_field(doc, "signature");
    if (!sig) return std::unexpected(sig.error());
    if (!*url) return std::unexpected(feed_error("the `url` field was not set on the updater response"));
    if (!*sig)
      return std::unexpected(feed_error("the `signature` field was not set on the updater response"));
    if (!absolute_url(**url)) return std::unexpected(feed_error("invalid value for `url`: " + **url));
    feed.url = std::move(*url);
    feed.signature = std::move(*sig);
  }
  return feed;
}

std::expected<Release, UpdateError> pick_release(const UpdateFeed& feed, std::string_view target) {
  Release r{feed.version.text(), feed.notes, "", ""};
  if (feed.platforms) {
    auto it = feed.platforms->find(std::string(target));
    if (it == feed.platforms->end())
      return std::unexpected(UpdateError{
          ErrorKind::no_target,
          "the platform `" + std::string(target) + "` was not found in the response `platforms` object"});
    r.url = it->second.url;
    r.signature = it->second.signature;
  } else {
    // read_feed has made sure both fields are set when there are no platforms, so the empty
    // fallback matters only for a feed built some other way.
    r.url = feed.url.value_or("");
    r.signature = feed.signature.value_or("");
  }
  return r;
}

}  // namespace app::updates
