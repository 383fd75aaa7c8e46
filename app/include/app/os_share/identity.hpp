// The program's identity with the desktop: on this system its desktop entry under the XDG data
// folders ("Open with ZOLT" for files, which then arrive as file arguments of a start or a later
// start). The command line "--zolt-identity status | register [--force] | unregister" manages it,
// writes its one-line result to identity.log and ends the process with 0 or 1.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/config.hpp"

namespace app::os_share {

inline constexpr std::string_view kPackageName = "Tolva.ZOLT";
// The entry's template, beside the executable in an installed copy (a development build has none,
// and so no "Open with ZOLT").
inline constexpr std::string_view kPackageFile = "ZOLT-identity.desktop";
inline constexpr std::string_view kUsage =
    "usage: zolt --zolt-identity register [--force] | unregister | status";

// The four-part version of a version text: 0.14.9 gives 0.14.9.0, 1.2.3-beta.4 gives 1.2.3.5.
std::string package_version(std::string_view version);

struct Package {
  std::string full_name;  // "Tolva.ZOLT_{version}"
  std::string version;    // four numbers joined by "."
};

// What registers the identity; the desktop entries of the XDG data folders here, a fake in tests.
class PackageManager {
 public:
  virtual ~PackageManager() = default;
  // Whether this process runs under a registered identity (never on this system).
  virtual bool has_identity() = 0;
  [[nodiscard]] virtual std::expected<std::vector<Package>, std::string> registered() = 0;
  // Registers the template `package_file` for the executable in `folder` at `version`.
  [[nodiscard]] virtual std::expected<void, std::string> add(const std::filesystem::path& package_file,
                                                             const std::filesystem::path& folder,
                                                             std::string_view version) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> remove(std::string_view full_name) = 0;
};

// The desktop entry "Tolva.ZOLT.desktop" in `applications` (the XDG data folder's
// "applications"), written from the template with the executable `exe` and the version, and the
// icons beside the template ("icons/hicolor/{size}/apps/zolt.png") into the data folder's icons.
std::unique_ptr<PackageManager> desktop_entries(std::filesystem::path applications,
                                                std::filesystem::path exe);

struct Identity {
  PackageManager& manager;
  std::filesystem::path exe;  // the running executable
  std::string version;        // the program's version text
};

[[nodiscard]] std::expected<std::filesystem::path, std::string> msix_path(const Identity& id);
std::string status(const Identity& id);
[[nodiscard]] std::expected<std::string, std::string> register_(const Identity& id, bool force);
std::expected<std::string, std::string> unregister(const Identity& id);
// In the background at a normal start: registers unless there is no template (development build).
void ensure_registered(const Identity& id);

// The identity commands of a command line (`args` with the program path first): none when the
// line is no identity command, else the exit status after identity.log was written in `log_folder`.
std::optional<int> handle_command_line(std::span<const std::string> args, const Identity& id,
                                       const std::optional<std::filesystem::path>& log_folder);
// The same for this process: its executable, the XDG data folders of `env`.
std::optional<int> handle_command_line(int argc, char** argv, const Env& env = process_env);

}  // namespace app::os_share
