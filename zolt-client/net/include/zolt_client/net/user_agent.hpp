#pragma once
// The user-agent texts every request carries.

#include <optional>
#include <string>
#include <string_view>

namespace zolt_client::net::user_agent {

inline constexpr std::string_view kProduct = "ZOLT";
inline constexpr std::string_view kVersion = "0.14.9";

// product "/" version " (" system "; " system version ["; " architecture] ")" [" " suffix], each
// part cleaned to printable ASCII without '"', '(', ')', ';' and '\', trimmed and cut to 64 bytes;
// an empty product, version, system or system version becomes "unknown".
std::string user_agent(std::string_view product, std::string_view version, std::string_view system,
                       std::string_view system_version,
                       std::optional<std::string_view> architecture = std::nullopt,
                       std::optional<std::string_view> suffix = std::nullopt);

// The kernel release, cleaned; "unknown" when it cannot be read. Computed once per process.
const std::string& system_version();
// "ZOLT/0.14.9 (linux; <release>; <machine>)", computed once per process.
const std::string& api_user_agent();
// The same with the suffix "updater".
const std::string& updater_user_agent();
// "ZOLT/0.14.9", for the media and anonymous clients.
std::string short_user_agent();

}  // namespace zolt_client::net::user_agent
