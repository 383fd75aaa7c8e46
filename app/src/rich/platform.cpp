/*
 * Supplies the Platform used when there is no window: opening, saving and sharing answer with an
 * error text, while the clipboard answers with an empty list. A caller can therefore hold a
 * Platform in either case and handle the refusals as ordinary errors.
 */
#include "app/rich/platform.hpp"

namespace app::rich {

namespace {

class NoWindow final : public Platform {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> open_file() override {
    return std::unexpected("no window to open a file dialog in");
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(std::string_view) override {
    return std::unexpected("no window to open a file dialog in");
  }
  // Having no files to offer counts as success here, so a caller that looks at the clipboard goes
  // on with nothing instead of reporting a failure.
  std::expected<std::vector<std::filesystem::path>, std::string> clipboard_files() override {
    return std::vector<std::filesystem::path>{};
  }
  std::expected<std::string, std::string> share_file(const std::filesystem::path&,
                                                     std::string_view) override {
    return std::unexpected("no window");
  }
};

}  // namespace

std::shared_ptr<Platform> no_platform() {
  return std::make_shared<NoWindow>();
}

}  // namespace app::rich
