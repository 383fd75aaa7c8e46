// How the client reports what goes wrong between it and the messaging server: refused requests,
// status codes, broken connections, slow replies and replies it cannot take.

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_proto/signing.hpp"

namespace integration {
namespace {

namespace net = zolt_client::net;
using zolt_client::Error;

class Faults : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    account = server->new_account("erin");
    auto d = enroll(*server, account, "pc");
    ASSERT_TRUE(d) << d.error().to_string();
    device = std::move(*d);
    path = "/v1/accounts/" + account + "@zolt.test/devices";
  }
  std::string account, path;
  Device device;
};

TEST_F(Faults, StatusesConnectionsAndBadRepliesBecomeTheirErrors) {
  struct Case {
    const char* name;
    nlohmann::json rule;  // path added below
    Error::Kind kind;
    std::string text;  // empty: only the kind is fixed
    bool retryable;
  };
  const Case cases[] = {
      {"401",
       {{"status", 401}, {"error", "bad signature"}},
       Error::Kind::NotAuthorized,
       "not authorized: bad signature",
       false},
      {"404", {{"status", 404}, {"error", "gone"}}, Error::Kind::NotFound, "not found", false},
      {"409",
       {{"status", 409}, {"error", "clash"}},
       Error::Kind::Conflict,
       "conflict: another change reached the server first; try again",
       true},
      {"429",
       {{"status", 429}, {"error", "slow down"}},
       Error::Kind::Server,
       "server error 429: slow down",
       true},
      {"503",
       {{"status", 503}, {"error", "maintenance"}},
       Error::Kind::Server,
       "server error 503: maintenance",
       true},
      {"507",
       {{"status", 507}, {"error", "storage full"}},
       Error::Kind::Server,
       "server error 507: storage full",
       false},
      {"cut connection", {{"action", "cut"}}, Error::Kind::Network, "", true},
      {"not JSON",
       {{"action", "garbage"}},
       Error::Kind::Protocol,
       "protocol: bad response: error decoding response body",
       false},
      {"larger than the cap",
       {{"action", "oversized"}},
       Error::Kind::Protocol,
       "protocol: bad response: request or response body error",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.rule;
    rule["path"] = path;
    server->fault(rule);
    // A new pool: curl silently sends a request again when a reused connection closes before
    // any reply byte, which would hide the cut.
    const net::Client fresh(device.client().base_url(), device.id(), net::api_http_client(),
                            device.client().key());
    auto devices = net::account_devices(fresh, account + "@zolt.test");
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().kind(), c.kind) << devices.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(devices.error().to_string(), c.text);
    }
    EXPECT_EQ(devices.error().is_retryable(), c.retryable);
    EXPECT_EQ(devices.error().to_string().find("http://"), std::string::npos)
        << "the URL leaked into the text";
    // The fault took one request; the next goes through and still verifies.
    auto after = net::account_devices(device.client(), account + "@zolt.test");
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->devices.size(), 1u);
  }
}

TEST_F(Faults, ARequestOnAReusedConnectionIsNeverSentTwice) {
  // The pooled connection is reused by the faulted request; the server serves it (the packages
  // are stored, the nonce spent) and closes before any reply byte, where libcurl would resend it.
  struct Case {
    const char* name;
    const char* action;
    std::uint64_t stored;  // packages the server holds afterwards
  };
  const Case cases[] = {{"served, reply lost", "cut_served", 1}, {"cut unserved", "cut", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::Client pooled(device.client().base_url(), device.id(), net::api_http_client(),
                             device.client().key());
    auto before = net::upload_key_packages(pooled, {});
    ASSERT_TRUE(before) << before.error().to_string();
    server->fault({{"path", "/v1/keys"}, {"action", c.action}});
    auto up = net::upload_key_packages(pooled, {"a3A="});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind(), Error::Kind::Network) << up.error().to_string();
    EXPECT_TRUE(up.error().is_retryable());
    auto after = net::upload_key_packages(pooled, {});
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->available, before->available + c.stored);
  }
}

TEST_F(Faults, ASlowReplyEndsInATimeout) {
  // The API client waits 75 s; a client with a short limit shows the same path quickly.
  net::HttpOptions options = device.client().http().options();
  options.timeout = std::chrono::milliseconds(400);
  auto http = net::HttpClient::create(options);
  ASSERT_TRUE(http) << http.error().to_string();
  const net::Client hurried(device.client().base_url(), device.id(), *http, device.client().key());
  server->fault({{"path", path}, {"action", "delay"}, {"delay_ms", 2000}});
  auto devices = net::account_devices(hurried, account + "@zolt.test");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind(), Error::Kind::Network) << devices.error().to_string();
  EXPECT_TRUE(devices.error().is_retryable());
  EXPECT_EQ(devices.error().to_string().find("/v1/accounts"), std::string::npos)
      << "the URL leaked into the text";
}

TEST_F(Faults, TheServerRefusesWhatItCannotVerifyOrDoesNotHave) {
  // A device the server never registered signs a request.
  auto key = zolt_proto::generate_signing_key();
  const net::Client stranger(device.client().base_url(), account + "@zolt.test/unknown",
                             net::api_http_client(), key);
  auto devices = net::account_devices(stranger, account + "@zolt.test");
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind(), Error::Kind::NotAuthorized) << devices.error().to_string();

  // The right device id with another key.
  const net::Client forger(device.client().base_url(), device.id(), net::api_http_client(), key);
  auto forged = net::upload_key_packages(forger, {});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind(), Error::Kind::NotAuthorized) << forged.error().to_string();

  auto expiry = net::set_blob_expiry(device.client(), std::string(64, 'a'), 1);
  ASSERT_FALSE(expiry);
  EXPECT_EQ(expiry.error().kind(), Error::Kind::NotFound) << expiry.error().to_string();

  auto push = net::push_register(device.client(), net::PushRegisterBody{"test", "endpoint"});
  EXPECT_TRUE(push) << push.error().to_string();
  EXPECT_TRUE(net::push_register(device.client(), std::nullopt));
}

}  // namespace
}  // namespace integration
