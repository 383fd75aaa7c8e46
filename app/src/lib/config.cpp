/*
 * Reads environment variables and derives the app's data folder from them. The folder functions
 * take the lookup as a parameter, so they work with any source of variables.
 */
#include "app/lib/config.hpp"

#include <cstdlib>

namespace app {

std::optional<std::string> process_env(std::string_view name) {
  // Copied into a string first, because getenv needs a terminating zero that a view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> xdg_app_folder(const Env& env) {
  auto absolute = [](const std::optional<std::string>& v) -> std::optional<std::filesystem::path> {
    if (!v || v->empty()) return std::nullopt;
    std::filesystem::path p(*v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  // An empty or relative value counts as unset, so XDG_DATA_HOME=data falls through to HOME.
  if (auto data = absolute(env("XDG_DATA_HOME"))) return *data / kAppIdentifier;
  if (auto home = absolute(env("HOME"))) return *home / ".local/share" / kAppIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_folder(const Env& env) {
  auto base = env("LOCALAPPDATA");
  if (!base || base->empty()) return std::nullopt;
  std::filesystem::path p(*base);
  if (!p.is_absolute()) return std::nullopt;
  return p / kAppIdentifier;
}

}  // namespace app
