/*
 * Assembles the client's configuration from built-in tables, given values and environment
 * variables, then resolves home names to base URLs. Pinned keys, home URLs and witnesses are
 * derived from the homes and the API address, so those two must be final before the tables are
 * read; the witness variables are applied last because they override the derived values. The
 * lookups home_url and home_urls work on the finished Config, and is_dns_host_name filters names
 * that have no configured address. The remaining helpers match a URL to a home and pick a picture
 * out of avatar JSON.
 */
#include "zolt_client/net/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "jsonrec/utf8.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace zolt_client::net {
namespace {

// The rows hold views, so the text they point at must last as long as the program, as string
// literals do.
struct BuiltinHomeKey {
  std::string_view home, kid, key;
};
struct BuiltinHomeUrl {
  std::string_view home, url;
};
struct BuiltinWitness {
  std::string_view id, key;
};

// Empty on purpose (see kBuiltinApi); rows keep the table order when filled.
constexpr std::array<BuiltinHomeKey, 0> kHomeKeys{};
constexpr std::array<BuiltinHomeUrl, 0> kHomeUrls{};
constexpr std::array<BuiltinWitness, 0> kWitnesses{};

}  // namespace

// Keys by home, several rows of one home kept in table order. A home listed in `homes` is skipped,
// so an address set by hand does not inherit the keys pinned for the built-in one.
std::map<std::string, std::vector<zolt_proto::HomeKey>> default_home_endpoints(
    const std::map<std::string, std::string>& homes) {
  std::map<std::string, std::vector<zolt_proto::HomeKey>> out;
  for (const auto& row : kHomeKeys) {
    if (homes.contains(std::string(row.home))) continue;
    out[std::string(row.home)].push_back({std::string(row.kid), std::string(row.key)});
  }
  return out;
}

std::map<std::string, std::vector<std::string>> default_home_urls(
    const std::map<std::string, std::string>& homes) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row : kHomeUrls) {
    // Needed for precedence: home_urls looks in this map before it falls back to `homes`, so a
    // built-in row kept here would win over the address set by hand.
    if (homes.contains(std::string(row.home))) continue;
    out[std::string(row.home)].push_back(std::string(row.url));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> pinned_api_keys(std::string_view api) {
  std::vector<std::pair<std::string, std::string>> out;
  // Compared as exact text: the built-in address with an added trailing slash counts as another
  // API and gets no built-in witnesses.
  if (api != kBuiltinApi) return out;
  for (const auto& w : kWitnesses) out.emplace_back(std::string(w.id), std::string(w.key));
  return out;
}

Config config_for(std::string api, std::map<std::string, std::string> homes) {
  Config c;
  c.api = api.empty() ? std::string(kBuiltinApi) : std::move(api);
  c.homes = std::move(homes);
  // From here on the members are read, not the parameters, which have been moved from.
  c.pinned_home_keys = default_home_endpoints(c.homes);
  c.home_urls = default_home_urls(c.homes);
  c.witnesses = pinned_api_keys(c.api);
  return c;
}

Config default_endpoints() {
  return config_for(std::string(kBuiltinApi), {});
}

namespace {

// Reads "id:key" pairs separated by commas. An entry lacking a colon, an id or a key is skipped
// without an error, and only the first colon splits: "a:1,b,:2,c:3:4" gives (a, 1) and (c, 3:4).
std::vector<std::pair<std::string, std::string>> parse_witnesses(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) continue;
    out.emplace_back(std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1)));
  }
  return out;
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first '=', so a value may contain more of them: "A=b=c" is A with "b=c".
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

namespace {

// The witness variables, when set, replace the built-in witnesses of the API and the quorum.
void apply_witness_setting(Config& c, const Environment& env) {
  // These point into `env`, which outlives them. When a name occurs twice the last valid entry
  // wins, and null means the variable was not set.
  const std::string* witnesses = nullptr;
  const std::string* quorum = nullptr;
  for (const auto& [name, value] : env) {
    if (!jsonrec::utf8::valid(name) || !jsonrec::utf8::valid(value)) continue;
    if (name == kWitnessesVar) witnesses = &value;
    if (name == kWitnessQuorumVar) quorum = &value;
  }
  if (witnesses) c.witnesses = parse_witnesses(*witnesses);
  if (quorum) {
    std::uint64_t q = 0;
    auto [end, ec] = std::from_chars(quorum->data(), quorum->data() + quorum->size(), q);
    // The whole text must be one decimal number that fits 64 bits. "3" is taken; "", "3x", "-1" or
    // an overflowing number leaves the quorum as it was.
    if (ec == std::errc{} && end == quorum->data() + quorum->size() && !quorum->empty()) c.witness_quorum = q;
  }
}

}  // namespace

Config config_from_env(const Environment& env) {
  constexpr std::string_view kHomePrefix = "ZOLT_HOME_";
  Config c = default_endpoints();
  for (const auto& [name, value] : env) {
    if (!jsonrec::utf8::valid(name) || !jsonrec::utf8::valid(value)) continue;
    if (name == "ZOLT_API") {
      c.api = value;
    } else if (name.starts_with(kHomePrefix)) {
      std::string home = name.substr(kHomePrefix.size());
      // Variable names cannot conveniently hold dots, so '_' stands for one and ASCII capitals are
      // lowered: ZOLT_HOME_EXAMPLE_ORG sets the home "example.org".
      for (char& ch : home)
        ch = ch == '_' ? '.' : (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      c.homes[home] = value;
    }
  }
  // The values from default_endpoints were derived before the loop changed the API and homes, so
  // all three are computed again, and only then may the witness variables replace them.
  c.pinned_home_keys = default_home_endpoints(c.homes);
  c.home_urls = default_home_urls(c.homes);
  c.witnesses = pinned_api_keys(c.api);
  apply_witness_setting(c, env);
  return c;
}

// The given API and homes stand: ZOLT_API and the ZOLT_HOME_ variables are not consulted here,
// only the witness settings.
Config restored_config(std::string api, std::map<std::string, std::string> homes, const Environment& env) {
  Config c = config_for(std::move(api), std::move(homes));
  apply_witness_setting(c, env);
  return c;
}

Config config_from_env() {
  return config_from_env(process_environment());
}

bool is_dns_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = name;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // An empty label also covers a leading, doubled or trailing dot, so "example.org." is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // A numeric last label makes the resolver read the name as an IPv4 address ("10.1", "0x7f.1").
  auto digits = [](std::string_view s, bool hex) {
    return std::all_of(s.begin(), s.end(), [hex](char c) {
      return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
  };
  if (digits(last, false)) return false;
  // The digit test is true for empty text, so a bare "0x" counts as numeric and is refused as
  // well.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      digits(last.substr(2), true))
    return false;
  return true;
}

std::expected<std::string, Error> home_url(const Config& config, std::string_view home) {
  // A configured address is returned as it stands, without the host name test, so it may carry a
  // port, an IP address or another scheme.
  if (auto it = config.homes.find(std::string(home)); it != config.homes.end()) return it->second;
  // Home names come from peers and servers: only a plain host name becomes an address, so that a
  // home such as "192.168.1.1:8443" cannot point the client at the local network.
  if (!is_dns_host_name(home))
    return std::unexpected(
        Error::security("home \"" + std::string(home) + "\" is not a DNS host name; not contacted"));
  return "https://" + std::string(home);
}

std::expected<std::vector<std::string>, Error> home_urls(const Config& config, std::string_view home) {
  // An empty list counts as absent, so a successful result holds at least one URL.
  if (auto it = config.home_urls.find(std::string(home)); it != config.home_urls.end() && !it->second.empty())
    return it->second;
  auto one = home_url(config, home);
  if (!one) return std::unexpected(std::move(one.error()));
  return std::vector<std::string>{std::move(*one)};
}

// True when the URL lies under the home's base address, or is https on the home's host or a
// subdomain of it.
bool url_belongs_to_home(std::string_view url, std::string_view base, std::string_view home) {
  if (url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/') return true;
  constexpr std::string_view https = "https://";
  if (!url.starts_with(https)) return false;
  std::string_view rest = url.substr(https.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == home) return true;
  // The character before the suffix must be a dot. For home "example.org", "cdn.example.org" has
  // one at index 15 - 11 - 1 = 3, while "badexample.org" has 'd' at index 2 and fails. The size
  // test keeps that index in range.
  return host.size() > home.size() + 1 && host.ends_with(home) && host[host.size() - home.size() - 1] == '.';
}

std::optional<std::string> home_picture_url(const nlohmann::json& avatar) {
  if (avatar.is_string()) return avatar.get<std::string>();
  if (!avatar.is_object()) return std::nullopt;
  // Tried in this order, so "origin" wins over the sized variants; a key with an empty or
  // non-string value falls through to the next.
  for (const char* key : {"origin", "1024", "500x500", "400x400", "200x200", "240", "120x120", "50x50"}) {
    auto it = avatar.find(key);
    if (it != avatar.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  // No preferred key was usable: takes the first value that starts with "http", in the object's
  // key order rather than by size.
  for (const auto& [key, value] : avatar.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().starts_with("http"))
      return value.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace zolt_client::net
