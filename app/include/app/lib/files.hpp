// Small-file input and output for the settings and hand-off files. Errors carry the system's own
// text, which the commands answer as it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::files {

// The system's text for an errno value, as in "No such file or directory".
std::string system_error_text(int err);

// The whole file.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_all(
    const std::filesystem::path& path);

// Replaces `target` all at once: the bytes go to `temp` (made anew, a link there is not followed),
// are flushed, and `temp` is renamed over `target`. A reader sees the old file or the new one,
// never a part. When writing fails the temporary file is removed; when the rename fails it stays.
[[nodiscard]] std::expected<void, std::string> replace(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes,
                                                       mode_t mode = 0644);

// Why `read_below` read nothing.
enum class BelowError {
  missing,      // some step does not exist
  link,         // some step is a symbolic link
  not_regular,  // a folder step is no folder, or the file is no regular file
  too_large,    // more than the limit
  unreadable,   // any other failure
};

// Reads the regular file reached from the folder `root` by `steps` (folder names, then the file
// name), following no symbolic link on the way and accepting at most `limit` bytes. Steps must be
// plain names: empty, ".", ".." and names holding "/" are refused as missing.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, BelowError> read_below(
    const std::filesystem::path& root, std::span<const std::string> steps, std::size_t limit);

}  // namespace app::files
