// What the rich commands need of the desktop: the open and save file dialogs, the file list on the
// clipboard and the system's Share UI. The window shell gives the real ones (on its UI thread; a
// command waits for them on its own thread), tests and the development host a fake.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::rich {

// A named file type of a save dialog, with the extensions it lists (without dots).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // One existing file chosen to open: its local path, none when the person cancels, or the
  // dialog's text for a choice that is no local file.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string> open_file() = 0;
  // Where to save, with a proposed file name: the chosen local path, none when cancelled.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      std::string_view proposed_name) = 0;
  // The same with one file-type filter; a platform without filters proposes the name alone.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file_as(
      std::string_view proposed_name, const FileFilter& filter) {
    (void)filter;
    return save_file(proposed_name);
  }
  // The local files on the system clipboard (none there: an empty list).
  [[nodiscard]] virtual std::expected<std::vector<std::filesystem::path>, std::string> clipboard_files() = 0;
  // Opens the system's Share UI for a file; the text it reports ("share-ui") or the failure's.
  [[nodiscard]] virtual std::expected<std::string, std::string> share_file(const std::filesystem::path& file,
                                                                           std::string_view title) = 0;
  // Whether the system has a Share UI at all; none unless a platform says so (this one has none).
  virtual bool has_share_ui() { return false; }
};

// The text of a system without a Share UI (this one): the share step did not open.
inline constexpr std::string_view kNoShareUi = "the share UI did not open";

// Without a window: no dialog opens, the clipboard holds no files and no Share UI opens.
std::shared_ptr<Platform> no_platform();

}  // namespace app::rich
