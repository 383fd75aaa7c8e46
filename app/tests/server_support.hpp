// The loopback test server for backend tests, and a backend whose data folder, vault key store and
// environment are its own, so several devices run side by side in one process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <jsonrec/generic.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app_support.hpp"
#include "support.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_testserver/launcher.hpp"

namespace app_test {

inline constexpr std::string_view kHome = "zolt.test";

class Server {
 public:
  // Started on first use and shared by the binary's tests; nullptr when it does not start.
  static Server* shared() {
    static std::unique_ptr<Server> s = [] {
      auto started = zolt_testserver::Server::start({"--account", "first@zolt.test:first-pw"});
      return started ? std::unique_ptr<Server>(new Server(std::move(*started))) : nullptr;
    }();
    return s.get();
  }

  zolt_client::net::Environment env() const { return {server_.info().env.begin(), server_.info().env.end()}; }
  const zolt_testserver::Info& info() const { return server_.info(); }

  nlohmann::json admin(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) {
    zolt_client::net::HttpRequest r;
    r.method = std::string(method);
    r.url = info().admin + std::string(path);
    if (!body.is_null()) {
      r.headers = {{"content-type", "application/json"}};
      const std::string text = body.dump();
      r.body.assign(text.begin(), text.end());
    }
    auto reply = http_.send(r);
    if (!reply || !zolt_client::net::is_success(reply->status)) throw std::runtime_error("admin call failed");
    return nlohmann::json::parse(std::string(reply->body.begin(), reply->body.end()), nullptr, false);
  }
  void fault(nlohmann::json rule) { admin("POST", "/faults", rule); }
  // The server stops answering (its process held still) and goes on again: requests made
  // meanwhile wait, connections and all.
  void pause() { ::kill(server_.pid(), SIGSTOP); }
  void resume() { ::kill(server_.pid(), SIGCONT); }
  void clear_faults() { admin("DELETE", "/faults"); }
  // A fresh account of the home; its password is "{name}-pw".
  std::string new_account(std::string_view prefix) {
    static std::atomic<int> n{0};
    std::string name = std::string(prefix) + std::to_string(n++);
    admin("POST", "/accounts", {{"home", kHome}, {"username", name}, {"password", name + "-pw"}});
    return name;
  }

 private:
  explicit Server(zolt_testserver::Server s)
      : server_(std::move(s)), http_(zolt_client::net::api_http_client()) {}
  zolt_testserver::Server server_;
  zolt_client::net::HttpClient http_;
};

// One device's backend: its own data folder, key store and the server's environment.
struct Device {
  // Without `sync_loop` the session runs no background loop, so a test sees the server's inboxes
  // as the commands left them.
  explicit Device(Server& server, std::filesystem::path data, std::shared_ptr<FakeStore> store = nullptr,
                  bool sync_loop = false)
      : Device(server, std::move(data), store ? std::move(store) : std::make_shared<FakeStore>(), nullptr,
               sync_loop) {}
  // With a store of another kind (the desktop's own); `keys` is then null.
  static std::unique_ptr<Device> with_store(Server& server, std::filesystem::path data,
                                            std::shared_ptr<app::vault::KeyStore> store,
                                            bool sync_loop = false) {
    return std::unique_ptr<Device>(new Device(server, std::move(data), nullptr, std::move(store), sync_loop));
  }
  [[nodiscard]] app::Answer call(std::string_view name,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    return app_test::call(*dispatcher, name, args.dump());
  }
  // sign_in with the account's password; the answer.
  [[nodiscard]] app::Answer sign_in(const std::string& user, std::string label = "Desk") {
    return call("sign_in",
                {{"home", kHome}, {"username", user}, {"password", user + "-pw"}, {"label", label}});
  }
  nlohmann::json status() {
    auto a = call("status");
    if (!a) {
      ADD_FAILURE() << "status: " << a.error();
      return nullptr;
    }
    return nlohmann::json::parse(*a);
  }
  std::filesystem::path data() { return *host.app_data_folder(); }

  TestHost host;
  std::shared_ptr<FakeStore> keys;
  std::shared_ptr<app::vault::KeyStore> store;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::unique_ptr<app::App> backend;
  std::unique_ptr<app::Dispatcher> dispatcher;

 private:
  Device(Server& server, std::filesystem::path data, std::shared_ptr<FakeStore> fake,
         std::shared_ptr<app::vault::KeyStore> other, bool sync_loop)
      : host(std::move(data)), keys(std::move(fake)), store(keys ? keys : std::move(other)) {
    zolt_client::net::Environment env = server.env();
    backend = std::make_unique<app::App>(host, app::App::Options{.environment = [env] { return env; },
                                                                 .notifier = notifier,
                                                                 .keys = store,
                                                                 .sync_loop = sync_loop});
    dispatcher = std::make_unique<app::Dispatcher>(*backend);
  }
};

// A person of a fresh account with one device signed in (no background loop), which can be
// started again on its data folder and vault key as a new start finds them.
struct Someone {
  Someone(Server& server, const std::filesystem::path& dir, std::string prefix)
      : name(server.new_account(prefix)), device(std::make_unique<Device>(server, dir / name)) {
    EXPECT_EQ(device->sign_in(name), "null");
    id = device->status()["device"];
    data = device->data();
    keys = device->keys;
  }
  // The same device as a new start finds it: its state, its vault key.
  void restart(Server& server) {
    device.reset();
    device = std::make_unique<Device>(server, data, keys);
    EXPECT_TRUE(device->status()["signed_in"].get<bool>());
  }
  std::string user() const { return name + "@" + std::string(kHome); }
  // `change` on the device's state, under its lock.
  template <class F>
  void with_state(F change) {
    auto session = device->backend->state().current_session();
    ASSERT_TRUE(session) << session.error();
    std::lock_guard lock(session->state->lock);
    change(session->state->state);
  }

  std::string name, id;
  std::filesystem::path data;
  std::shared_ptr<FakeStore> keys;
  std::unique_ptr<Device> device;
};

// Waits up to 30 s for `ready`, which the devices' sync loops make true.
inline bool soon(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

// A command's answer as JSON; a refusal fails the test and gives null.
inline nlohmann::json ok(Device& d, std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object()) {
  auto a = d.call(name, args);
  if (!a) {
    ADD_FAILURE() << name << ": " << a.error();
    return nullptr;
  }
  return nlohmann::json::parse(*a);
}

// One sync round of the device as its background loop runs it: its events, or why it failed.
inline std::expected<std::vector<zolt_client::ClientEvent>, std::string> sync_once(Device& d) {
  auto session = d.backend->state().current_session();
  if (!session) return std::unexpected(session.error());
  auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
  if (!events) return std::unexpected(events.error().to_string());
  return std::move(*events);
}

// The alerts among a round's events, as text.
inline std::vector<std::string> alerts(const std::vector<zolt_client::ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* a = std::get_if<zolt_client::ClientEvent::Alert>(&e.value)) out.push_back(a->detail);
  return out;
}

// The texts of the conversation as the page reads them; none when the read is refused.
inline std::vector<std::string> read_bodies(Device& d, const std::string& conversation) {
  std::vector<std::string> out;
  auto a = d.call("messages", {{"conversation", conversation}});
  if (!a) return out;
  for (const auto& m : nlohmann::json::parse(*a))
    if (m["body"].is_string()) out.push_back(m["body"]);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Server::shared();
    ASSERT_NE(server, nullptr) << "the test server did not start";
  }
  void TearDown() override {
    if (server) server->clear_faults();
  }
  Server* server = nullptr;
  TempDir dir;
};

}  // namespace app_test
