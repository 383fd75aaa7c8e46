// The virtual-camera setting in calls.json, beside the other per-user files of the application.
#pragma once

#include <expected>
#include <filesystem>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>

#include "app/lib/config.hpp"

namespace app::vcam {

// The content of calls.json. A missing key, or an empty array form, means off.
struct VcamConfig {
  bool virtual_cameras = false;

  friend bool operator==(const VcamConfig&, const VcamConfig&) = default;

  static auto json_table();
  JSONREC_RECORD(VcamConfig)
};

// calls.json in the application's folder under LOCALAPPDATA; none without that variable.
std::optional<std::filesystem::path> settings_path(const Env& env = process_env);

// The stored setting: off whenever there is no location, no readable file or no valid record.
bool load(const std::optional<std::filesystem::path>& path);
inline bool load(const Env& env = process_env) {
  return load(settings_path(env));
}

// Stores the setting: the folder is made when missing and the record replaces calls.json all at
// once through calls.json.tmp. Fails with "no LOCALAPPDATA" or the system's error text.
std::expected<void, std::string> save(bool on, const Env& env = process_env);

}  // namespace app::vcam
