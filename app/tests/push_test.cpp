// Push registration: the page's commands, the state after sign-out and unregistration, and the
// registration task against the test server (its stored registrations and its fault switch).
#include "app/push/push.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server_support.hpp"

using app_test::Device;
using app_test::ServerTest;

namespace {

// Checks push registration at three levels: the page's commands and their error texts, the
// registrations the test server really holds, and the task that brings the two in line. A test
// states what it wants through push(), runs sync_task itself, then compares push_status with the
// server's list. Injected server faults serve two ends: they make a call fail, and when one is
// left unused they prove that no call was made. This text is compared whole with the command's
// answer, so its key order and nulls count as much as its values.
const std::string kInitial =
    R"({"state":"unsupported","provider":null,"mode":"auto","gms":false,"gms_detail":null,)"
    R"("distributor":null,"distributors":[],"endpoint_host":null,"notifications":"unsupported","detail":null})";

// A success comes back as "answered ..." with its payload, so a command that should have failed
// shows what it answered instead of passing as an error text.
std::string error_of(const app::Answer& a) {
  return a ? "answered " + *a : a.error().text();
}

// The server's stored registrations of one device, as "provider target" texts.
std::vector<std::string> stored(app_test::Server& server, const std::string& device) {
  std::vector<std::string> out;
  // The admin list covers the devices of the whole server, so entries of other devices have to be
  // filtered out before a test compares exact lists.
  const nlohmann::json all = server.admin("GET", "/push");
  for (const auto& e : all["push"])
    if (e["device"] == device)
      out.push_back(e["provider"].get<std::string>() + " " + e["target"].get<std::string>());
  return out;
}

// A fault is used up by the request it hits. A count still at 1 after a run therefore means the
// run never called the faulted path.
std::size_t faults_left(app_test::Server& server) {
  return server.admin("GET", "/faults")["faults"].size();
}

int push_events(const app_test::TestHost& host) {
  int n = 0;
  for (const auto& [name, payload] : host.events())
    if (name == "zolt://push") ++n;
  return n;
}

}  // namespace

TEST(PushCommands, AnswersWithoutASession) {
  app_test::TempDir dir;
  app_test::TestHost host(dir.path());
  app::App::Options options;
  options.keys = std::make_shared<app_test::FakeStore>();
  // Without the background loop, only the commands called below can change the state or emit
  // events.
  options.sync_loop = false;
  app::App backend(host, std::move(options));
  app::Dispatcher d(backend);
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return app_test::call(d, name, args.dump());
  };
  EXPECT_EQ(call("push_status", nlohmann::json::object()), kInitial);
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* error;
  };
  const Case cases[] = {
      // The provider is checked before the session.
      {"register_push", {{"provider", "FCM"}, {"target", "t"}}, "unknown push provider"},
      {"register_push", {{"provider", "apns"}, {"target", "t"}}, "unknown push provider"},
      {"register_push", {{"provider", "fcm"}, {"target", "t"}}, "not signed in"},
      {"register_push", {{"provider", "unifiedpush"}, {"target", "t"}}, "not signed in"},
      {"unregister_push", nlohmann::json::object(), "not signed in"},
      {"push_select", {{"mode", "auto"}}, "push wake-ups are Android only"},
      {"push_select", {{"mode", "unifiedpush"}}, "push wake-ups are Android only"},
      {"push_select", {{"mode", "AUTO"}}, "unknown push choice"},
      {"push_select", {{"mode", ""}}, "unknown push choice"},
      {"push_notifications", {{"action", "request"}}, "push wake-ups are Android only"},
      {"push_notifications", {{"action", "dismiss"}}, "push wake-ups are Android only"},
      {"push_notifications", {{"action", "settings"}}, "push wake-ups are Android only"},
      {"push_notifications", {{"action", "Request"}}, "unknown action"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(call(c.command, c.args)), c.error) << c.command << " " << c.args;
  // The refused commands must leave no trace: the status is still the initial text, and no event
  // reached the page.
  EXPECT_EQ(call("push_status", nlohmann::json::object()), kInitial);
  EXPECT_EQ(push_events(host), 0);
}

class PushServer : public ServerTest {};

TEST_F(PushServer, RegisterAndUnregisterThroughThePage) {
  Device d(*server, dir.path() / "a");
  const std::string user = server->new_account("push");
  ASSERT_TRUE(d.sign_in(user));
  const std::string device = d.status()["device"];
  // Blanks only: an empty target is sent, and the state does not change.
  ASSERT_TRUE(d.call("register_push", {{"provider", "unifiedpush"}, {"target", "  \t "}}));
  // The target is trimmed before it is sent, so blanks become an empty target and the joined text
  // ends in the separating space.
  EXPECT_EQ(stored(*server, device), std::vector<std::string>{"unifiedpush "});
  ASSERT_TRUE(d.call("register_push", {{"provider", "fcm"}, {"target", " tok-1 "}}));
  EXPECT_EQ(stored(*server, device), std::vector<std::string>{"fcm tok-1"});
  // A registration made directly through the command reaches the server but leaves the page's
  // state as it was; the "registered" state is seen only after the task has run.
  EXPECT_EQ(d.call("push_status"), kInitial);

  // Unregistering goes through the same path as registering, so a fault on that path hits it too.
  server->fault({{"path", "/v1/push/register"}, {"status", 500}, {"error", "down"}});
  EXPECT_EQ(error_of(d.call("unregister_push")), "server error 500: down");
  // A refused unregistration changes neither side: the state does not move to "waiting" and the
  // server still holds the one entry.
  EXPECT_EQ(nlohmann::json::parse(*d.call("push_status"))["state"], "unsupported");
  EXPECT_EQ(stored(*server, device).size(), 1u);

  // The fault was spent on the first attempt, so this one gets through without clear_faults.
  ASSERT_TRUE(d.call("unregister_push"));
  EXPECT_TRUE(stored(*server, device).empty());
  EXPECT_EQ(nlohmann::json::parse(*d.call("push_status"))["state"], "waiting");
  EXPECT_EQ(push_events(d.host), 0);
}

TEST_F(PushServer, TaskRegistersTheWantedTargetOncePerAccount) {
  Device d(*server, dir.path() / "a");
  app::App& app = *d.backend;
  // With the handle recorded, a sign-in starts a run by itself and state changes are sent to the
  // page as events. It has to come before the sign-in below for either to be seen.
  app.push().record_handle();
  // Nobody signed in: the run ends before any call.
  app.push().want(app::push::Target{"fcm", "tok"});
  server->fault({{"path", "/v1/push/register"}, {"status", 503}, {"error", "busy"}});
  app::push::sync_task(app);
  EXPECT_EQ(faults_left(*server), 1u);
  server->clear_faults();

  const std::string first = server->new_account("pusha");
  ASSERT_TRUE(d.sign_in(first));  // starts a run of its own
  const std::string device = d.status()["device"];
  app::push::sync_task(app);  // waits for that run, then finds the work done
  EXPECT_EQ(stored(*server, device), std::vector<std::string>{"fcm tok"});
  auto status = nlohmann::json::parse(*d.call("push_status"));
  EXPECT_EQ(status["state"], "registered");
  EXPECT_TRUE(status["detail"].is_null());
  EXPECT_GE(push_events(d.host), 1);

  // Already registered for this account: no call at all.
  server->fault({{"path", "/v1/push/register"}, {"status", 503}, {"error", "busy"}});
  app::push::sync_task(app);
  EXPECT_EQ(faults_left(*server), 1u);
  server->clear_faults();

  // Another account on this computer registers the same target again.
  ASSERT_TRUE(d.call("sign_out"));
  // Sign-out drops the record of what was registered but keeps the wanted target, which is why the
  // second account gets registered without another want().
  EXPECT_FALSE(app.push().registered());
  const std::string second = server->new_account("pushb");
  server->fault({{"path", "/v1/push/register"}, {"status", 503}, {"error", "busy"}});
  ASSERT_TRUE(d.sign_in(second));
  // The sign-in's run and these take turns; one of them meets the fault, a later one succeeds.
  for (int i = 0; i < 3 && !app.push().registered(); ++i) app::push::sync_task(app);
  const std::string device2 = d.status()["device"];
  EXPECT_EQ(stored(*server, device2), std::vector<std::string>{"fcm tok"});
  // The record holds the full account name beside the provider and target. The same "fcm tok"
  // under another account thus counts as not yet registered.
  EXPECT_EQ(app.push().registered(), (app::push::Registration{second + "@zolt.test", "fcm", "tok"}));
}

TEST_F(PushServer, FailedRegistrationShowsItsTextUntilTheNextRunSucceeds) {
  Device d(*server, dir.path() / "a");
  app::App& app = *d.backend;
  const std::string user = server->new_account("pushf");
  ASSERT_TRUE(d.sign_in(user));  // no handle recorded: no run, no event
  // No handle is recorded here, so only the explicit sync_task calls do work, and the single fault
  // is sure to meet the first of them.
  app.push().want(app::push::Target{"unifiedpush", "https://ntfy.example/up1"});
  server->fault({{"path", "/v1/push/register"}, {"status", 503}, {"error", "busy"}});
  app::push::sync_task(app);
  auto status = nlohmann::json::parse(*d.call("push_status"));
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["detail"], "server error 503: busy");
  EXPECT_EQ(push_events(d.host), 0);  // the handle was never recorded
  EXPECT_FALSE(app.push().registered());

  // The first run used up the fault and left the target wanted, so a plain repeat succeeds and
  // also clears the old error detail.
  app::push::sync_task(app);
  status = nlohmann::json::parse(*d.call("push_status"));
  EXPECT_EQ(status["state"], "registered");
  EXPECT_TRUE(status["detail"].is_null());
}

TEST_F(PushServer, OwedUnregistrationIsSentAndKeptOnFailure) {
  Device d(*server, dir.path() / "a");
  app::App& app = *d.backend;
  const std::string user = server->new_account("pushu");
  ASSERT_TRUE(d.sign_in(user));
  const std::string device = d.status()["device"];
  // Registered by the command and never passed to want(), so the task has no target to register
  // again and only the owed unregistration is left to do.
  ASSERT_TRUE(d.call("register_push", {{"provider", "fcm"}, {"target", "old"}}));
  app.push().owe_unregister(true);
  server->fault({{"path", "/v1/push/register"}, {"status", 500}, {"error", "down"}});
  app::push::sync_task(app);
  // The debt is cleared only once the server has accepted the unregistration. After the 500 both
  // the flag and the stored entry remain, and the next run tries again.
  EXPECT_TRUE(app.push().unregister_owed());
  EXPECT_EQ(stored(*server, device).size(), 1u);
  app::push::sync_task(app);
  EXPECT_FALSE(app.push().unregister_owed());
  EXPECT_TRUE(stored(*server, device).empty());
}

TEST_F(PushServer, SignOutSendsAWaitingRegisteredTargetBackToWaiting) {
  Device d(*server, dir.path() / "a");
  app::App& app = *d.backend;
  const std::string user = server->new_account("pushw");
  ASSERT_TRUE(d.sign_in(user));
  app.push().want(app::push::Target{"fcm", "tok"});
  app::push::sync_task(app);
  ASSERT_EQ(nlohmann::json::parse(*d.call("push_status"))["state"], "registered");
  ASSERT_TRUE(d.call("sign_out"));
  // The target is still wanted but no longer registered for anyone, which the page sees as
  // "waiting" rather than "unsupported".
  EXPECT_EQ(nlohmann::json::parse(*d.call("push_status"))["state"], "waiting");
  EXPECT_FALSE(app.push().registered());
}
