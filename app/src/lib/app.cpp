#include "app/lib/app.hpp"

#include "app/lib/notifications.hpp"
#include "zolt_client/state/state_file.hpp"

namespace app {

App::App(Host& host) : App(host, Options{}) {}

App::App(Host& host, Options options) : host_(host), options_(std::move(options)) {
  if (!options_.notifier) options_.notifier = freedesktop_notifier();
  if (!options_.keys) options_.keys = vault::secret_service();
  if (!options_.platform) options_.platform = rich::no_platform();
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
}

}  // namespace app
