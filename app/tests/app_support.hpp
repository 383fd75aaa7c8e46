// A host for backend tests: it records the events the backend emits and names a data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/lib/dispatch.hpp"
#include "app/lib/host.hpp"
#include "app/lib/vault.hpp"

// Answers in test failures as their text.
namespace std {
inline void PrintTo(const expected<string, app::Failure>& a, ostream* os) {
  *os << (a ? "answer " + *a : "error " + std::string(a.error().code()) + " " + a.error().text());
}
}  // namespace std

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

// A credential store that keeps one folder's entry (and the one beside it of how far the state got)
// in memory and can be told to misbehave.
class FakeStore : public app::vault::KeyStore {
 public:
  std::optional<std::string> entry;
  std::optional<std::string> age;
  bool fail_reads = false;
  bool refuse_writes = false;
  bool keep_other_text = false;  // the read-back gives another key than the one written
  bool keeps_age = true;         // false: a store without the entry beside the key
  int reads = 0, writes = 0, removes = 0, age_writes = 0;

  Read read_age(const std::filesystem::path&) override {
    if (!keeps_age || fail_reads) return {Found::failed, {}};
    if (!age) return {Found::missing, {}};
    return {Found::secret, crypto::SecretBytes(age->begin(), age->end())};
  }
  bool write_age(const std::filesystem::path&, crypto::ByteView text) override {
    if (!keeps_age || refuse_writes) return false;
    ++age_writes;
    age = std::string(text.begin(), text.end());
    return true;
  }

  Read read(const std::filesystem::path&) override {
    ++reads;
    if (fail_reads) return {Found::failed, {}};
    if (!entry) return {Found::missing, {}};
    return {Found::secret, crypto::SecretBytes(entry->begin(), entry->end())};
  }
  bool write(const std::filesystem::path&, crypto::ByteView text) override {
    ++writes;
    if (refuse_writes) return false;
    entry = keep_other_text ? std::string(64, 'e') : std::string(text.begin(), text.end());
    return true;
  }
  void remove(const std::filesystem::path&) override {
    ++removes;
    entry.reset();
    age.reset();
  }
};

// Desktop notifications recorded, or refused with a given text.
class RecordingNotifier : public app::Notifier {
 public:
  struct Shown {
    std::string title, body;
    bool loud;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  [[nodiscard]] std::expected<void, std::string> notify(std::string_view title, std::string_view body,
                                                        bool loud) override {
    if (on_notify) on_notify();
    std::lock_guard l(m_);
    if (fail) return std::unexpected(*fail);
    shown_.push_back({std::string(title), std::string(body), loud});
    return {};
  }
  std::vector<Shown> shown() const {
    std::lock_guard l(m_);
    return shown_;
  }
  std::optional<std::string> fail;
  // Called as each notification is asked for, before it is recorded (a process ended there).
  std::function<void()> on_notify;

 private:
  mutable std::mutex m_;
  std::vector<Shown> shown_;
};

// The answer of a command that failed with `text`.
[[nodiscard]] inline app::Answer bad(std::string text) {
  return std::unexpected(std::move(text));
}

// Calls a command and waits for its answer.
[[nodiscard]] inline app::Answer call(app::Dispatcher& d, std::string_view name, std::string_view args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  d.call(name, args, [&p](app::Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

}  // namespace app_test
