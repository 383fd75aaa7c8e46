// The window driven from a thread of its own (not the UI thread): the page's answer to a script,
// and a client device of this process whose commands are waited for.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../../bench/bench_support.hpp"
#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"

namespace shell_test {

// The page's answer to `script`; throws when it gives none within `wait`.
inline QString run_script(QWebEngineView* view, const QString& script, std::chrono::seconds wait) {
  auto done = std::make_shared<std::promise<QString>>();
  auto value = done->get_future();
  QPointer<QWebEngineView> v(view);
  QMetaObject::invokeMethod(
      view,
      [v, script, done] {
        if (!v) return;
        v->page()->runJavaScript(script, [done](const QVariant& r) { done->set_value(r.toString()); });
      },
      Qt::QueuedConnection);
  if (value.wait_for(wait) != std::future_status::ready) throw std::runtime_error("the page did not answer");
  return value.get();
}

// A client device of this process: its own data folder, its vault key in memory, no desktop
// notifications, no sync loop.
struct ClientDevice {
  ClientDevice(const std::filesystem::path& data, std::chrono::seconds wait)
      : wait(wait),
        host(data),
        backend(host, app::App::Options{.environment = {},
                                        .notifier = std::make_shared<app_bench::NoNotifications>(),
                                        .keys = std::make_shared<app_bench::MemoryKeys>(),
                                        .sync_loop = false}),
        dispatcher(backend) {}
  // The command's answer; throws on a refusal, or on no answer within `wait`. `answered` (if any)
  // runs on the answering thread as the answer comes.
  std::string call(std::string_view name, const nlohmann::json& args,
                   const std::function<void()>& answered = nullptr) {
    auto done = std::make_shared<std::promise<app::Answer>>();
    auto answer = done->get_future();
    dispatcher.call(name, args.dump(), [done, answered](app::Answer a) {
      if (answered) answered();
      done->set_value(std::move(a));
    });
    if (answer.wait_for(wait) != std::future_status::ready)
      throw std::runtime_error(std::string(name) + ": no answer");
    auto a = answer.get();
    if (!a) throw std::runtime_error(std::string(name) + ": " + a.error().text());
    return *a;
  }
  const std::chrono::seconds wait;
  app_bench::QuietHost host;
  app::App backend;
  app::Dispatcher dispatcher;
};

}  // namespace shell_test
