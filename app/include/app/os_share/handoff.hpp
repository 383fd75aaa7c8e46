// Hand-off files: text shared through the system's share target waits in "shared.zoltshare"
// inside a per-share folder of the share-in folder until the running program reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/config.hpp"

namespace app::os_share {

// The hand-off record; both fields required, and only `v` = 1 is understood.
struct Handoff {
  std::uint32_t v = 1;
  std::string text;

  friend bool operator==(const Handoff&, const Handoff&) = default;

  static auto json_table();
  JSONREC_RECORD(Handoff)
};

inline constexpr std::string_view kHandoffName = "shared.zoltshare";
inline constexpr std::string_view kHandoffExtension = "zoltshare";
// The most text a hand-off carries, in bytes of UTF-8.
inline constexpr std::size_t kMaxText = 65536;
// A larger hand-off file is not read.
inline constexpr std::size_t kMaxFile = 393280;

// The text cut to at most `max` bytes at the last UTF-8 character boundary at or before that.
std::string_view cut_utf8(std::string_view text, std::size_t max = kMaxText);

// The share-in folder under LOCALAPPDATA; none without that variable.
std::optional<std::filesystem::path> share_in_dir(const Env& env = process_env);

// Writes the hand-off for `text` (cut to `kMaxText`) as "shared.zoltshare" in `folder`, replacing
// a file of that name all at once; answers its path, or the system's error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_handoff(
    const std::filesystem::path& folder, std::string_view text);

// Where `path` lies below `folder`, as plain names from the folder down; none when it does not
// lie strictly inside. Decided on the names alone (a relative path counts from the working
// folder) and against the folder as given or in its canonical form; a path holding ".." is never
// inside, so the walk of `read_handoff` cannot leave the folder.
std::optional<std::vector<std::string>> steps_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder);
// Whether `path` lies inside one of `folders`, as `steps_inside` decides.
bool is_inside(const std::filesystem::path& path, std::span<const std::filesystem::path> folders);

// The text of the hand-off file at `path`, or none when the path is no hand-off file to us: its
// extension is not exactly "zoltshare"; it does not lie inside `share_in`; some step from the
// share-in folder down is a symbolic link; it is no regular file or is larger than `kMaxFile`;
// or it does not read as `Handoff` with `v` 1. The text comes cut to `kMaxText`.
std::optional<std::string> read_handoff(const std::filesystem::path& path,
                                        const std::optional<std::filesystem::path>& share_in);
inline std::optional<std::string> read_handoff(const std::filesystem::path& path,
                                               const Env& env = process_env) {
  return read_handoff(path, share_in_dir(env));
}

// An entry of the share-in folder lives this long after its last change.
inline constexpr std::int64_t kShareInLife = 600;  // seconds
// Removes every entry of the share-in folder changed more than `kShareInLife` seconds before
// `now` (unix seconds), or after it; failures are ignored. Called once at start-up.
void clean_share_in(const Env& env = process_env, std::optional<std::int64_t> now = std::nullopt);

}  // namespace app::os_share
