// The home's sign-in reply, the device part, and enrolment against the loopback test server.
#include "zolt_client/session/enroll.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <jsonrec/generic.hpp>
#include <memory>
#include <mutex>

#include "crypto/crypto.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/session/restore.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testserver/launcher.hpp"

namespace {

using zolt_client::Error;
namespace net = zolt_client::net;

using Outcome = std::expected<std::string, std::string>;

// Each body is a sign-in reply with the token or the error text wanted for it. Text that is not
// JSON is a protocol error, while JSON without a usable token, even an array, is a refused
// sign-in. The home's own message is shown only when "error" is a string that itself holds JSON
// with a text message.
TEST(HomeLoginToken, ReplyForms) {
  struct Case {
    const char* body;
    Outcome want;
  };
  const Case cases[] = {
      {R"({"data":{"access_token":"t1","token_type":"bearer"}})", "t1"},
      {R"({"access_token":"t2"})", "t2"},
      {R"({"data":{"access_token":""}})", std::unexpected("not authorized: sign-in failed")},
      {R"({"access_token":5})", std::unexpected("not authorized: sign-in failed")},
      {R"({"access_token":null})", std::unexpected("not authorized: sign-in failed")},
      // a "data" that is no object hides a top-level token
      {R"({"data":"x","access_token":"t3"})", std::unexpected("not authorized: sign-in failed")},
      {R"({"error":"{\"message\":\"wrong password\"}"})", std::unexpected("not authorized: wrong password")},
      {R"({"error":{"message":"wrong password"}})", std::unexpected("not authorized: sign-in failed")},
      {R"({"error":"{\"message\":7}"})", std::unexpected("not authorized: sign-in failed")},
      {R"({"error":"not json"})", std::unexpected("not authorized: sign-in failed")},
      {R"([1,2])", std::unexpected("not authorized: sign-in failed")},
      {"<html>503</html>", std::unexpected("protocol: home login: error decoding response body")},
      {"", std::unexpected("protocol: home login: error decoding response body")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = zolt_client::home_login_token(c.body);
    // Token and error text are folded into one type, so a single comparison also catches a success
    // where a failure was wanted.
    const Outcome outcome = got ? Outcome(*got) : Outcome(std::unexpected(got.error().to_string()));
    EXPECT_EQ(outcome, c.want);
  }
}

TEST(DevicePart, FromTheLabel) {
  // Checks the tail and returns what stands before it: a dash and six lowercase hex digits, seven
  // characters, are cut off, so "worklaptop-" plus six digits gives "worklaptop".
  auto part = [](std::string_view label) {
    std::string p = zolt_client::device_part(label);
    EXPECT_EQ(p[p.size() - 7], '-') << p;
    for (char c : p.substr(p.size() - 6)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << p;
    return p.substr(0, p.size() - 7);
  };
  EXPECT_EQ(part("Work Laptop!"), "worklaptop");
  // With no usable character left, a fixed word stands in; blanks and the non-ASCII letters below
  // both end there.
  EXPECT_EQ(part("   "), "device");
  EXPECT_EQ(part("\u00e9\u00e8\u0416"), "device");
  // Forty letters are cut to 24, so the whole part is 24 + 7 = 31 characters long.
  EXPECT_EQ(part(std::string(40, 'Q')), std::string(24, 'q'));
  // A dash in the label is kept and the underscore dropped, so the tail must be found from the
  // end, not by the first dash.
  EXPECT_EQ(part("my-PC_2"), "my-pc2");
  EXPECT_NE(zolt_client::device_part("x"), zolt_client::device_part("x"));
}

// The server and a folder per test.
class Enrol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server serves the whole suite. If it does not start, server_ stays null and the
    // assertion in SetUp fails the test.
    auto s = zolt_testserver::Server::start({"--account", "first@zolt.test:first-pw"});
    if (s) server_ = new zolt_testserver::Server(std::move(*s));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    static std::atomic<int> n{0};
    // The process id keeps parallel runs apart and the counter keeps tests in one process apart;
    // removing the path clears what an earlier run may have left.
    dir = std::filesystem::temp_directory_path() /
          ("zolt-enrol-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir);
    config = net::config_from_env(net::Environment(server_->info().env.begin(), server_->info().env.end()));
  }
  void TearDown() override {
    // Faults live on the shared server, so one not used up, such as the count of 5 on attest,
    // would hit a later test.
    admin("DELETE", "/faults");
    std::filesystem::remove_all(dir);
  }

  nlohmann::json admin(std::string method, std::string path, const nlohmann::json& body = nullptr) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = server_->info().admin + path;
    if (!body.is_null()) {
      r.headers = {{"content-type", "application/json"}};
      const std::string t = body.dump();
      r.body.assign(t.begin(), t.end());
    }
    auto reply = http.send(r);
    EXPECT_TRUE(reply && net::is_success(reply->status)) << path;
    // Parsing without exceptions: a reply that is not JSON gives a discarded value, and a failed
    // send gives null.
    return reply ? nlohmann::json::parse(std::string(reply->body.begin(), reply->body.end()), nullptr, false)
                 : nlohmann::json();
  }
  std::string account(nlohmann::json extra = nlohmann::json::object()) {
    static std::atomic<int> n{0};
    // Accounts outlive the test that made them, so the counter gives each a new name; token()
    // relies on the password being the name plus "-pw".
    std::string name = "enr" + std::to_string(n++);
    nlohmann::json body = {{"home", "zolt.test"}, {"username", name}, {"password", name + "-pw"}};
    body.update(extra);
    admin("POST", "/accounts", body);
    return name;
  }
  std::string token(const std::string& name) {
    auto t = zolt_client::home_login(http, config, "zolt.test", name, name + "-pw");
    EXPECT_TRUE(t) << t.error();
    return t ? *t : "";
  }
  // Signs in anew on every call, then enrols into the test's folder under the test's key.
  std::expected<zolt_client::state::ClientHandle, Error> enrol(const std::string& name,
                                                               std::string_view label = "Desk") {
    return zolt_client::enroll_device(config, dir, "zolt.test", token(name), label, key);
  }
  std::string home_base() const { return server_->info().homes.at("zolt.test"); }

  static zolt_testserver::Server* server_;
  net::HttpClient http = net::api_http_client();
  net::Config config;
  std::filesystem::path dir;
  // Made anew for each test, since gtest builds a fresh fixture object, but the same within one
  // test so that a restore can open what enrolment wrote.
  crypto::Bytes key = crypto::random_bytes(32);
};
zolt_testserver::Server* Enrol::server_ = nullptr;

TEST_F(Enrol, MakesARegisteredDeviceWithItsFirstStateFile) {
  const std::string name = account({{"avatar", "builtin"}});
  auto handle = enrol(name, "Office PC");
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(handle->device_id.starts_with(name + "@zolt.test/officepc-")) << handle->device_id;
  EXPECT_TRUE(zolt_client::state_stored(dir));
  struct stat folder {};
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u) << "the data folder is made for its owner alone";
  const zolt_client::State& st = handle->state->state;
  EXPECT_EQ(st.device_id, handle->device_id);
  EXPECT_EQ(st.home_keys.count("zolt.test"), 1u);
  EXPECT_TRUE(st.rich.profile.from_home.has_value());  // the home's 1x1 PNG
  // Uploading an empty list adds nothing and serves as a query for how many packages the server
  // holds after enrolment.
  auto count = net::upload_key_packages(*handle->client, {});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->available, 50u);
  // a second enrolment into the same folder is refused before anything is sent
  admin("POST", "/faults", {{"path", "/zolt.test/api/zolt/attest"}, {"count", 5}});
  auto again = enrol(name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "this device is already signed in; sign out first");
  // enrol() signs in before it calls enroll_device, but an attest request would have used up one
  // of the five faults; the untouched count shows none was sent.
  EXPECT_EQ(admin("GET", "/faults")["faults"][0]["count"], 5);
}

TEST_F(Enrol, PicturesFromElsewhereOrNotAnImageAreNotKept) {
  // A foreign host, a path on the home with no picture, and a value that is not a string.
  // Enrolment must succeed with each, only without a picture.
  for (nlohmann::json avatar : {nlohmann::json("https://pictures.example/a.png"),
                                nlohmann::json(home_base() + "/nothing"), nlohmann::json({{"origin", 5}})}) {
    SCOPED_TRACE(avatar.dump());
    // A state file from the pass before would make the next enrolment fail as already signed in.
    std::filesystem::remove_all(dir);
    auto handle = enrol(account({{"avatar", avatar}}));
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_FALSE(handle->state->state.rich.profile.from_home.has_value());
  }
}

TEST_F(Enrol, BadHomeIsRefused) {
  for (const char* home : {"Zolt.test", "zolttest", "zolt.test."}) {
    auto r = zolt_client::enroll_device(config, dir, home, "t", "x", key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string(home) + " is not a home domain");
  }
}

// A home that is an address, not a host name the configuration lacks, is not contacted: neither
// the password nor the new device's keys go to it.
TEST_F(Enrol, AHomeThatIsAnAddressIsNotContacted) {
  const std::string home = "127.0.0.1:1";
  // The exact text matters: a try to connect to port 1 would end in a connection error instead.
  const std::string refused = "security: home \"" + home + "\" is not a DNS host name; not contacted";
  auto login = zolt_client::home_login(http, config, home, "first", "first-pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().to_string(), refused);
  auto enrolled = zolt_client::enroll_device(config, dir, home, "t", "x", key);
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().to_string(), refused);
  EXPECT_FALSE(zolt_client::state_stored(dir));
}

TEST_F(Enrol, AttestationTriesTheHomesAddressesInTurn) {
  const std::string dead = "http://127.0.0.1:1/zolt.test";
  const std::string name = account();
  // Signed in before config.homes loses its entry, so only enrolment runs with the addresses set
  // below.
  const std::string t = token(name);
  config.homes.erase("zolt.test");

  // the first refuses the connection, the second attests
  config.home_urls["zolt.test"] = {dead, home_base()};
  auto ok = zolt_client::enroll_device(config, dir, "zolt.test", t, "a", key);
  ASSERT_TRUE(ok) << ok.error();

  // both answer 503: the second one's error
  std::filesystem::remove_all(dir);
  // The same address twice with two faults of one use each: the first try gets "first", the next
  // "second", and the last error is the one returned.
  config.home_urls["zolt.test"] = {home_base(), home_base()};
  admin("POST", "/faults",
        {{"path", "/zolt.test/api/zolt/attest"}, {"count", 1}, {"status", 503}, {"error", "first"}});
  admin("POST", "/faults",
        {{"path", "/zolt.test/api/zolt/attest"}, {"count", 1}, {"status", 503}, {"error", "second"}});
  auto both = zolt_client::enroll_device(config, dir, "zolt.test", t, "b", key);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string(), "server error 503: second");

  // a 401 ends it at once: the second address is not tried
  config.home_urls["zolt.test"] = {home_base(), dead};
  admin("POST", "/faults", {{"path", "/zolt.test/api/zolt/attest"}, {"status", 401}, {"error", "expired"}});
  auto refused = zolt_client::enroll_device(config, dir, "zolt.test", t, "c", key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "not authorized: expired");
  EXPECT_FALSE(zolt_client::state_stored(dir));

  // a success reply that is no attestation
  admin("POST", "/faults", {{"path", "/zolt.test/api/zolt/attest"}, {"action", "garbage"}});
  auto garbage = zolt_client::enroll_device(config, dir, "zolt.test", t, "d", key);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().to_string(), "protocol: bad response: error decoding response body");
}

// The enrolled device comes back from its folder as the same signed device, its stored
// conversations ready for the views: what expired while it was closed is gone.
TEST_F(Enrol, ARestoreBringsBackTheEnrolledSession) {
  const net::Environment env(server_->info().env.begin(), server_->info().env.end());
  // Run before enrolment: the outer result is a success and the optional in it is empty.
  auto none = zolt_client::restore_session(dir, key, env);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "no state file, no session";

  const std::string name = account({{"avatar", "builtin"}});
  std::string device;
  crypto::Bytes mls_key;
  {
    auto handle = enrol(name);
    ASSERT_TRUE(handle) << handle.error();
    device = handle->device_id;
    // Declared after handle, so it is released before the handle goes away at the end of the
    // block.
    std::lock_guard lock(handle->state->lock);
    zolt_client::State& st = handle->state->state;
    mls_key = st.mls->signature_public_key();
    zolt_client::Message gone, kept;
    gone.id = "gone";
    // Long past, so the restore drops this message; the other sets no expiry and must survive.
    gone.expires_ms = 1;
    kept.id = "kept";
    st.conversations["c1"].id = "c1";
    st.messages.set("c1", {gone, kept});
    ASSERT_TRUE(st.save());
  }

  auto restored = zolt_client::restore_session(dir, key, env);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(*restored);
  zolt_client::state::ClientHandle& handle = **restored;
  EXPECT_EQ(handle.device_id, device);
  const zolt_client::State& st = handle.state->state;
  EXPECT_EQ(st.mls->signature_public_key(), mls_key);
  EXPECT_EQ(st.config.api, config.api);
  EXPECT_TRUE(st.rich.profile.from_home.has_value());
  ASSERT_EQ(st.messages.list("c1").size(), 1u);
  EXPECT_EQ(st.messages.list("c1")[0].id, "kept");
  // Its requests are signed as the enrolled device's.
  auto count = net::upload_key_packages(*handle.client, {});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->available, 50u);

  // Under another key the file does not open.
  auto other = zolt_client::restore_session(dir, crypto::random_bytes(32), env);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Error::Kind::Storage);
}

TEST_F(Enrol, RegistrationRefusedLeavesNoStateFile) {
  // The 409 comes at device registration. A file left behind would make the next try fail as
  // already signed in.
  admin("POST", "/faults", {{"path", "/v1/devices"}, {"status", 409}});
  auto r = enrol(account());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "conflict: another change reached the server first; try again");
  EXPECT_FALSE(zolt_client::state_stored(dir));
}

}  // namespace
