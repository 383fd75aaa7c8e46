// The window as a program of the desktop: its icon, its size and place kept between runs, the
// urgency hint, and where the file dialogs open.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <filesystem>

namespace shell::desktop {

// The program's icon in every size it is drawn in (the hicolor sizes the desktop entry installs).
QIcon window_icon();

// The window's settings file in the data folder: its size, place and maximised state, and the
// folder of the file last chosen in a file dialog.
std::filesystem::path settings_file(const std::filesystem::path& data_dir);

// The size, place and maximised state of the last run's window, put back within the screens there
// are now; false when none was kept (the window stays as it was made).
bool restore_window(QWidget* window, const std::filesystem::path& file);
// Keeps the window's size, place and maximised state for the next run.
void keep_window(const QWidget* window, const std::filesystem::path& file);

// Where a file dialog opens: the folder of the file last chosen, else the person's Downloads
// folder (the XDG user folder), else their home.
QString start_folder(const std::filesystem::path& file);
// Keeps the folder of `chosen` (a local file) for the next dialog.
void remember_folder(const std::filesystem::path& file, const QString& chosen);

// The urgency hint of the window (ICCCM's, which task bars read, and the window manager's
// "demands attention"): set while the window has no focus, cleared when it has it again.
void set_urgent(QWidget* window, bool on);
// Whether the window's X11 urgency hint is set (false off X11).
bool is_urgent(QWidget* window);

}  // namespace shell::desktop
