#include "app/vcam/vcam.hpp"

#include <system_error>

#include "app/lib/files.hpp"
#include "zolt_client/base/log.hpp"

namespace app::vcam {

std::optional<std::filesystem::path> settings_path(const Env& env) {
  auto folder = local_app_folder(env);
  if (!folder) return std::nullopt;
  return *folder / "calls.json";
}

bool load(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  auto bytes = files::read_all(*path);
  if (!bytes) return false;
  auto config = VcamConfig::from_json(*bytes);
  return config && config->virtual_cameras;
}

std::expected<void, std::string> save(bool on, const Env& env) {
  auto path = settings_path(env);
  if (!path) return std::unexpected(std::string("no LOCALAPPDATA"));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string text;
  VcamConfig{on}.serialize(text);
  auto temp = *path;
  temp += ".tmp";
  auto written =
      files::replace(*path, temp, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) return written;
  zolt_client::log::debug("zolt_app_lib::vcam",
                          on ? "calls: virtual cameras on" : "calls: virtual cameras off");
  return {};
}

// The record, compiled once here.
auto VcamConfig::json_table() {
  using jsonrec::field;
  return jsonrec::record<VcamConfig>("Settings",
                                     field("virtual_cameras", &VcamConfig::virtual_cameras).or_default());
}
JSONREC_DEFINE(VcamConfig)
}  // namespace app::vcam
