#include "zolt_client/base/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace zolt_client::inline base {

std::expected<void, Error> make_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    if (auto up = make_private_folders(parent); !up) return up;
  // mkdir's mode is narrowed by the umask, never widened: 0700 stays the owner's alone.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return std::unexpected(Error::storage(folder.string() + ": " + std::system_category().message(err)));
  }
  if (!std::filesystem::is_directory(folder, ec))
    return std::unexpected(Error::storage(folder.string() + ": not a folder"));
  return {};
}

}  // namespace zolt_client::inline base
