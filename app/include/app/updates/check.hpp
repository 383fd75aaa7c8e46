// One update check: the feed, the decision, and (for a copy that updates itself) the download,
// streamed to its file under a size cap and verified while it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "app/updates/updates.hpp"

namespace app::updates {

// The build's update key: standard base64 of a minisign public key file. The release build sets it;
// a build without one verifies nothing and so never stores a package, and counts as a development
// build: its updates are off unless a channel is named (ZOLT_UPDATE_CHANNEL or update.json).
inline constexpr std::string_view kPublicKey = "";
// No package above this is downloaded (a .deb of this program is a few tens of MiB).
inline constexpr std::uint64_t kMaxPackage = std::uint64_t{512} << 20;

struct CheckOptions {
  std::string public_key{kPublicKey};
  std::uint64_t max_package = kMaxPackage;
  std::chrono::seconds timeout{900};  // per request, connection and body included
  // A certificate authority file trusted beside the system's (a test configuration's only).
  std::optional<std::filesystem::path> ca_file;
};

// The check itself; the outcome is in the machine, a failure is returned.
// A stop request ends a request under way (the program is closing).
[[nodiscard]] std::expected<void, UpdateError> check_and_download(const Updates& updates,
                                                                  const CheckOptions& options,
                                                                  std::stop_token stop = {});
// The gate, the check, and a failure's logging and failed state.
void run_check(const Updates& updates, const CheckOptions& options, std::stop_token stop = {});

// Streams the package at `url` into `file` (created anew) while the verifier sees it; refuses a
// package above `max_package` and leaves no file then or on any other failure.
[[nodiscard]] std::expected<void, UpdateError> download_verified(const Release& release,
                                                                 const std::filesystem::path& file,
                                                                 const CheckOptions& options,
                                                                 std::stop_token stop = {});

// Starts the installer of a verified package file; its failure text.
using Installer =
    std::function<std::expected<void, std::string>(const std::filesystem::path& file, const Release&)>;

// Installs the ready update: true when installed, false when nothing was ready, or the failure text
// (the state is then failed with "installing {} failed"). The stored file is verified again first,
// and removed afterwards whatever the outcome.
[[nodiscard]] std::expected<bool, std::string> install(const Updates& updates, const std::string& public_key,
                                                       const Installer& installer);

// At exit: installs a ready update (whether or not the person chose "later"); failures are dropped
// after their log line.
void install_at_exit(const Updates& updates, const std::string& public_key, const Installer& installer);

}  // namespace app::updates
