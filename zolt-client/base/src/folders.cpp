/*
 * Creates a folder and its missing parents for the owner alone. Both public overloads run the same
 * recursive `make` and differ only in how they report the folder that failed. Folders that already
 * exist keep their mode.
 */
#include "zolt_client/base/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace zolt_client::inline base {

namespace {

// The folder that failed, and why (0: it is not a folder).
struct Failed {
  std::filesystem::path folder;
  int err = 0;
};

// Works from the outermost missing folder inwards: for a/b/c it makes a, then a/b, then a/b/c, and
// stops at the first failure. An empty path succeeds.
std::optional<Failed> make(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return std::nullopt;
  // A root folder is its own parent, so the comparison ends the recursion there.
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    if (auto up = make(parent)) return up;
  // mkdir's mode is narrowed by the umask, never widened: 0700 stays the owner's alone.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Failed{folder, errno};
  // EEXIST is let through above since another process may have made the folder meanwhile, but a
  // plain file gives it too, hence this second look.
  if (!std::filesystem::is_directory(folder, ec)) return Failed{folder, 0};
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> make_private_folders(const std::filesystem::path& folder) {
  auto failed = make(folder);
  if (!failed) return {};
  if (failed->err == 0) return std::unexpected(Error::storage(failed->folder.string() + ": not a folder"));
  return std::unexpected(
      Error::storage(failed->folder.string() + ": " + std::system_category().message(failed->err)));
}

void make_private_folders(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  if (auto failed = make(folder))
    ec = failed->err == 0 ? std::make_error_code(std::errc::not_a_directory)
                          : std::error_code(failed->err, std::system_category());
}

}  // namespace zolt_client::inline base
