#include "app/lib/app.hpp"

#include <condition_variable>
#include <mutex>

#include "app/calls/commands.hpp"
#include "app/lib/notifications.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/state_file.hpp"

namespace app {

App::App(Host& host) : App(host, Options{}) {}

App::App(Host& host, Options options) : host_(host), options_(std::move(options)) {
  if (!options_.notifier) options_.notifier = freedesktop_notifier();
  if (!options_.keys) options_.keys = vault::secret_service();
  if (!options_.platform) options_.platform = rich::no_platform();
  recordings_.set_calls(calls::recording_hooks());
  auto env = environment();
  updates_ = updates::load_settings(
      [&env](std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : env)
          if (k == name) return v;
        return std::nullopt;
      },
      [this](const updates::UpdateStatus& s) {
        std::string json;
        s.serialize(json);
        host_.emit("zolt://update", std::move(json));
      },
      updates::system_now,
      // A build without the update key is a development build: it could verify nothing, so it
      // asks no update server unless a channel is named for it.
      update_check_.public_key.empty());
}

void App::set_update_base(std::string_view base) {
  updates_.feed_url = std::string(base) + "/" + updates_.channel + "/latest.json";
}

void App::start_update_checks() {
  if (updates_.disabled()) {
    zolt_client::log::debug(updates::kLogTarget, "updates: automatic checks are off");
    return;
  }
  zolt_client::log::debug(updates::kLogTarget, "updates: automatic checks on feed=" + updates_.feed_url);
  tasks_.spawn([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    auto sleep = [&](std::chrono::seconds s) {
      std::unique_lock lock(m);
      return !cv.wait_for(lock, stop, s, [] { return false; }) && !stop.stop_requested();
    };
    updates::auto_check_loop(updates_, sleep, [&] { updates::run_check(updates_, update_check_, stop); });
  });
}

App::~App() {
  shutdown();
}

zolt_client::net::Environment App::environment() const {
  return options_.environment ? options_.environment() : zolt_client::net::process_environment();
}

zolt_client::net::Config App::config() const {
  return zolt_client::net::config_from_env(environment());
}

std::filesystem::path App::data_dir() {
  if (auto folder = host_.app_data_folder()) return *folder;
  return zolt_client::default_data_dir("zolt");
}

void App::shutdown() {
  // A loop that wakes before its stop token is seen ends on the generation too.
  state_->generation.fetch_add(1);
  tasks_.shutdown();
  // A database still open elsewhere tells nobody of its damage from now on.
  std::lock_guard l(state_->damage_mutex);
  state_->closed = true;
}

}  // namespace app
