// A host for backend tests: it records the events the backend emits and names a data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/dispatch.hpp"
#include "app/lib/host.hpp"

namespace app_test {

class TestHost : public app::Host {
 public:
  TestHost() = default;
  explicit TestHost(std::filesystem::path data) : data_(std::move(data)) {}

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(event, std::move(payload));
  }
  std::optional<std::filesystem::path> app_data_folder() override { return data_; }
  bool main_window_focused() override { return focused; }
  void show_main_window() override { ++shown; }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard l(m_);
    return events_;
  }

  bool focused = false;
  int shown = 0;

 private:
  std::optional<std::filesystem::path> data_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Calls a command and waits for its answer.
inline app::Answer call(app::Dispatcher& d, std::string_view name, std::string_view args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  d.call(name, args, [&p](app::Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

}  // namespace app_test
