// Folders that hold this user's data: made for the owner alone from the start.
#pragma once

#include <expected>
#include <filesystem>

#include "zolt_client/base/error.hpp"

namespace zolt_client::inline base {

// Makes `folder` and its missing parents with mode 0700, whatever the umask; folders already
// there are left as they are. A storage error names what failed.
std::expected<void, Error> make_private_folders(const std::filesystem::path& folder);

}  // namespace zolt_client::inline base
