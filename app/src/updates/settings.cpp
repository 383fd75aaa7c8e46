/*
 * Turns environment variables and update.json into a ready Updates object and supplies the helpers
 * that the update code works with. load_settings is the entry: it reads the file and the
 * variables, lets decide choose between a channel and a reason for being off, then fills in the
 * feed address, the download folder and the shared state machine. auto_check_loop later runs
 * against that object until it is disabled or a sleep is cut short. The remaining functions fill
 * in and check feed addresses and word errors for the user.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "app/updates/updates.hpp"
#include "jsonrec/error.hpp"
#include "zolt_client/base/log.hpp"

namespace app::updates {

namespace {

// The length of the UTF-8 white-space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and fall on the
  // wrong side of the comparisons.
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                               "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                               "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                               "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Counterpart of space_at_start for the end of the text. The multi-byte spaces are two or three
// bytes long, so only suffixes of those lengths are tried, and the match must fill the whole
// suffix: C2 A0 followed by "x" gives 2 for a suffix of 3 and is not counted.
std::size_t space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
    if (space_at_start(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

// Accepts 1 to 32 characters of a-z, 0-9 and '-'. The channel becomes a path segment in feed_url,
// so '/', '.' and '%' must not get through.
bool valid_channel(std::string_view c) {
  if (c.empty() || c.size() > 32) return false;
  for (char ch : c)
    if (!(ch == '-' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again and the loop ends. `from` must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4. A stray continuation byte gives 0 and fails.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0, below the 0x80
    // that two bytes must reach. Surrogates and values past U+10FFFF are refused too.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// An unset, empty or relative value gives nothing, which lets xdg_folder go on to its fallback
// instead of depending on the working directory.
std::optional<std::filesystem::path> absolute(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  std::filesystem::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// $XDG_{name}_HOME, else $HOME/{fallback}, joined with the application identifier.
std::optional<std::filesystem::path> xdg_folder(const Env& env, const char* var, const char* fallback) {
  if (auto p = absolute(env(var))) return *p / kAppIdentifier;
  if (auto home = absolute(env("HOME"))) return *home / fallback / kAppIdentifier;
  return std::nullopt;
}

}  // namespace

// ZOLT_UPDATES outranks the file: an off word disables updates, and an on word overrides
// enabled=false in the file. The channel comes from the variable, then the file, then "stable". A
// development build gets no default channel, so there "on" without a channel still ends up
// disabled with the development reason.
Decision decide(bool development_build, const std::optional<std::string>& updates_var,
                const std::optional<std::string>& channel_var, const FileConfig& file) {
  std::optional<std::string> channel;
  if (channel_var) {
    auto t = trim(*channel_var);
    if (!t.empty()) channel = std::string(t);
  }
  // Stays empty for an unset or unknown word such as "maybe", so the file's setting then decides.
  std::optional<bool> forced;
  if (updates_var) {
    std::string word(trim(*updates_var));
    for (char& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "0" || word == "no" || word == "off" || word == "false") forced = false;
    if (word == "1" || word == "on" || word == "yes" || word == "true") forced = true;
  }
  // Comparing the optional with false is true only when it holds false; an empty one does not
  // match. Writing !forced here would disable updates whenever the variable is unset.
  if (forced == false) return {false, "", std::string(kManagedReason)};
  if (!forced && file.enabled == false) return {false, "", std::string(kManagedReason)};
  if (!channel) channel = file.channel;
  if (!channel) {
    if (development_build) return {false, "", std::string(kDevelopmentReason)};
    channel = "stable";
  }
  // Checked after all sources are merged, so a channel from the file meets the same rule. Letters
  // are not lowered: "Beta" disables updates and is named in the reason.
  if (!valid_channel(*channel))
    return {false, "", "Update channel " + jsonrec::errors::quoted(*channel) + " is not valid."};
  return {true, *channel, ""};
}

std::string feed_url(std::string_view channel) {
  return std::string(kUpdateBase) + "/" + std::string(channel) + "/latest.json";
}

// Fills the placeholders of a feed address, whether their braces are written plainly or
// percent-escaped as %7B and %7D. The version is escaped first, because a '+' may be read as a
// space in a query: "1.2.0+5" goes in as "1.2.0%2B5".
std::string template_feed_url(std::string url, std::string_view current_version) {
  std::string encoded;
  for (unsigned char c : current_version) {
    if (c < 0x20 || c >= 0x7F || c == '+') {
      // Holds '%', two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    } else {
      encoded += static_cast<char>(c);
    }
  }
  const std::pair<std::string_view, std::string_view> order[] = {{"%7B%7Bcurrent_version%7D%7D", encoded},
                                                                 {"%7B%7Btarget%7D%7D", kTarget},
                                                                 {"%7B%7Barch%7D%7D", kArch},
                                                                 {"%7B%7Bbundle_type%7D%7D", kBundleType},
                                                                 {"{{current_version}}", encoded},
                                                                 {"{{target}}", kTarget},
                                                                 {"{{arch}}", kArch},
                                                                 {"{{bundle_type}}", kBundleType}};
  for (const auto& [from, to] : order) replace_all(url, from, to);
  return url;
}

// Maps an error to a short text for display. Related kinds share one sentence, and kinds without
// their own case fall through to the error's own message.
std::string error_text(const UpdateError& e) {
  switch (e.kind) {
    case ErrorKind::bad_feed:
    case ErrorKind::no_release:
      return "the update feed could not be read";
    case ErrorKind::transport:
      switch (e.transport) {
        case Transport::timeout:
          return "the update server did not answer in time";
        case Transport::connect:
          return "no connection to the update server";
        case Transport::status:
          return "the update server answered " + std::to_string(e.status);
        case Transport::other:
          return "the update server could not be reached";
      }
      break;
    case ErrorKind::no_target:
      return "no update for this platform in the feed";
    case ErrorKind::bad_signature:
    case ErrorKind::signed_version_mismatch:
    case ErrorKind::unsigned_version:
      return "the update's signature did not verify";
    default:
      break;
  }
  // The kind's own message, cut to 160 characters (not inside one).
  std::size_t bytes = 0, chars = 0;
  while (bytes < e.text.size() && chars < 160) {
    unsigned char c = e.text[bytes];
    bytes += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  // A sequence cut short at the end of the text can push `bytes` past its size, hence the min.
  return e.text.substr(0, std::min(bytes, e.text.size()));
}

// Returns the first problem found. Malformed addresses are reported as bad_feed_address before the
// scheme is judged, so a well-formed http address gets insecure_feed instead.
std::expected<void, UpdateError> check_feed_address(std::string_view url) {
  auto bad = [](std::string why) {
    return std::unexpected(UpdateError{ErrorKind::bad_feed_address, std::move(why)});
  };
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("relative URL without a base");
  std::string scheme(url.substr(0, colon));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char& c = scheme[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A scheme starts with a letter; digits, '+', '-' and '.' may only follow it.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return bad("relative URL without a base");
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return bad("invalid character in the URL");
  auto rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//")) return bad("empty host");
    // The host part runs to the first '/', '?' or '#'. Without one, find_first_of returns npos and
    // substr clips the huge length to the end of the text.
    auto host = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (host.empty() || host.front() == ':') return bad("empty host");
  }
  if (scheme != "https")
    return std::unexpected(
        UpdateError{ErrorKind::insecure_feed,
                    "The configured updater endpoint must use a secure protocol like `https`."});
  return {};
}

std::int64_t system_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : ms;
}

Updates load_settings(const Env& env, Emit emit, Clock now, bool development_build) {
  FileConfig file;
  if (auto config = xdg_folder(env, "XDG_CONFIG_HOME", ".config"))
    file = read_file_config(*config / "update.json");
  // A variable that is not valid UTF-8 is treated as unset, so decide and its messages see only
  // well-formed text.
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
  };
  Decision d = decide(development_build, text("ZOLT_UPDATES"), text("ZOLT_UPDATE_CHANNEL"), file);

  Updates u;
  if (auto cache = xdg_folder(env, "XDG_CACHE_HOME", ".cache"))
    u.download_folder = *cache / "updates";
  else if (auto data = xdg_app_folder(env))
    u.download_folder = *data / "updates";
  else
    u.download_folder = std::filesystem::temp_directory_path() / "zolt-updates";
  // When disabled, d.channel is empty, so "stable" keeps the feed address well formed.
  u.channel = d.enabled ? d.channel : "stable";
  u.feed_url = feed_url(u.channel);
  std::error_code ec;
  // Downloads do not survive a start, and later code cannot count on this folder existing.
  std::filesystem::remove_all(u.download_folder, ec);  // any failure is ignored

  u.state->emit = std::move(emit);
  u.state->now = std::move(now);
  UpdateMachine& m = u.state->machine;
  m.channel = u.channel;
  // The reason goes into the machine along with the disabled state, so both are set before the
  // object is handed out.
  if (!d.enabled) {
    m.state = UpdateState::disabled;
    m.reason = d.reason;
  }
  return u;
}

// Blocks its caller. A false result from sleep ends the loop at once, and disabled() is asked
// again before every check, so turning updates off takes effect after the current wait.
void auto_check_loop(const Updates& updates, const Sleep& sleep, const std::function<void()>& run_check) {
  if (!sleep(kFirstCheck)) return;
  while (!updates.disabled()) {
    run_check();
    if (!sleep(kCheckInterval)) return;
  }
}

}  // namespace app::updates
