#include "shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "app/desktop_in/deliver.hpp"
#include "app/lib/config.hpp"
#include "app/lib/session.hpp"
#include "app/os_share/handoff.hpp"
#include "app/os_share/identity.hpp"
#include "app/push/push.hpp"
#include "app/rec/rec.hpp"
#include "app/rich/media.hpp"
#include "app/rich/stage.hpp"
#include "app/share/out.hpp"
#include "desktop.hpp"
#include "platform.hpp"
#include "shell/assets.hpp"
#include "shell/browser_args.hpp"
#include "shell/logger.hpp"
#include "shell/permissions.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/folder_lock.hpp"
#include "zolt_client/state/helpers.hpp"

namespace shell {

namespace {

void warn(std::string_view text) {
  zolt_client::log::warn("shell", text);
}
void debug(std::string_view text) {
  zolt_client::log::debug("shell", text);
}

// What the shell puts into the page before any page script runs, embedded page files: the WebRTC
// gate, in every document of the page; then, after the web channel's client, the bridge (invoke,
// listen, the message dialog in place of alert).
constexpr std::string_view kGateFile = "/gate.js";
constexpr std::string_view kBridgeFile = "/shell-bridge.js";

QString page_file(std::string_view path) {
  const assets::File* file = assets::find(path);
  std::optional<std::string> text = file ? assets::decompress(*file) : std::nullopt;
  return text ? QString::fromStdString(*text) : QString();
}

QString channel_script() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

bool is_app_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

bool opens_outside(const QUrl& url) {
  const QString s = url.scheme();
  return s == QLatin1String("https") || s == QLatin1String("http") || s == QLatin1String("mailto");
}

Permission permission_kind(QWebEnginePage::Feature f) {
  switch (f) {
    case QWebEnginePage::MediaAudioCapture:
      return Permission::microphone;
    case QWebEnginePage::MediaVideoCapture:
      return Permission::camera;
    case QWebEnginePage::Geolocation:
      return Permission::geolocation;
    case QWebEnginePage::Notifications:
      return Permission::notifications;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
      return Permission::screen_capture;
    default:
      return Permission::unknown;
  }
}

// The names of the screens the engine would share: it takes the whole desktop, every screen.
QString screen_names() {
  QStringList names;
  for (const QScreen* screen : QGuiApplication::screens()) {
    QString name = screen->name();
    const QString model = (screen->manufacturer() + QLatin1Char(' ') + screen->model()).trimmed();
    if (!model.isEmpty()) name += QStringLiteral(" (") + model + QLatin1Char(')');
    names << QStringLiteral("\u201C") + name + QStringLiteral("\u201D");
  }
  return names.join(QStringLiteral(", "));
}

// This engine has no picker of its own: the shell asks the person, and only a yes shares the
// screen, for this request alone (the next share asks again). Closing the question is a no.
void ask_screen_share(QWebEnginePage* page, const QUrl& origin, QWebEnginePage::Feature feature) {
  const QString names = screen_names();
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("ZOLT"),
                              QStringLiteral("Share your whole screen %1 with this call?").arg(names),
                              QMessageBox::NoButton, QWebEngineView::forPage(page));
  box->setObjectName(QStringLiteral("zolt-share-screen"));
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(
      QStringLiteral("Everyone in the call sees everything on it until you stop sharing."));
  QPushButton* share = box->addButton(QStringLiteral("Share screen"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<QWebEnginePage> target(page);
  QObject::connect(box, &QMessageBox::finished, page, [box, share, target, origin, feature](int) {
    if (!target) return;
    const bool yes = box->clickedButton() == share;
    target->setFeaturePermission(
        origin, feature,
        yes ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
  });
  box->open();
}

void decide(QWebEnginePage* page, const QUrl& origin, QWebEnginePage::Feature feature) {
  const Decision d = decide_feature(feature, is_app_url(origin));
  if (d == Decision::allow) {
    page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionGrantedByUser);
  } else if (d == Decision::deny) {
    page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
  } else if (d == Decision::ask) {
    ask_screen_share(page, origin, feature);
  }
  // Default: the request is left to the engine, which refuses what nobody granted.
}

// The window's web view. The page has menus of its own where it offers one (bubbles, rows) and
// the engine never sees those clicks; elsewhere the engine's menu (Back, Reload, Save page, View
// page source) is not the program's: a text field gets Cut, Copy and Paste, anything else nothing.
class View : public QWebEngineView {
 public:
  // Called as the window closes, before it is gone.
  std::function<void()> closing;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (closing) closing();
    QWebEngineView::closeEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    if (!request || !request->isContentEditable()) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("zolt-edit-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (auto action : {QWebEnginePage::Cut, QWebEnginePage::Copy, QWebEnginePage::Paste})
      menu->addAction(page()->action(action));
    menu->popup(event->globalPos());
  }
};

struct Context {
  std::string product = "ZOLT";
  std::string version{app::kVersion};
  std::string identifier{app::kAppIdentifier};
  QSize size{1040, 720};
  QSize minimum{360, 520};
  assets::PolicyOrigins origins;
  std::size_t files = 0;
};

void* build_context_thread(void* out) {
  auto* ctx = static_cast<std::optional<Context>*>(out);
  Context c;
  c.origins = assets::shell_origins();
  c.files = assets::files().size();
  // The main document, the gate and the bridge must be there and readable: the window shows nothing
  // else.
  for (std::string_view path : {std::string_view("/index.html"), kGateFile, kBridgeFile}) {
    const assets::File* file = assets::find(path);
    if (!file || !assets::decompress(*file)) return nullptr;
  }
  ctx->emplace(std::move(c));
  return nullptr;
}

// The context on a thread with an 8 MiB stack, joined before start-up goes on.
Context build_context() {
  std::optional<Context> ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(thread, "zolt-context");
  pthread_join(thread, nullptr);
  if (!ctx) {
    std::fprintf(stderr, "the generated context failed during creation\n");
    std::exit(101);
  }
  return std::move(*ctx);
}

// Whether the other end of a local socket runs as this user.
bool same_user(const QLocalSocket& socket) {
  return instance::peer_uid(static_cast<int>(socket.socketDescriptor())) == ::getuid();
}

// Files dropped on the window (on the web view's own widgets too) are delivered as a share from
// "drop" at the drop's position in the window; the page then decides where they go. A drag that
// carries no local file is left to the page.
class DropFilter : public QObject {
 public:
  DropFilter(app::App& backend, QWidget* window, QObject* parent)
      : QObject(parent), backend_(backend), window_(window) {}

 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    const auto type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (!widget || !window_ || (widget != window_ && !window_->isAncestorOf(widget))) return false;
    auto* drop = static_cast<QDropEvent*>(event);
    std::vector<std::filesystem::path> files;
    if (const QMimeData* data = drop->mimeData())
      for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    if (files.empty()) return false;
    drop->acceptProposedAction();
    if (type == QEvent::Drop) {
      // Qt's positions are already logical pixels of the widget.
      const QPointF at =
          widget == window_ ? drop->position() : QPointF(widget->mapTo(window_, drop->position().toPoint()));
      app::desktop_in::deliver(backend_, files, app::share::ShareSource::drop,
                               app::share::DropPoint{at.x(), at.y()});
    }
    return true;
  }

 private:
  app::App& backend_;
  QPointer<QWidget> window_;
};

}  // namespace

Decision decide_feature(QWebEnginePage::Feature feature, bool own_page) {
  // Microphone and camera at once: decided as each of the two is.
  if (feature == QWebEnginePage::MediaAudioVideoCapture)
    return decide_permission(Permission::microphone, own_page);
  return decide_permission(permission_kind(feature), own_page);
}

/* ---------- bridge and host ---------- */

namespace {

// Raw binary answers waiting for the page to read them, each once, under "/_answer/{token}". A
// page that never reads one (it reloaded) leaves it until newer answers push it out.
constexpr std::string_view kAnswerPath = "/_answer/";
constexpr std::size_t kAnswersKept = 32;

class AnswerShelf {
 public:
  QString put(QByteArray bytes) {
    const std::string token = zolt_client::random_hex(16);
    std::lock_guard lock(mutex_);
    while (order_.size() >= kAnswersKept) {
      held_.erase(order_.front());
      order_.pop_front();
    }
    held_.emplace(token, std::move(bytes));
    order_.push_back(token);
    return QStringLiteral("zolt://app") + QString::fromUtf8(kAnswerPath.data(), kAnswerPath.size()) +
           QString::fromStdString(token);
  }
  std::optional<QByteArray> take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(token);
    if (it == held_.end()) return std::nullopt;
    QByteArray out = std::move(it->second);
    held_.erase(it);
    std::erase(order_, token);
    return out;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, QByteArray> held_;
  std::deque<std::string> order_;
};

AnswerShelf& answers() {
  static AnswerShelf shelf;
  return shelf;
}

}  // namespace

Bridge::Bridge(app::Dispatcher& dispatcher, QObject* parent) : QObject(parent), dispatcher_(dispatcher) {}

// A JSON answer, or a failure's text and code, to the page on the UI thread.
void Bridge::send_answer(QPointer<Bridge> self, int id, const app::Answer& answer) {
  const bool ok = answer.has_value();
  QString text = QString::fromStdString(ok ? *answer : answer.error().text());
  QString code =
      ok ? QString()
         : QString::fromUtf8(answer.error().code().data(), qsizetype(answer.error().code().size()));
  QMetaObject::invokeMethod(
      qApp,
      [self, id, ok, text, code] {
        if (self) Q_EMIT self->answered(id, ok, text, code);
      },
      Qt::QueuedConnection);
}

void Bridge::invoke(int id, const QString& command, const QString& args_json) {
  QPointer<Bridge> self(this);
  std::string name = command.toStdString();
  dispatcher_.call(name, args_json.toStdString(), [self, id](app::Answer answer) {
    if (answer && app::is_binary(*answer)) {
      const std::string_view bytes = app::binary_bytes(*answer);
      QString url = answers().put(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
      QMetaObject::invokeMethod(
          qApp,
          [self, id, url] {
            if (self) Q_EMIT self->binary(id, url);
          },
          Qt::QueuedConnection);
      return;
    }
    // The answer may come from a task's thread: the page hears it on the UI thread.
    send_answer(self, id, answer);
  });
}

void Bridge::invoke_raw(int id, const QString& command, bool has_token, const QString& token,
                        const QString& body_base64) {
  QPointer<Bridge> self(this);
  auto respond = [self, id](app::Answer answer) { send_answer(self, id, answer); };
  auto decoded =
      QByteArray::fromBase64Encoding(body_base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    respond(app::fail(std::string("recording chunks are sent as raw bytes")));
    return;
  }
  app::RawRequest request;
  request.body.assign(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size()));
  if (has_token) request.headers.emplace_back("x-rec-token", token.toStdString());
  const std::string name = command.toStdString();
  if (!dispatcher_.invoke_raw(name, std::move(request), respond))
    respond(app::fail(app::command_not_found(name)));
}

void Bridge::message(int id, const QString& kind, const QString& text) {
  Q_UNUSED(kind);
  auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("ZOLT"), text, QMessageBox::Ok,
                              qobject_cast<QWidget*>(parent()));
  box->setTextFormat(Qt::PlainText);  // the page's text is never markup
  box->setAttribute(Qt::WA_DeleteOnClose);
  Q_EMIT answered(id, true, QStringLiteral("null"), QString());
  box->open();
}

void QtHost::attach(Bridge* bridge, QWidget* window) {
  std::lock_guard lock(mutex_);
  bridge_ = bridge;
  window_ = window;
}

void QtHost::detach() {
  std::lock_guard lock(mutex_);
  bridge_ = nullptr;
  window_ = nullptr;
}

void QtHost::emit(std::string_view event, std::string payload_json) {
  if (probe_ && probe_->emitting) probe_->emitting(event, payload_json);
  QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
  QString payload = QString::fromStdString(payload_json);
  QMetaObject::invokeMethod(
      qApp,
      [this, name, payload] {
        if (probe_ && probe_->delivering) probe_->delivering(name, payload);
        std::lock_guard lock(mutex_);
        // A message told while the person is elsewhere: the window asks for their attention.
        if (name == QLatin1String(app::kNotifiedEvent.data(), qsizetype(app::kNotifiedEvent.size())) &&
            window_ && !window_->isActiveWindow())
          desktop::set_urgent(window_, true);
        if (bridge_) Q_EMIT bridge_->event(name, payload);
      },
      Qt::QueuedConnection);
}

void QtHost::show_main_window() {
  QMetaObject::invokeMethod(
      qApp,
      [this] {
        std::lock_guard lock(mutex_);
        if (!window_) return;
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
        QApplication::alert(window_);
      },
      Qt::QueuedConnection);
}

bool QtHost::restart_program() {
  restart_ = true;
  QMetaObject::invokeMethod(
      qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  return true;
}

/* ---------- assets, gate, page ---------- */

namespace {

// A media URL's plaintext as a random-access device of the attachment's size: the engine seeks it
// for the page's Range requests, and each read decrypts one window (the last one is kept), so no
// more than a window of the file is held.
class MediaDevice final : public QIODevice {
 public:
  MediaDevice(app::rich::MediaSource source, const Probe* probe, QObject* parent)
      : QIODevice(parent), source_(std::move(source)), probe_(probe) {}
  bool isSequential() const override { return false; }
  qint64 size() const override { return static_cast<qint64>(source_.answer.size); }

 protected:
  qint64 readData(char* data, qint64 max) override {
    const auto at = static_cast<std::uint64_t>(pos());
    if (at >= source_.answer.size || max <= 0) return at >= source_.answer.size ? -1 : 0;
    if (at < window_at_ || at >= window_at_ + window_.size()) {
      auto bytes = app::rich::read_media(source_, at, app::rich::kMaxReadWindow);
      if (!bytes || bytes->empty()) {
        setErrorString(QString::fromStdString(bytes ? std::string("read failed") : bytes.error()));
        return -1;
      }
      window_ = std::move(*bytes);
      window_at_ = at;
      if (probe_ && probe_->media_window) probe_->media_window();
    }
    const std::uint64_t from = at - window_at_;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(max), window_.size() - from);
    std::memcpy(data, window_.data() + from, n);
    return static_cast<qint64>(n);
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  app::rich::MediaSource source_;
  const Probe* probe_;
  crypto::SecretBytes window_;
  std::uint64_t window_at_ = 0;
};

}  // namespace

void AssetScheme::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_app_url(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlInvalid);
    return;
  }
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (path.starts_with(kAnswerPath)) {
    auto bytes = answers().take(path.substr(kAnswerPath.size()));
    if (!bytes) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(std::move(*bytes));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArrayLiteral("application/octet-stream"), buffer);
    return;
  }
  if (path.starts_with(app::rich::kMediaPath)) {
    // The engine answers the Range requests itself from the seekable device.
    auto source = app::rich::open_media(backend_, std::string_view(path).substr(app::rich::kMediaPath.size()),
                                        std::nullopt);
    if (source.answer.status != 200) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    const QByteArray type = QByteArray::fromStdString(source.answer.mime);
    auto* device = new MediaDevice(std::move(source), probe_, job);
    device->open(QIODevice::ReadOnly);
    job->reply(type.isEmpty() ? QByteArrayLiteral("application/octet-stream") : type, device);
    return;
  }
  auto served = assets::serve(path, assets::shell_origins());
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // A device without a session draws its sign-in screen before the backend has answered.
  if (served->path.ends_with(".html") && !zolt_client::state_stored(backend_.data_dir()))
    served->bytes = assets::with_start_hint(served->bytes, assets::StartHint::signed_out);
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromStdString(served->bytes));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->media_type), buffer);
}

void Gate::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  if (is_app_url(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob")) return;
  const QString call_host = QString::fromStdString(assets::shell_origins().call_host);
  if ((scheme == QLatin1String("wss") || scheme == QLatin1String("https")) && url.host() == call_host) return;
  // A link the person followed is opened outside by the page's navigation rule; nothing loads here.
  debug("refused a request for " + url.toDisplayString().toStdString());
  info.block(true);
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  if (is_app_url(url)) return true;
  if (main_frame && type == NavigationTypeLinkClicked && opens_outside(url))
    QDesktopServices::openUrl(url);
  else
    debug("refused navigation to " + url.toDisplayString().toStdString());
  return false;
}

// No window for the page: a window opened by script would be a browsing context of the page's
// origin beside the WebRTC gate (its own constructor goes round it). Links to the web the person
// follows open outside through the navigation rule above.
QWebEnginePage* Page::createWindow(WebWindowType) {
  debug("refused a window the page asked for");
  return nullptr;
}

void Page::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                    const QString& source) {
  std::string text = log::without_url_queries(source.toStdString() + ":" + std::to_string(line) + ": " +
                                              message.toStdString());
  if (level == ErrorMessageLevel)
    zolt_client::log::warn("page", text);
  else
    zolt_client::log::debug("page", text);
}

/* ---------- start-up ---------- */

namespace {

// A start refused because another program holds the data folder: said in a dialog (and the log),
// and the run ends.
int refuse(int argc, char** argv, const std::string& text, const Probe* probe) {
  warn("start: " + text);
  std::fprintf(stderr, "%s\n", text.c_str());
  QApplication qt(argc, argv);
  QMessageBox box(QMessageBox::Critical, QStringLiteral("ZOLT"), QString::fromStdString(text),
                  QMessageBox::Ok);
  if (probe && probe->refused) QTimer::singleShot(0, &box, [probe, &box] { probe->refused(box); });
  box.exec();
  return 1;
}

// A restart the person asked for: the program is started anew when this is destroyed, after the
// backend, having let go of this run's hold on the data folder, so the new run finds it free.
class Restart {
 public:
  explicit Restart(std::shared_ptr<const zolt_client::FolderLock>& folder) : folder_(folder) {}
  Restart(const Restart&) = delete;
  Restart& operator=(const Restart&) = delete;
  void want(QString program, QStringList arguments) {
    program_ = std::move(program);
    arguments_ = std::move(arguments);
  }
  ~Restart() {
    if (program_.isEmpty()) return;
    folder_.reset();
    QProcess::startDetached(program_, arguments_);
  }

 private:
  std::shared_ptr<const zolt_client::FolderLock>& folder_;
  QString program_;
  QStringList arguments_;
};

}  // namespace

int run(int argc, char** argv, const Probe* probe) {
  // 1. Logging.
  log::install();
  // 2. The command line: an identity command ends here with its status, before any window.
  if (auto code = app::os_share::handle_command_line(argc, argv)) return *code;

  // 7 (first, so a later start builds nothing of its own and ends at once). One program per
  //    user and data folder: a later start hands its arguments and working folder over and ends.
  //    The socket lives in a folder only this user can enter, and every connection's peer is
  //    checked too: nobody else can reach the program, or take its place first. The start lock
  //    is held until this start listens, so two starts at once do not both listen.
  const std::filesystem::path data_dir =
      app::xdg_app_folder().value_or(zolt_client::default_data_dir("zolt"));
  // The data folder is this user's alone from the start.
  if (auto made = zolt_client::make_private_folders(data_dir); !made)
    warn("data folder: " + made.error().to_string());
  std::optional<instance::StartLock> start_lock;
  std::optional<instance::Address> socket_at;
  if (auto folder = instance::socket_folder(std::getenv("XDG_RUNTIME_DIR"), data_dir, ::getuid()); !folder) {
    warn("single instance: " + folder.error());
  } else {
    const std::filesystem::path path = instance::socket_path(*folder, ::getuid(), data_dir);
    if (auto lock = instance::StartLock::take(path)) start_lock.emplace(std::move(*lock));
    if (auto address = instance::Address::of(path); !address) {
      warn("single instance: " + address.error());
    } else {
      instance::Start start{std::vector<std::string>(argv, argv + argc), {}};
      std::error_code ec;
      start.cwd = std::filesystem::current_path(ec).string();
      if (instance::hand_over(*address, start, ::getuid())) return 0;
      socket_at.emplace(std::move(*address));
    }
  }
  // One program per data folder, whatever the other is (a window whose socket is elsewhere, the
  // development host, a tool): its lock, for this run's whole life.
  auto folder_lock = zolt_client::FolderLock::take(data_dir);
  if (!folder_lock) {
    start_lock.reset();
    return refuse(argc, argv, folder_lock.error().to_string(), probe);
  }
  // 3. The browser arguments, before the engine exists.
  apply_webview_args();

  // The page's scheme is known to the engine before the application object exists.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Its own requests from the page (the raw binary answers) are allowed like any origin's. Not a
  // local scheme: the engine gives a local page whose file access is off an opaque origin, which
  // may start no worker (the call media's encryption worker among them).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt(argc, argv);
  // Gone after everything made below: a restart starts the program anew only then.
  Restart restart(*folder_lock);

  // 5. The application context, on its own thread with a deep stack.
  Context context = build_context();
  QApplication::setApplicationName(QString::fromStdString(context.product));
  QApplication::setApplicationVersion(QString::fromStdString(context.version));
  QApplication::setOrganizationDomain(QString::fromStdString(context.identifier));

  // 8. The shared state lives in the backend; the host is how it reaches this shell.
  QtHost host(data_dir, probe);
  auto platform = std::make_shared<QtPlatform>();
  app::App::Options options;
  options.platform = platform;
  // The environment as it is now, before any thread starts: the web engine sets variables of its
  // own while the backend's threads read theirs, and a read of the live environment then races
  // the write.
  options.environment = [env = zolt_client::net::process_environment()] { return env; };
  app::App backend(host, std::move(options));

  QLocalServer server;
  if (socket_at) {
    if (auto listening = instance::listen(*socket_at); !listening) {
      warn("single instance: " + listening.error());
    } else if (!server.listen(*listening)) {
      ::close(*listening);
      warn("single instance: " + server.errorString().toStdString());
    }
  }
  start_lock.reset();
  // A saved session is read (key, file, engine) while the web engine starts, not after the page
  // asks for it.
  app::restore_ahead(backend);

  // 10. The dispatcher, then the set-up: copies left from an earlier share out go, the files this
  //     start names wait for the page, old share-in entries go, the push registration catches up,
  //     the files of call recordings a run that ended without finishing them left behind (nobody
  //     holds their keys) go, and the automatic update checks start (the first 10 s from now).
  app::Dispatcher dispatcher(backend);
  app::share::clear_share_out(backend);
  {
    std::vector<std::string> args(argv, argv + argc);
    app::desktop_in::deliver_start(backend, args, QDir::currentPath().toStdString());
  }
  app::os_share::clean_share_in();
  // The desktop entry of an installed copy, registered on a thread of its own that nobody waits for.
  std::thread([] {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto data = app::xdg_app_folder();
    if (ec || !data) return;
    auto manager = app::os_share::desktop_entries(data->parent_path() / "applications", exe);
    app::os_share::ensure_registered({*manager, exe, std::string(app::kVersion)});
  }).detach();
  backend.push().record_handle();
  app::push::start_sync(backend);
  app::rec::clean_recordings(backend);
  backend.start_update_checks();

  // 11. The window and its web view.
  std::error_code ec;
  zolt_client::make_private_folders(data_dir / "webview", ec);
  auto* profile = new QWebEngineProfile(QStringLiteral("zolt"), &qt);
  profile->setPersistentStoragePath(QString::fromStdString((data_dir / "webview").string()));
  profile->setCachePath(QString::fromStdString((data_dir / "webview" / "cache").string()));
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->installUrlSchemeHandler(kScheme, new AssetScheme(backend, profile, probe));
  profile->setUrlRequestInterceptor(new Gate(profile));

  // The gate before anything else, in frames too (the page makes none; one made all the same gets
  // it as soon as the engine puts it in).
  QWebEngineScript gate_script;
  gate_script.setName(QStringLiteral("zolt-gate"));
  gate_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  gate_script.setWorldId(QWebEngineScript::MainWorld);
  gate_script.setRunsOnSubFrames(true);
  gate_script.setSourceCode(page_file(kGateFile));
  profile->scripts()->insert(gate_script);

  QWebEngineScript bridge_script;
  bridge_script.setName(QStringLiteral("zolt-bridge"));
  bridge_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge_script.setWorldId(QWebEngineScript::MainWorld);
  bridge_script.setRunsOnSubFrames(false);
  bridge_script.setSourceCode(channel_script() + page_file(kBridgeFile));
  profile->scripts()->insert(bridge_script);

  auto* view = new View();
  auto* page = new Page(profile, view);
  page->setBackgroundColor(Qt::black);
  auto* settings = page->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);
  // Without it the engine refuses every screen share before anyone is asked.
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  view->setPage(page);

  auto* bridge = new Bridge(dispatcher, view);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("zolt"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  host.attach(bridge, view);
  platform->attach(view);

  qt.installEventFilter(new DropFilter(backend, view, &qt));

  // 6. The permission policy.
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature f) { decide(page, origin, f); });

  QObject::connect(&qt, &QApplication::focusChanged, view, [&host, view](QWidget*, QWidget*) {
    const bool active = view->isActiveWindow();
    host.set_focused(active);
    if (active) desktop::set_urgent(view, false);
  });

  // The second-start callback: the window comes forward; the arguments are outside input.
  QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, &host, &backend, probe] {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
      if (!same_user(*socket)) {
        warn("second start: a connection of another user was refused");
        socket->abort();
        socket->deleteLater();
        continue;
      }
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
        *buffer += socket->readAll();
        if (static_cast<std::size_t>(buffer->size()) > instance::kMaxMessage) socket->abort();
      });
      QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, buffer, &host, &backend, probe] {
        *buffer += socket->readAll();
        socket->deleteLater();
        host.show_main_window();
        auto start =
            instance::decode(std::string_view(buffer->constData(), static_cast<std::size_t>(buffer->size())));
        if (!start) {
          warn("second start: the hand-over was refused");
          return;
        }
        debug("second start: " + std::to_string(start->args.size()) + " arguments");
        // Its relative paths count from its own working folder, which came with them.
        app::desktop_in::deliver_start(backend, start->args, start->cwd);
        if (probe && probe->second_start) probe->second_start(*start);
      });
      QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    }
  });

  // The title is the page's: the product's name, with the unread count while there is one.
  const QString product = QString::fromStdString(context.product);
  view->setWindowTitle(product);
  QObject::connect(page, &QWebEnginePage::titleChanged, view, [view, product](const QString& title) {
    view->setWindowTitle(title.startsWith(product) ? title : product);
  });
  view->setWindowIcon(desktop::window_icon());
  view->setMinimumSize(context.minimum);
  view->resize(context.size);
  QPalette palette = view->palette();
  palette.setColor(QPalette::Window, Qt::black);
  view->setPalette(palette);
  view->setAutoFillBackground(true);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    view->move(area.center() - QPoint(context.size.width() / 2, context.size.height() / 2));
  }
  // The last run's size, place and maximised state, kept as the window closes.
  const std::filesystem::path window_file = desktop::settings_file(data_dir);
  desktop::restore_window(view, window_file);
  view->closing = [view, window_file] { desktop::keep_window(view, window_file); };
  platform->remember_in(window_file);
  if (probe && probe->loaded) {
    QObject::connect(page, &QWebEnginePage::loadFinished, view, [probe, view](bool) { probe->loaded(view); });
  }
  if (probe && probe->created) probe->created(view);
  view->setUrl(QUrl(QStringLiteral("zolt://app/index.html")));
  view->show();

  // 12. The event loop, until the last window closes.
  int status = qt.exec();
  platform->close();
  host.detach();
  backend.install_update_at_exit();
  backend.shutdown();
  app::share::clear_share_out(backend);
  delete view;
  // Media URLs read through the backend, which goes before the profile: no request may reach it.
  profile->removeAllUrlSchemeHandlers();
  if (host.restart_requested()) {
    // The new run must find no instance to hand over to.
    server.close();
    restart.want(QCoreApplication::applicationFilePath(), QCoreApplication::arguments().mid(1));
  }
  return status;
}

}  // namespace shell
