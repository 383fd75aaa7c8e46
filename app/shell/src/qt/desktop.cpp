#include "desktop.hpp"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>

namespace shell::desktop {

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

QSettings open(const std::filesystem::path& file) {
  return QSettings(QString::fromStdString(file.string()), QSettings::IniFormat);
}

// `folder` when it names a folder that is there.
QString existing(const QString& folder) {
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

}  // namespace

QIcon window_icon() {
  QIcon icon;
  for (int n : kIconSizes) icon.addFile(QStringLiteral(":/zolt/icons/%1.png").arg(n), QSize(n, n));
  return icon;
}

std::filesystem::path settings_file(const std::filesystem::path& data_dir) {
  return data_dir / "window.ini";
}

bool restore_window(QWidget* window, const std::filesystem::path& file) {
  const QByteArray kept = open(file).value(QStringLiteral("window/geometry")).toByteArray();
  // Qt puts a window whose kept place is on no screen there is now back onto the nearest one.
  return !kept.isEmpty() && window->restoreGeometry(kept);
}

void keep_window(const QWidget* window, const std::filesystem::path& file) {
  QSettings settings = open(file);
  settings.setValue(QStringLiteral("window/geometry"), window->saveGeometry());
  settings.sync();
}

QString start_folder(const std::filesystem::path& file) {
  QString folder = existing(open(file).value(QStringLiteral("dialogs/folder")).toString());
  // Qt reads the Downloads folder from user-dirs.dirs of the XDG config folder.
  if (folder.isEmpty()) folder = existing(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
  return folder.isEmpty() ? QDir::homePath() : folder;
}

void remember_folder(const std::filesystem::path& file, const QString& chosen) {
  const QString folder = QFileInfo(chosen).absolutePath();
  if (folder.isEmpty()) return;
  QSettings settings = open(file);
  settings.setValue(QStringLiteral("dialogs/folder"), folder);
  settings.sync();
}

}  // namespace shell::desktop
