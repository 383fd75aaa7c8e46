// One running program per user and data folder: a later start hands its arguments over and ends.
// What arrives that way is outside input and is checked before anything uses it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::instance {

// Bounds of one hand-over.
inline constexpr std::size_t kMaxMessage = 1 << 20;  // bytes
inline constexpr std::size_t kMaxArgs = 256;
inline constexpr std::size_t kMaxArg = 8192;  // bytes of one argument or of the folder

// The local server's name: the user id and a digest of the data folder, so two accounts with two
// data folders run side by side.
std::string server_name(unsigned uid, const std::filesystem::path& data_dir);

struct Start {
  std::vector<std::string> args;  // the new process's argument list, its own path first
  std::string cwd;
};

// The hand-over text (JSON); text that is not UTF-8 arrives with U+FFFD in its place.
std::string encode(const Start& start);
// None unless `bytes` is one JSON object {"args": [text...], "cwd": text} within the bounds above,
// every text valid UTF-8 without NUL.
std::optional<Start> decode(std::string_view bytes);

}  // namespace shell::instance
