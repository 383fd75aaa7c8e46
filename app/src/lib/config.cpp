#include "app/lib/config.hpp"

#include <cstdlib>

namespace app {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> local_app_folder(const Env& env) {
  auto base = env("LOCALAPPDATA");
  if (!base || base->empty()) return std::nullopt;
  std::filesystem::path p(*base);
  if (!p.is_absolute()) return std::nullopt;
  return p / kAppIdentifier;
}

}  // namespace app
