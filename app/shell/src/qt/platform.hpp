// The desktop's file dialogs and clipboard for the rich commands, on the UI thread: a command's
// thread hands the work over and waits for it (or for the window to close). This system has no
// Share UI.
#pragma once

#include <QPointer>
#include <QWidget>
#include <atomic>
#include <mutex>

#include "app/rich/platform.hpp"

namespace shell {

class QtPlatform final : public app::rich::Platform {
 public:
  void attach(QWidget* window);
  // After this every wait ends at once: the event loop that would answer is gone.
  void close();

  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> open_file() override;
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      std::string_view proposed_name) override;
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> save_file_as(
      std::string_view proposed_name, const app::rich::FileFilter& filter) override;
  [[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> clipboard_files() override;
  std::expected<std::string, std::string> share_file(const std::filesystem::path& file,
                                                     std::string_view title) override;

 private:
  std::mutex mutex_;
  QPointer<QWidget> window_;
  std::atomic<bool> closed_{false};
};

}  // namespace shell
