// Fixed values of the desktop application and the per-user folder they name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/net/user_agent.hpp"

namespace app {

// The application identifier: a reverse-domain name that names the per-user folders.
inline constexpr std::string_view kAppIdentifier = "example.zolt.desktop";
// The program's version, as the page shows it.
inline constexpr std::string_view kVersion = zolt_client::net::user_agent::kVersion;

// Looks up one environment variable; none when it is not set.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// The XDG data folder joined with the application identifier: $XDG_DATA_HOME, else
// $HOME/.local/share. None when neither names an absolute path (a relative value is invalid by the
// XDG rules and would put the files wherever the process happens to run).
std::optional<std::filesystem::path> xdg_app_folder(const Env& env = process_env);

// LOCALAPPDATA joined with the application identifier. None when the variable is unset, empty or
// not an absolute path: a relative value would put the files wherever the process happens to run.
std::optional<std::filesystem::path> local_app_folder(const Env& env = process_env);

}  // namespace app
