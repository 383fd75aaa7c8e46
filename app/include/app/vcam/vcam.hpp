// The virtual-camera setting in calls.json, beside the other per-user files of the application.
#pragma once

#include <expected>
#include <filesystem>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
[[nodiscard]] std::expected<void, std::string> save(bool on, const Env& env = process_env);

// Where this system lists its video-capture devices: one folder per device holding its "name".
inline constexpr std::string_view kVideoDevices = "/sys/class/video4linux";

// What `calls_vcam` and `calls_set_vcam` answer.
struct VcamStatus {
  bool supported = true;
  bool on = false;       // the stored setting
  bool applied = false;  // the setting the running web view was started with
  std::vector<std::string> sources;
  std::string json() const;
};

// The names of the video-capture devices under `root`: each device folder's "name" (at most 519
// bytes; invalid UTF-8 replaced), trimmed, in device order (video2 before video10), empty names
// and repeats left out, at most 256 devices.
std::vector<std::string> video_sources(
    const std::filesystem::path& root = std::filesystem::path(kVideoDevices));

VcamStatus status(const Env& env = process_env,
                  const std::filesystem::path& devices = std::filesystem::path(kVideoDevices));

}  // namespace app::vcam
