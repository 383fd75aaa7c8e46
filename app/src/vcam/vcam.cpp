/*
 * Keeps the virtual-camera switch in calls.json and reports it together with the names of the
 * video devices found on the machine. save writes the setting, and status gathers the saved value,
 * the flag taken at program start and a fresh device scan, which VcamStatus::json turns into text.
 * Reading problems are not reported: a setting that cannot be read counts as off, and a device
 * that cannot be read is left out.
 */
#include "app/vcam/vcam.hpp"

#include <algorithm>
#include <fstream>
#include <jsonrec/generic.hpp>
#include <jsonrec/utf8.hpp>
#include <system_error>

#include "app/calls/flags.hpp"
#include "app/lib/files.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/log.hpp"

namespace app::vcam {

std::optional<std::filesystem::path> settings_path(const Env& env) {
  auto folder = local_app_folder(env);
  if (!folder) return std::nullopt;
  return *folder / "calls.json";
}

// A missing folder, an unreadable file and text that does not parse all give false.
bool load(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  auto bytes = files::read_all(*path);
  if (!bytes) return false;
  auto config = VcamConfig::from_json(*bytes);
  return config && config->virtual_cameras;
}

// The folder must exist before the file is written. The text goes through a ".tmp" name beside the
// target, so both are in the same folder.
std::expected<void, std::string> save(bool on, const Env& env) {
  auto path = settings_path(env);
  if (!path) return std::unexpected(std::string("no LOCALAPPDATA"));
  std::error_code ec;
  zolt_client::make_private_folders(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::string text;
  VcamConfig{on}.serialize(text);
  auto temp = *path;
  temp += ".tmp";
  auto written =
      files::replace(*path, temp, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) return written;
  zolt_client::log::debug("app::vcam", on ? "calls: virtual cameras on" : "calls: virtual cameras off");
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

namespace app::vcam {

namespace {

std::string_view trim_blank(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Invalid UTF-8 becomes U+FFFD, one for each byte that starts no well-formed sequence.
std::string replace_invalid(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = jsonrec::utf8::next(text, pos)) {
      jsonrec::utf8::append(out, *c);
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

// "video2" before "video10": shorter names first, then by their bytes.
bool device_order(const std::string& a, const std::string& b) {
  // Length first gives numeric order for names with a common prefix: "video2" has 6 characters and
  // "video10" has 7, though by bytes "video10" would come first.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr std::size_t kMaxDevices = 256;
constexpr std::size_t kNameBytes = 520;

}  // namespace

std::vector<std::string> video_sources(const std::filesystem::path& root) {
  std::vector<std::string> devices;
  std::error_code ec;
  // The error-code forms do not throw on a failed open or step, so a missing root gives an empty
  // list and a failure midway keeps the names read so far.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    devices.push_back(it->path().filename().string());
  std::sort(devices.begin(), devices.end(), device_order);
  // Cut after sorting, because directory order is unspecified and the devices kept would otherwise
  // vary.
  if (devices.size() > kMaxDevices) devices.resize(kMaxDevices);
  std::vector<std::string> out;
  for (const auto& device : devices) {
    // Only the first bytes are read: a name that does not fit is left out.
    std::ifstream f(root / device / "name", std::ios::binary);
    if (!f) continue;
    std::string raw(kNameBytes, '\0');
    f.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<std::size_t>(f.gcount()));
    // A full buffer means the name may go on, so 519 bytes are accepted and 520 are skipped.
    if (raw.size() >= kNameBytes) continue;
    raw = raw.substr(0, raw.find('\0'));
    std::string name(trim_blank(replace_invalid(raw)));
    // Devices sharing a name are listed once, at the place of the first.
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string VcamStatus::json() const {
  // In the record's field order (a JSON object of the toolkit would sort its keys).
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // dump() quotes and escapes the names. It throws on invalid UTF-8, which replace_invalid has
  // already removed from the names video_sources returns.
  return std::string("{\"supported\":") + flag(supported) + ",\"on\":" + flag(on) +
         ",\"applied\":" + flag(applied) + ",\"sources\":" + nlohmann::json(sources).dump() + "}";
}

VcamStatus status(const Env& env, const std::filesystem::path& devices) {
  VcamStatus s;
  s.on = load(env);
  // Read from the running program rather than the file, so it can differ from `on` after a save
  // until the next start.
  s.applied = app::calls::vcam_at_start.load();
  s.sources = video_sources(devices);
  return s;
}

}  // namespace app::vcam
