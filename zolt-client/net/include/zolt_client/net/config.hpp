#pragma once
// Where the messaging server and each home are reached, and which keys are built in for them.

#include <cstdint>
#include <expected>
#include <jsonrec/generic.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::net {

// The built-in messaging server. The built-in witness and home tables are empty: this build
// pins no maker keys, so every home's keys are fetched and a key-transparency witness must be
// configured explicitly.
inline constexpr std::string_view kBuiltinApi = "https://api.zolt.example";
inline constexpr std::uint64_t kKtSince = 1794200705;

struct Config {
  std::string api;
  std::vector<std::pair<std::string, std::string>> witnesses;  // witness id, base64 key
  std::map<std::string, std::string> homes;                    // per-home base URL overrides
  std::map<std::string, std::vector<zolt_proto::HomeKey>> pinned_home_keys;
  std::map<std::string, std::vector<std::string>> home_urls;
  std::uint64_t witness_quorum = 1;
  std::uint64_t kt_since = kKtSince;
};

Config default_endpoints();
std::map<std::string, std::vector<zolt_proto::HomeKey>> default_home_endpoints(
    const std::map<std::string, std::string>& homes);
std::map<std::string, std::vector<std::string>> default_home_urls(
    const std::map<std::string, std::string>& homes);
std::vector<std::pair<std::string, std::string>> pinned_api_keys(std::string_view api);

// The configuration of a session from its two stored members (empty api: the built-in one).
Config config_for(std::string api, std::map<std::string, std::string> homes);

// Environment variables as name and value, in any order.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment process_environment();

// A messaging server other than the built-in one has no built-in witnesses; these variables name
// the witnesses to trust for it: "id:key" entries separated by ",", and the quorum in decimal.
inline constexpr std::string_view kWitnessesVar = "ZOLT_KT_WITNESSES";
inline constexpr std::string_view kWitnessQuorumVar = "ZOLT_KT_QUORUM";

// The configuration at sign-in: the built-in one, `ZOLT_API` (when valid UTF-8) as the API, every
// `ZOLT_HOME_{NAME}` as a home override (name lower-cased, "_" as "."), the derived tables
// recomputed, then the witness variables above applied when set. Variables that are not valid
// UTF-8 are ignored.
Config config_from_env(const Environment& env);
Config config_from_env();
// The configuration of a restored session: its stored api and homes (`config_for`), then the
// witness variables applied as at sign-in, so a restart audits exactly as the sign-in did.
Config restored_config(std::string api, std::map<std::string, std::string> homes, const Environment& env);

// A plain DNS host name: labels of ASCII letters, digits and inner hyphens, no port, user info,
// path or IP literal (a numeric last label counts as one).
bool is_dns_host_name(std::string_view name);

// The home's entry in `homes` when it has one (tests and private homes name their address there);
// otherwise "https://{home}" for a home that is a DNS host name, and a Security error for any other
// home, before any request is made.
[[nodiscard]] std::expected<std::string, Error> home_url(const Config& config, std::string_view home);
std::expected<std::vector<std::string>, Error> home_urls(const Config& config, std::string_view home);

// Whether a URL met in a home's reply may be fetched as the home's own.
bool url_belongs_to_home(std::string_view url, std::string_view base, std::string_view home);
// The picture URL chosen from the `avatar` member of a home's account document.
std::optional<std::string> home_picture_url(const nlohmann::json& avatar);

}  // namespace zolt_client::net
