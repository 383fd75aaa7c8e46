#pragma once
// Client devices against the loopback test server: starting the server, its admin hooks, fresh
// accounts, and device enrolment through the home the way a signed-in client does it.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <jsonrec/generic.hpp>
#include <memory>
#include <string>
#include <vector>

#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_testserver/launcher.hpp"

namespace integration {

inline constexpr std::string_view kHome = "zolt.test";

// A running server and the client configuration its ready line gives.
class TestServer {
 public:
  static std::unique_ptr<TestServer> start(const std::vector<std::string>& args = {});

  const zolt_testserver::Info& info() const { return server_.info(); }
  const zolt_client::net::Config& config() const { return config_; }
  std::string home_base(std::string_view home = kHome) const { return info().homes.at(std::string(home)); }

  // An admin call; the reply's JSON, or the status and body as text.
  [[nodiscard]] std::expected<nlohmann::json, std::string> admin(std::string_view method,
                                                                 std::string_view path,
                                                                 const nlohmann::json& body = nullptr) const;
  void fault(nlohmann::json rule) const;
  void clear_faults() const;
  // A new account at the home with a name no other test uses; its password is "{name}-pw".
  std::string new_account(std::string_view prefix) const;

 private:
  TestServer(zolt_testserver::Server server, zolt_client::net::Config config)
      : server_(std::move(server)), config_(std::move(config)) {}
  zolt_testserver::Server server_;
  zolt_client::net::Config config_;
};

// The server most tests of this binary share, started on first use with a second home
// "other.test"; nullptr when it cannot start. Tests that change the whole server start their own.
const TestServer* shared_server();

// One enrolled device: its handles, its engine and its own folder for the state file.
struct Device {
  zolt_client::state::ClientHandle handle;
  std::shared_ptr<zolt_client::CoreMls> mls;
  std::filesystem::path dir;

  const std::string& id() const { return handle.device_id; }
  zolt_client::State& state() const { return handle.state->state; }
  const zolt_client::net::Client& client() const { return *handle.client; }
};

// The home's sign-in: the bearer token of the account.
[[nodiscard]] std::expected<std::string, zolt_client::Error> sign_in(const zolt_client::net::HttpClient& http,
                                                                     std::string_view home_base,
                                                                     std::string_view username,
                                                                     std::string_view password);

// Signs in, has the home attest fresh keys, checks the attestation against the home's published
// keys, builds the state and the client handle, registers the device with the messaging server,
// uploads `key_packages` key packages and saves the state.
[[nodiscard]] std::expected<Device, zolt_client::Error> enroll(const TestServer& server,
                                                               std::string_view username,
                                                               std::string_view device, int key_packages = 2);

// The same, as a test failure: an empty device (no handles) when it fails.
Device enroll_or_fail(const TestServer& server, std::string_view username, std::string_view device,
                      int key_packages = 2);

// A fixture on the shared server; the fault rules a test sets are cleared after it.
class SharedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = shared_server();
    ASSERT_NE(server, nullptr) << "the test server did not start";
  }
  void TearDown() override {
    if (server) server->clear_faults();
  }
  const TestServer* server = nullptr;
};

// The same device as a restart finds it: its state file opened and restored into new handles.
[[nodiscard]] std::expected<Device, std::string> reopen(const Device& device);

// The device's waiting inbox items (no long poll) and their acknowledgement.
[[nodiscard]] std::expected<std::vector<zolt_client::net::InboxItem>, zolt_client::Error> take_inbox(
    const Device& device);

// `owner` makes a group, claims one key package of each device in `members`, sends them the
// Welcome through the signed send with the commit's group and epoch and merges; each member joins
// from its inbox and the group is marked active on every side. The group id, or what failed.
[[nodiscard]] std::expected<crypto::Bytes, std::string> start_group(
    const Device& owner, const std::vector<const Device*>& members);

// The one waiting item of the device, processed in the group: the application text or what failed.
[[nodiscard]] std::expected<std::string, std::string> receive_text(const Device& device,
                                                                   crypto::ByteView group_id);

// Marks the conversation of a group as active in the device's stored conversations.
void add_active_conversation(zolt_client::State& state, crypto::ByteView group_id);

std::string text_of(crypto::ByteView bytes);

// Alice on a laptop and Bob on a desk, in a group the laptop started.
class PairInGroup : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    alice = enroll_or_fail(*server, server->new_account("alice"), "laptop");
    bob = enroll_or_fail(*server, server->new_account("bob"), "desk");
    if (HasFatalFailure()) return;
    auto id = start_group(alice, {&bob});
    ASSERT_TRUE(id) << id.error();
    group = *id;
    conversation = zolt_proto::hex_encode(group);
  }

  Device alice, bob;
  crypto::Bytes group;
  std::string conversation;
};

}  // namespace integration
