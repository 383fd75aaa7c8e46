// A data folder's state put aside, never deleted: moved under "kept/" with its date, for a state the
// device can no longer use (damaged, older than its last save, its log missing, another device's
// key) or a sign-out that keeps it; and the mark that a sign-out is under way, so a sign-out cut
// short by a kill is finished at the next start instead of leaving the device signed in as one the
// server deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"

namespace app::kept {

// Where kept states go, inside the data folder, so the folder's own files (its lock, its key file)
// stay where they are.
inline constexpr std::string_view kKeptDir = "kept";

// Moves the state of `dir` (the database and its companions, a state file, the attachments, the
// kept link bundles, the notice journal) into "kept/<date and time>", made as "kept/.moving-..."
// and renamed once all of it is there; a move cut short is carried on by the next call, into the
// same folder. The folder it went to, or none when `dir` held no state. The vault key stays: a copy
// kept opens with this device's key as long as the device keeps it.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, zolt_client::Error> move_state_aside(
    const std::filesystem::path& dir);
// Whether a move aside was cut short (a "kept/.moving-..." folder is there).
bool moving_aside(const std::filesystem::path& dir);

// What a sign-out under way does with the local state: removes it, or keeps it aside.
enum class Leaving { erase, keep };
// On disk before the sign-out tells the server anything: "signed-out" in `dir`, with what it does.
[[nodiscard]] std::expected<void, zolt_client::Error> mark_signing_out(const std::filesystem::path& dir,
                                                                       Leaving leaving);
// The sign-out under way, if one is marked.
std::optional<Leaving> signing_out(const std::filesystem::path& dir);
// The mark gone, once the sign-out is done.
void unmark_signing_out(const std::filesystem::path& dir);

}  // namespace app::kept
