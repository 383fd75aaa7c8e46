/*
 * Loads the updater's settings file and falls back to a default FileConfig when it can't be read
 * or parsed, logging only the parse failure.
 */
#include "app/lib/files.hpp"
#include "app/updates/records.hpp"
#include "zolt_client/base/log.hpp"

namespace app::updates {

FileConfig read_file_config(const std::filesystem::path& path) {
  auto bytes = files::read_all(path);
  if (!bytes) return {};
  auto config = FileConfig::from_json(*bytes);
  if (!config) {
    zolt_client::log::warn("app::updates",
                           "updates: ignoring unreadable update.json: " + config.error().text());
    return {};
  }
  return std::move(*config);
}

}  // namespace app::updates
