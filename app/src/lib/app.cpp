#include "app/lib/app.hpp"

namespace app {

App::App(Host& host, Options options) : host_(host), options_(std::move(options)) {}

App::~App() {
  shutdown();
}

zolt_client::net::Environment App::environment() const {
  return options_.environment ? options_.environment() : zolt_client::net::process_environment();
}

void App::shutdown() {
  // A loop that wakes before its stop token is seen ends on the generation too.
  state_->generation.fetch_add(1);
  tasks_.shutdown();
}

}  // namespace app
