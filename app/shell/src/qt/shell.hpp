// The Qt window shell: start-up, window "main" with the embedded page, the bridge object the page
// calls, the single-instance hand-over and the permission policy.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "shell/instance.hpp"
#include "shell/permissions.hpp"

class QWebEngineView;
class QLocalServer;
class QMessageBox;

namespace shell {

struct Probe;

// The page's origin: the embedded files are served under zolt://app/.
inline constexpr const char* kScheme = "zolt";
inline constexpr const char* kHost = "app";

// The one object the page reaches through the web channel. JSON crosses as text both ways.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(app::Dispatcher& dispatcher, QObject* parent);
  // The signal `event` below is the page's name for an event; QObject's own event handler stays.
  using QObject::event;

  // A command; the answer comes as `answered(id, ok, text, code)`: the result's JSON text, or the
  // failure's text and its code (dispatch.hpp: `Failure`).
  // A raw binary answer comes as `binary(id, url)`: the page reads the bytes once from that URL
  // of its own origin, served from memory, never as JSON or base64.
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args_json);
  // A command that takes raw bytes (recording chunks): the body as base64 text and the token
  // header when `has_token`; answered like `invoke`.
  Q_INVOKABLE void invoke_raw(int id, const QString& command, bool has_token, const QString& token,
                              const QString& body_base64);
  // The message dialog of an alert, which answers at once: the page asks its questions itself.
  Q_INVOKABLE void message(int id, const QString& kind, const QString& text);

 Q_SIGNALS:
  void answered(int id, bool ok, const QString& text, const QString& code);
  void binary(int id, const QString& url);
  void event(const QString& name, const QString& payload_json);

 private:
  static void send_answer(QPointer<Bridge> self, int id, const app::Answer& answer);
  app::Dispatcher& dispatcher_;
};

// The backend's view of this shell.
class QtHost : public app::Host {
 public:
  // `data_dir` is the data folder found at the start: the backend's threads ask for it while the
  // web engine writes variables of its own, so it is not read from the live environment again.
  explicit QtHost(std::filesystem::path data_dir, const Probe* probe = nullptr)
      : data_dir_(std::move(data_dir)), probe_(probe) {}
  std::optional<std::filesystem::path> app_data_folder() override { return data_dir_; }
  void attach(Bridge* bridge, QWidget* window);
  void detach();
  void emit(std::string_view event, std::string payload_json) override;
  bool main_window_focused() override { return focused_.load(); }
  void show_main_window() override;
  // Quits the event loop; the program starts anew once this run has let go of its instance socket.
  bool restart_program() override;
  bool restart_requested() const { return restart_.load(); }
  void set_focused(bool on) { focused_ = on; }

 private:
  const std::filesystem::path data_dir_;
  const Probe* probe_;
  std::mutex mutex_;
  QPointer<Bridge> bridge_;
  QPointer<QWidget> window_;
  std::atomic<bool> focused_{false};
  std::atomic<bool> restart_{false};
};

// Serves the embedded files from memory.
class AssetScheme : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetScheme(app::App& backend, QObject* parent, const Probe* probe = nullptr)
      : QWebEngineUrlSchemeHandler(parent), backend_(backend), probe_(probe) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  app::App& backend_;
  const Probe* probe_;
};

// Refuses every request that leaves the application's origin (the call server excepted).
class Gate : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

// Window "main"'s page: stays on the application's origin; links to the web open outside.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
};

// The permission policy's answer to a request of the web view, from the embedded page or not.
Decision decide_feature(QWebEnginePage::Feature feature, bool own_page = true);

// Test hooks of the smoke test; unset in the program.
struct Probe {
  // Called once the page has loaded, with the window's view.
  std::function<void(QWebEngineView*)> loaded;
  // Called with the window's view before the page starts loading (a test puts its scripts in).
  std::function<void(QWebEngineView*)> created;
  // Called with each hand-over of a later start that passed the checks.
  std::function<void(const instance::Start&)> second_start;
  // Called with each event the backend emits: on the emitting thread before the hop to the UI
  // thread, and on the UI thread just before the page is sent it.
  std::function<void(std::string_view event, const std::string& payload_json)> emitting;
  std::function<void(const QString& event, const QString& payload_json)> delivering;
  // Called on the thread that reads a media URL's device, after each window it decrypted.
  std::function<void()> media_window;
  // Called with the dialog of a start refused because another program holds the data folder, once
  // it is shown (a test reads and closes it).
  std::function<void(QMessageBox&)> refused;
};

// The whole start-up and the event loop. Answers the process's exit status.
int run(int argc, char** argv, const Probe* probe = nullptr);

}  // namespace shell
