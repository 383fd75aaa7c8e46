// Folders that hold this user's data: made for the owner alone from the start.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "zolt_client/base/error.hpp"

namespace zolt_client::inline base {

// Makes `folder` and its missing parents with mode 0700, whatever the umask; folders already
// there are left as they are. A storage error names what failed.
[[nodiscard]] std::expected<void, Error> make_private_folders(const std::filesystem::path& folder);
// The same in the form of `std::filesystem::create_directories`: `ec` holds the system's error.
void make_private_folders(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace zolt_client::inline base
