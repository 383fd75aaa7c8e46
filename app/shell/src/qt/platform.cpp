/*
 * Runs file dialogs and clipboard reads on the UI thread on behalf of other threads. The open,
 * save and clipboard calls wrap their work in a lambda for on_ui, which runs it at once or queues
 * it and waits. For a dialog, ask() shows it and returns a URL, which local() turns into a path,
 * an empty choice or an error. The mutex guards the window and the settings path; the closed flag
 * is atomic, because waiting threads poll it.
 */
#include "platform.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QMimeData>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <future>
#include <memory>

#include "app/desktop_in/deliver.hpp"
#include "desktop.hpp"

namespace shell {

namespace {

using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

constexpr std::string_view kWindowClosed = "the window closed";

// `work` on the UI thread; at once when called there.
template <class R, class F>
R on_ui(const std::atomic<bool>& closed, F work, R when_closed) {
  // Queuing from the UI thread and then waiting would block the very event loop that has to run
  // the work.
  if (QThread::currentThread() == qApp->thread()) return work();
  // Shared with the queued call, which may still run after the waiter has left with when_closed
  // and then needs a promise to fill.
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  QMetaObject::invokeMethod(
      qApp, [done, work] { done->set_value(work()); }, Qt::QueuedConnection);
  // Waits in steps of 100 ms so that a close is noticed between them. Readiness is tested first,
  // so an answer already there is returned even after a close.
  while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (closed.load()) return when_closed;
  return answer.get();
}

// An empty URL means the person chose nothing, which is a success without a path; only a URL that
// is not a local file is an error.
Choice local(const QUrl& url) {
  if (url.isEmpty()) return std::optional<std::filesystem::path>{};
  if (!url.isLocalFile()) return std::unexpected(std::string("that choice is not a local file"));
  return std::optional<std::filesystem::path>(url.toLocalFile().toStdString());
}

}  // namespace

// A file dialog of the window, opening where the person last chose a file (else in their
// Downloads folder); `proposed` is the name a save offers. The chosen file's folder is kept.
QUrl QtPlatform::ask(QFileDialog::AcceptMode mode, const QString& proposed, const QString& types) {
  QPointer<QWidget> window;
  std::filesystem::path memory;
  {
    // Copies both and lets go of the lock before exec(), which runs until the dialog is answered;
    // attach() or remember_in() would otherwise block all that time.
    std::lock_guard lock(mutex_);
    window = window_;
    memory = memory_;
  }
  QFileDialog dialog(window);
  dialog.setObjectName(QStringLiteral("zolt-file-dialog"));
  dialog.setAcceptMode(mode);
  // AnyFile lets a save name a file that does not exist yet.
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  dialog.setDirectory(memory.empty() ? QDir::homePath() : desktop::start_folder(memory));
  if (!proposed.isEmpty()) dialog.selectFile(proposed);
  if (!types.isEmpty()) dialog.setNameFilter(types);
  // A cancelled dialog returns an empty URL, which local() reports as no choice rather than as a
  // failure.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedUrls().isEmpty()) return {};
  const QUrl url = dialog.selectedUrls().front();
  if (url.isLocalFile() && !memory.empty()) desktop::remember_folder(memory, url.toLocalFile());
  return url;
}

void QtPlatform::remember_in(std::filesystem::path settings_file) {
  std::lock_guard lock(mutex_);
  memory_ = std::move(settings_file);
}

void QtPlatform::attach(QWidget* window) {
  std::lock_guard lock(mutex_);
  window_ = window;
}

// Ends only the waiting in on_ui; work already queued is not withdrawn.
void QtPlatform::close() {
  closed_ = true;
}

Choice QtPlatform::open_file() {
  return on_ui<Choice>(
      closed_, [this]() -> Choice { return local(ask(QFileDialog::AcceptOpen, QString(), QString())); },
      std::unexpected(std::string(kWindowClosed)));
}

Choice QtPlatform::save_file(std::string_view proposed_name) {
  // An owned copy for the lambda, since a caller that gave up waiting may have freed the text
  // behind the view.
  const QString proposed =
      QString::fromUtf8(proposed_name.data(), static_cast<qsizetype>(proposed_name.size()));
  return on_ui<Choice>(
      closed_,
      [this, proposed]() -> Choice { return local(ask(QFileDialog::AcceptSave, proposed, QString())); },
      std::unexpected(std::string(kWindowClosed)));
}

Choice QtPlatform::save_file_as(std::string_view proposed_name, const app::rich::FileFilter& filter) {
  const QString proposed =
      QString::fromUtf8(proposed_name.data(), static_cast<qsizetype>(proposed_name.size()));
  // "Video (*.webm)": the dialog's one file type.
  QString patterns;
  // The extensions "webm" and "mkv" with the name "Video" give "Video (*.webm *.mkv)".
  for (const auto& ext : filter.extensions) {
    if (!patterns.isEmpty()) patterns += u' ';
    patterns += QStringLiteral("*.") + QString::fromStdString(ext);
  }
  const QString types = QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns + u')';
  return on_ui<Choice>(
      closed_,
      [this, proposed, types]() -> Choice { return local(ask(QFileDialog::AcceptSave, proposed, types)); },
      std::unexpected(std::string(kWindowClosed)));
}

std::expected<std::vector<std::filesystem::path>, std::string> QtPlatform::clipboard_files() {
  using Files = std::expected<std::vector<std::filesystem::path>, std::string>;
  return on_ui<Files>(
      closed_,
      []() -> Files {
        std::vector<std::filesystem::path> out;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (!data) return out;
        // A file manager's copied files, else the plain list of URIs.
        for (const char* type : {"x-special/gnome-copied-files", "text/uri-list"}) {
          const QByteArray list = data->data(QString::fromLatin1(type));
          // The first format with any data decides: the URI list is not tried after it, even when
          // no path comes out. With neither present the answer is an empty list, not an error.
          if (list.isEmpty()) continue;
          return app::desktop_in::clipboard_paths(
              std::string_view(list.constData(), static_cast<std::size_t>(list.size())));
        }
        return out;
      },
      std::unexpected(std::string(kWindowClosed)));
}

std::expected<std::string, std::string> QtPlatform::share_file(const std::filesystem::path&,
                                                               std::string_view) {
  // Reads the window under the lock on the caller's own thread; both outcomes are errors, and the
  // text tells them apart.
  std::lock_guard lock(mutex_);
  if (!window_) return std::unexpected(std::string("no window"));
  return std::unexpected(std::string(app::rich::kNoShareUi));
}

}  // namespace shell
