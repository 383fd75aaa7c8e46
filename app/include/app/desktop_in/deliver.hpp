// Files and text from outside (a start's file arguments, a later start's handed-over arguments,
// files dropped on the window, files copied to the clipboard) become one share waiting for the
// page: the files staged, hand-off files read back into text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/share/records.hpp"

namespace app {
class App;
}

namespace app::desktop_in {

inline constexpr std::string_view kEvent = "zolt://share";

// The paths among `args` after the first `skip`: options ("-...") are left out, a "file://"
// argument is its percent-decoded rest, any other argument (the empty one too) is a path as given.
std::vector<std::filesystem::path> file_args(std::span<const std::string> args, std::size_t skip);

// "%" and two hexadecimal digits become that byte; everything else stays; the bytes are read as
// UTF-8 with U+FFFD for what is not.
std::string percent_decode(std::string_view text);

// Relative paths made absolute against `cwd`, the working folder of the start that named them
// (a later start's own, not the running program's); none when `cwd` is not absolute.
std::vector<std::filesystem::path> resolved(std::vector<std::filesystem::path> paths,
                                            const std::filesystem::path& cwd);

// The local files of a clipboard text in the form "text/uri-list" or
// "x-special/gnome-copied-files" (a first line "copy" or "cut", then one URI a line): every
// "file:" URI of this machine, decoded; other URIs and comment lines are left out.
std::vector<std::filesystem::path> clipboard_paths(std::string_view text);

// Delivers `paths` (see deliver.cpp) as one share from `source`, joined to a share still waiting
// for the page; "zolt://share" tells the page. Answers the number of files staged.
std::size_t deliver(App& app, std::span<const std::filesystem::path> paths, share::ShareSource source,
                    std::optional<share::DropPoint> at = std::nullopt);

// A start's or a later start's arguments (its program path first), relative paths taken from
// `cwd`, that start's own working folder, delivered as a share from "open".
std::size_t deliver_start(App& app, std::span<const std::string> args, const std::filesystem::path& cwd);

// A new share joined onto one still waiting: texts joined by a line feed (cut to the hand-off
// limit), the items after the waiting ones up to the item limit, the newer source and position
// (a share from the share-in folder stays one). Answers the tokens of the items that did not fit.
std::vector<std::string> join(std::optional<share::SharePayload>& waiting, share::SharePayload fresh);

}  // namespace app::desktop_in
