/*
 * Registers the program with the desktop as a share target and answers the "--zolt-identity"
 * command line. The free functions work through the PackageManager in Identity; here that is
 * DesktopEntries, which writes a desktop entry and icons from a template beside the executable.
 * register_ compares the wanted four-part version with the registered ones and adds the package
 * only if none matches or it is forced. The version line that add writes into the entry is what
 * registered reads back later, so the two must agree on its form.
 */
#include "app/os_share/identity.hpp"

#include <charconv>
#include <fstream>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/lib/files.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/log.hpp"

namespace app::os_share {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdentityTarget = "app::os_share";
constexpr std::string_view kVersionKey = "X-ZOLT-Version=";

// Reads a whole piece as a number, with one leading "+" allowed. An empty piece, trailing
// characters as in "12a", or a value beyond 32 bits gives nothing.
std::optional<std::uint32_t> number_of(std::string_view piece) {
  if (piece.starts_with("+")) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

// A desktop entry's Exec argument: quoted, with the characters the entry format reserves escaped.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Two backslashes, because the entry's value is unescaped once as a string and then again as a
    // quoted argument: "$" is written as two backslashes and "$".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A single "%" would start a field code such as the %F that add appends.
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The entry's icon (its "Icon=zolt"), one file a size, in the hicolor theme's layout: beside the
// template as installed copies carry it, and in the XDG data folder's icons where the desktop looks.
constexpr std::string_view kIconSizes[] = {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"};
fs::path icon_in(const fs::path& icons, std::string_view size) {
  return icons / "hicolor" / size / "apps" / "zolt.png";
}

// At most one package exists here, the desktop entry, and its file is the whole record of the
// registration.
class DesktopEntries final : public PackageManager {
 public:
  DesktopEntries(fs::path applications, fs::path exe) : dir_(std::move(applications)), exe_(std::move(exe)) {}
  bool has_identity() override { return false; }

  // No entry file means an empty list, not an error. An entry without a version line gets an empty
  // version, which equals no result of package_version, so register_ writes it anew.
  std::expected<std::vector<Package>, std::string> registered() override {
    std::vector<Package> out;
    std::error_code ec;
    if (!fs::exists(entry(), ec)) return out;
    std::ifstream in(entry());
    if (!in) return std::unexpected("cannot read " + entry().string());
    std::string line, version;
    while (std::getline(in, line))
      if (line.starts_with(kVersionKey)) version = line.substr(kVersionKey.size());
    out.push_back({std::string(kPackageName) + "_" + version, version});
    return out;
  }

  std::expected<void, std::string> add(const fs::path& package_file, const fs::path&,
                                       std::string_view version) override {
    std::ifstream in(package_file);
    if (!in) return std::unexpected("cannot read " + package_file.string());
    std::ostringstream text;
    std::string line;
    while (std::getline(in, line)) {
      // The template's own lines for these keys are dropped, because the ones for this executable
      // and version are written right after the group's header.
      if (line.starts_with("Exec=") || line.starts_with(kVersionKey)) continue;
      text << line << '\n';
      if (line == "[Desktop Entry]")
        text << "Exec=" << exec_quoted(exe_.string()) << " %F\n" << kVersionKey << version << '\n';
    }
    std::error_code ec;
    zolt_client::make_private_folders(dir_, ec);
    if (ec) return std::unexpected(ec.message());
    const std::string body = text.str();
    auto written = put(entry(), {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    if (!written) return std::unexpected(std::move(written.error()));
    // The icons the template's folder has go with it; a size it lacks is drawn from the others.
    for (std::string_view size : kIconSizes) {
      const fs::path from = icon_in(package_file.parent_path() / "icons", size);
      if (!fs::is_regular_file(from, ec)) continue;
      const fs::path to = icon_in(icons(), size);
      fs::create_directories(to.parent_path(), ec);
      auto icon = put(to, files::read_all(from).value_or(std::vector<std::uint8_t>()));
      if (!icon) return std::unexpected("icon " + std::string(size) + ": " + icon.error());
    }
    return {};
  }

  // The name is ignored, as there is only one entry. Removing a file that is already gone is no
  // error, and the icons' results are not checked.
  std::expected<void, std::string> remove(std::string_view) override {
    std::error_code ec;
    fs::remove(entry(), ec);
    if (ec) return std::unexpected(ec.message());
    for (std::string_view size : kIconSizes) fs::remove(icon_in(icons(), size), ec);
    return {};
  }

 private:
  fs::path entry() const { return dir_ / (std::string(kPackageName) + ".desktop"); }
  // Beside the applications folder: "share/applications" gives "share/icons".
  fs::path icons() const { return dir_.parent_path() / "icons"; }
  // Written whole beside `to` first, then renamed over it.
  static std::expected<void, std::string> put(const fs::path& to, std::span<const std::uint8_t> bytes) {
    auto temp = to;
    temp += ".tmp";
    return files::replace(to, temp, bytes, 0644);
  }
  fs::path dir_;
  fs::path exe_;
};

}  // namespace

std::string package_version(std::string_view version) {
  const auto dash = version.find('-');
  const std::string_view core = version.substr(0, dash);
  std::uint32_t nums[3] = {0, 0, 0};
  std::size_t i = 0, start = 0;
  for (;;) {
    const auto dot = core.find('.', start);
    const std::string_view piece = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Missing or unreadable parts count as 0, parts after the third are dropped, and a larger
    // number is held at 65535, the most a package version part can be: 70000 becomes 65535.
    if (i < 3) nums[i] = std::min<std::uint32_t>(number_of(piece).value_or(0), 65535);
    ++i;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint32_t fourth = 0;
  if (dash != std::string_view::npos) {
    const std::string_view pre = version.substr(dash + 1);
    const auto last = pre.rfind('.');
    const std::string_view piece = last == std::string_view::npos ? pre : pre.substr(last + 1);
    const auto n = piece == "+" || piece == "-" ? std::nullopt : number_of(piece);
    // Added in 64 bits, so that 4294967295 plus one does not wrap to 0 before the limit is
    // applied.
    fourth = n ? static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{*n} + 1, 65535)) : 1;
  }
  return std::to_string(nums[0]) + "." + std::to_string(nums[1]) + "." + std::to_string(nums[2]) + "." +
         std::to_string(fourth);
}

std::unique_ptr<PackageManager> desktop_entries(fs::path applications, fs::path exe) {
  return std::make_unique<DesktopEntries>(std::move(applications), std::move(exe));
}

// The package file must lie beside the executable. An empty executable path has no parent folder
// and ends in the first error.
std::expected<fs::path, std::string> msix_path(const Identity& id) {
  const fs::path folder = id.exe.parent_path();
  if (folder.empty()) return std::unexpected("no install directory");
  const fs::path candidate = folder / kPackageFile;
  std::error_code ec;
  if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::unexpected("no " + std::string(kPackageFile) + " in " + folder.string() +
                         " (an unsigned build has no Share target)");
}

std::string status(const Identity& id) {
  std::string out = std::string("identity=") + (id.manager.has_identity() ? "true" : "false");
  out += " publisher=\"\"";  // no signing subject on this system
  out += " want=" + package_version(id.version);
  out += " registered=[";
  // A failed listing is written inside the brackets, so the status is still one full line.
  if (auto list = id.manager.registered()) {
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i].full_name;
  } else {
    out += "error " + list.error();
  }
  out += "]";
  out += std::string(" msix=") + (msix_path(id) ? "true" : "false");
  return out;
}

// The package file is needed even when the version is already registered, as it is looked up
// first. Any version other than the wanted one, older or newer, leads to a new add.
std::expected<std::string, std::string> register_(const Identity& id, bool force) {
  auto file = msix_path(id);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string want = package_version(id.version);
  auto list = id.manager.registered();
  if (!list) return std::unexpected(std::move(list.error()));
  const std::string name(kPackageName);
  if (!force)
    for (const auto& p : *list)
      if (p.version == want) return "registered " + name + " " + want;
  // Comes after the version check, so a program running inside an up-to-date package still gets
  // success; only a real update is refused.
  if (id.manager.has_identity())
    return std::unexpected("zolt.exe runs inside the registered " + name +
                           " package and would be stopped by its update; the installer registers " + want +
                           " with Add-AppxPackage");
  const fs::path folder = file->parent_path();
  if (auto added = id.manager.add(*file, folder, want); !added)
    return std::unexpected("registration failed: " + added.error());
  return "registered " + name + " " + want + " at " + folder.string();
}

// Stops at the first package that cannot be removed, and those removed before it stay removed.
// With none registered it succeeds with a count of 0.
std::expected<std::string, std::string> unregister(const Identity& id) {
  const std::string name(kPackageName);
  if (id.manager.has_identity())
    return std::unexpected(
        "zolt.exe runs inside the " + name +
        " package and would be stopped by its removal; remove it from outside: Get-AppxPackage -Name " +
        name + " | Remove-AppxPackage");
  auto list = id.manager.registered();
  if (!list) return std::unexpected(std::move(list.error()));
  std::size_t removed = 0;
  for (const auto& p : *list) {
    if (auto gone = id.manager.remove(p.full_name); !gone)
      return std::unexpected("could not remove " + p.full_name + ": " + gone.error());
    ++removed;
  }
  return "removed " + std::to_string(removed) + " package(s)";
}

// Does nothing when running inside a package or when there is no package file. A failed
// registration is only logged, so the caller goes on without it.
void ensure_registered(const Identity& id) {
  if (id.manager.has_identity() || !msix_path(id)) return;
  auto done = register_(id, false);
  if (done)
    zolt_client::log::debug(kIdentityTarget, "identity: " + *done);
  else
    zolt_client::log::warn(kIdentityTarget, "identity: " + done.error());
}

// Gives nothing when the arguments are not for this option, so the caller can start normally;
// otherwise the value is the exit code, 0 for success and 1 for an error. "--force" counts at any
// position, but only register uses it.
std::optional<int> handle_command_line(std::span<const std::string> args, const Identity& id,
                                       const std::optional<fs::path>& log_folder) {
  if (args.size() < 2 || args[1] != "--zolt-identity") return std::nullopt;
  bool force = false;
  for (const auto& a : args)
    if (a == "--force") force = true;
  // Starts as the usage error, which stays in place when the action is absent or unknown.
  std::expected<std::string, std::string> result = std::unexpected(std::string(kUsage));
  if (args.size() >= 3) {
    if (args[2] == "status")
      result = status(id);
    else if (args[2] == "register")
      result = register_(id, force);
    else if (args[2] == "unregister")
      result = unregister(id);
  }
  const std::string line = (result ? "ok " + *result : "error " + result.error()) + "\n";
  // The file is emptied on each run, so it holds the outcome of the last command only.
  if (log_folder) {
    std::error_code ec;
    zolt_client::make_private_folders(*log_folder, ec);
    std::ofstream(*log_folder / "identity.log", std::ios::trunc) << line;
  }
  return result ? 0 : 1;
}

std::optional<int> handle_command_line(int argc, char** argv, const Env& env) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2 || args[1] != "--zolt-identity") return std::nullopt;
  std::error_code ec;
  // On Linux this link names the running executable. If it cannot be read the path is empty, and
  // msix_path then reports that there is no install directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const auto data = xdg_app_folder(env);
  // The applications folder beside the program's own data folder in the XDG data folders.
  const fs::path applications = data ? data->parent_path() / "applications" : fs::path();
  auto manager = desktop_entries(applications, exe);
  return handle_command_line(args, Identity{*manager, exe, std::string(kVersion)}, data);
}

}  // namespace app::os_share
