// The desktop's file dialogs and clipboard for the rich commands, on the UI thread: a command's
// thread hands the work over and waits for it (or for the window to close). This system has no
// Share UI. The dialogs open where the person last chose a file, else in their Downloads folder.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <filesystem>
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

  // The settings file the dialogs keep their last folder in (desktop.hpp); without one they open
  // in the home folder.
  void remember_in(std::filesystem::path settings_file);

 private:
  QUrl ask(QFileDialog::AcceptMode mode, const QString& proposed, const QString& types);

  std::mutex mutex_;
  QPointer<QWidget> window_;
  std::filesystem::path memory_;
  std::atomic<bool> closed_{false};
};

}  // namespace shell
