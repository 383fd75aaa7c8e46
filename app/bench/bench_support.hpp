// What the application benchmarks share: a host that shows nothing, notifications that go nowhere,
// a key store held in memory and one that is never there, and a dispatcher call waited for.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/dispatch.hpp"
#include "app/lib/host.hpp"
#include "app/lib/vault.hpp"

namespace app_bench {

class QuietHost : public app::Host {
 public:
  explicit QuietHost(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view, std::string) override {}
  std::optional<std::filesystem::path> app_data_folder() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// There is no desktop here.
class NoNotifications : public app::Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view, std::string_view, bool) override { return {}; }
};

class MemoryKeys : public app::vault::KeyStore {
 public:
  Read read(const std::filesystem::path&) override {
    if (!entry) return {Found::missing, {}};
    return {Found::secret, crypto::SecretBytes(entry->begin(), entry->end())};
  }
  bool write(const std::filesystem::path&, crypto::ByteView text) override {
    entry = std::string(text.begin(), text.end());
    return true;
  }
  void remove(const std::filesystem::path&) override {
    entry.reset();
    age.reset();
  }
  Read read_age(const std::filesystem::path&) override {
    if (!age) return {Found::missing, {}};
    return {Found::secret, crypto::SecretBytes(age->begin(), age->end())};
  }
  bool write_age(const std::filesystem::path&, crypto::ByteView text) override {
    age = std::string(text.begin(), text.end());
    return true;
  }
  std::optional<std::string> entry, age;
};

// A credential store that is never there, so the key goes to "vault.key" of the data folder.
class NoStore : public app::vault::KeyStore {
 public:
  Read read(const std::filesystem::path&) override { return {Found::failed, {}}; }
  bool write(const std::filesystem::path&, crypto::ByteView) override { return false; }
  void remove(const std::filesystem::path&) override {}
};

[[nodiscard]] inline app::Answer call(app::Dispatcher& d, std::string_view name, std::string_view args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  d.call(name, args, [&p](app::Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

}  // namespace app_bench
