// A call's posts into its conversation take the conversation's turn: a commit of a sender of the
// device at work there (a member being added whose answer is slow) is answered before they go in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_support.hpp"
#include "zolt_client/base/lock_rule.hpp"
#include "zolt_client/calls/flows.hpp"
#include "zolt_client/calls/notices.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/calls/table.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_testing/lock_rule_check.hpp"

namespace call_turn_test {

using app_test::Device;
using app_test::ServerTest;

namespace lock_rule = zolt_client::lock_rule;

std::string account_id(const std::string& name) {
  return name + "@zolt.test";
}

zolt_client::state::ClientHandle session_of(Device& d) {
  auto session = d.backend->state().current_session();
  if (!session) throw std::runtime_error("no session");
  return *session;
}

void run_round(Device& d) {
  auto events = zolt_client::sync_round(session_of(d), 0, zolt_client::standard_round());
  ASSERT_TRUE(events) << events.error().to_string();
}

// The device's record of the call (null when it has none).
nlohmann::json call_of(Device& d, const std::string& call) {
  for (const auto& c : app_test::ok(d, "calls"))
    if (c["id"] == call) return c;
  return nullptr;
}

// How many of the conversation's call lines on the device end with `tail`.
std::size_t lines_ending(Device& d, const std::string& conversation, const std::string& tail) {
  std::size_t n = 0;
  for (const auto& m : app_test::ok(d, "messages", {{"conversation", conversation}}))
    if (m.contains("system") && m["system"].is_string()) {
      const std::string line = m["system"];
      if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) ++n;
    }
  return n;
}

// Each row is one of a call's posts into ann's conversation with bob, made by her desk while a
// commit of hers is at work there (bob's new tablet being added, its answer slow): the post makes
// no network wait with the lock held, goes in after the commit was answered (so the tablet reads
// what needs it), and goes out once: a command answers after the commit, the round's own call
// work leaves it for a later pass.
TEST_F(ServerTest, ACallsPostsWaitForACommitAtWorkInTheirConversation) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  Device desk(*server, dir.path() / "desk"), phone(*server, dir.path() / "phone"),
      pad(*server, dir.path() / "pad");
  ASSERT_EQ(desk.sign_in(ann, "Desk"), "null");
  ASSERT_EQ(phone.sign_in(bob, "Phone"), "null");
  // Bob's second device in every conversation: it speaks where phone has nothing to say.
  ASSERT_EQ(pad.sign_in(bob, "Pad"), "null");

  struct Scene {
    std::string id;    // the row's conversation
    std::string call;  // the row's call
  };
  Scene scene;
  const auto place = [&](Device& from) {
    const nlohmann::json placed =
        app_test::ok(from, "call_start", {{"conversation", scene.id}, {"video", false}});
    ASSERT_TRUE(placed.is_object());
    scene.call = placed["call"]["id"];
  };
  // Ann's desk places the call and bob's phone answers it.
  const auto talking = [&] {
    place(desk);
    run_round(phone);
    ASSERT_TRUE(app_test::ok(phone, "call_accept", {{"call", scene.call}}).is_object());
    run_round(desk);
    ASSERT_EQ(call_of(desk, scene.call)["state"], "active");
  };
  const auto recording = [&](bool on) {
    auto done = zolt_client::calls::send_recording_notice(session_of(desk), scene.call, on);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_FALSE(done->empty());
  };

  struct Row {
    const char* name;
    // The round's own call work, which never waits for a turn (else a command the page invokes).
    bool round;
    std::function<void()> before;  // in place before the commit
    std::function<void()> post;    // made while the commit is at work
    // For the round's rows: whether bob's phone has read the post (its round run first).
    std::function<bool()> read;
    // What bob's devices read once the commit was answered; the tablet it added reads what went
    // in after it.
    std::function<void(Device& tablet)> after;
  };
  const Row rows[] = {
      {"call_start",
       false,
       [] {},
       [&] { place(desk); },
       {},
       [&](Device& tablet) {
         EXPECT_EQ(call_of(phone, scene.call)["state"], "ringing");
         EXPECT_EQ(call_of(tablet, scene.call)["state"], "ringing") << "the ring went in ahead of the commit";
       }},
      {"call_accept",
       false,
       [&] {
         place(phone);
         run_round(desk);
         ASSERT_EQ(call_of(desk, scene.call)["state"], "ringing");
       },
       [&] {
         EXPECT_TRUE(app_test::ok(desk, "call_accept", {{"call", scene.call}}).is_object());
       },
       {},
       [&](Device&) { EXPECT_EQ(call_of(phone, scene.call)["state"], "active"); }},
      {"call_decline",
       false,
       [&] {
         place(phone);
         run_round(desk);
       },
       [&] {
         EXPECT_TRUE(app_test::ok(desk, "call_decline", {{"call", scene.call}}).is_array());
       },
       {},
       [&](Device&) {
         const nlohmann::json c = call_of(phone, scene.call);
         EXPECT_EQ(c["state"], "ended");
         EXPECT_EQ(c["reason"], "declined");
       }},
      {"call_hangup",
       false,
       talking,
       [&] {
         EXPECT_TRUE(app_test::ok(desk, "call_hangup", {{"call", scene.call}}).is_array());
       },
       {},
       [&](Device&) {
         const nlohmann::json c = call_of(phone, scene.call);
         EXPECT_EQ(c["state"], "ended");
         EXPECT_EQ(c["reason"], "hangup");
       }},
      {"the recording notice",
       false,
       talking,
       [&] { recording(true); },
       {},
       [&](Device&) { EXPECT_EQ(lines_ending(phone, scene.id, " started recording the call"), 1u); }},
      {"the recording's stop notice",
       false,
       [&] {
         talking();
         recording(true);
       },
       [&] { recording(false); },
       {},
       [&](Device&) { EXPECT_EQ(lines_ending(phone, scene.id, " stopped recording the call"), 1u); }},
      {"the ring-expiry pass: an unanswered call's hang-up", true,
       [&] {
         place(desk);
         run_round(phone);
         // The call has rung its time out.
         const std::string device = session_of(desk).state->state.device_id;
         auto table = zolt_client::calls::table_for(device);
         std::lock_guard lock(table->mutex);
         table->calls.at(scene.call).record.ring_until = 0;
       },
       [&] { (void)zolt_client::calls::tick(session_of(desk)); },
       [&] { return call_of(phone, scene.call)["state"] != "ringing"; },
       [&](Device&) {
         EXPECT_EQ(call_of(desk, scene.call)["reason"], "no_answer");
         EXPECT_EQ(lines_ending(desk, scene.id, "Voice call: no answer"), 1u);
         const nlohmann::json c = call_of(phone, scene.call);
         EXPECT_EQ(c["state"], "ended");
         EXPECT_EQ(c["reason"], "missed");
       }},
      {"a recording's stop notice for a newcomer whose app cannot show it", true,
       [&] {
         talking();
         recording(true);
         // Bob's pad joins the call from an app that cannot show a recording notice.
         auto s = session_of(pad);
         zolt_testing::WaitsUnderLockAllowed allowed(
             "the pad's hand-made signal holds its group across the post");
         std::lock_guard lock(s.state->lock);
         auto group = zolt_client::load_group(s.state->state, scene.id);
         ASSERT_TRUE(group);
         zolt_client::Signal joining;
         joining.kind = zolt_client::SignalKind::accept;
         joining.call = scene.call;
         joining.ts = zolt_client::now_ms();
         joining.pid = zolt_client::random_hex(16);
         joining.rec = false;
         auto sent = zolt_client::calls::send_signal(s.state->state, *s.client, **group, joining);
         ASSERT_TRUE(sent) << sent.error().to_string();
       },
       [&] {
         run_round(desk);
         EXPECT_EQ(lines_ending(desk, scene.id, "'s ZOLT app can't show a recording notice"), 1u);
       },
       [&] { return lines_ending(phone, scene.id, " stopped recording the call") > 0; },
       [&](Device&) { EXPECT_EQ(lines_ending(phone, scene.id, " stopped recording the call"), 1u); }},
  };

  int tablets = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scene.id = app_test::ok(desk, "start_conversation", {{"accounts", {account_id(bob)}}, {"title", ""}});
    ASSERT_FALSE(scene.id.empty());
    run_round(phone);
    run_round(pad);
    row.before();
    if (HasFatalFailure()) return;
    run_round(phone);
    // Bob's new device, which ann's commit adds: it reads only what went in after the commit.
    Device tablet(*server, dir.path() / ("tablet" + std::to_string(++tablets)));
    ASSERT_EQ(tablet.sign_in(bob, "Tablet"), "null");

    server->fault({{"path", "/v1/send"}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", 3000}});
    app::Answer added;
    std::atomic<bool> answered = false;
    std::thread adding([&] {
      added = desk.call("add_members", {{"conversation", scene.id}, {"accounts", {account_id(bob)}}});
      answered = true;
    });
    bool taken = false;
    for (int i = 0; i < 800 && !taken; ++i) {
      taken = server->admin("GET", "/faults")["faults"].empty();
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken) << "the commit never reached the server";
    const std::uint64_t waits = lock_rule::waits_under_lock();
    row.post();
    EXPECT_EQ(lock_rule::waits_under_lock(), waits)
        << "waited on the network with the lock held: " << lock_rule::last_wait_under_lock();
    if (!row.round) {
      EXPECT_TRUE(answered) << "the post went in while the commit was at work";
    } else if (!answered) {
      // A pass slower than the commit's answer saw nothing at work.
      run_round(phone);
      EXPECT_FALSE(row.read()) << "the post went in while the commit was at work";
    }
    adding.join();
    EXPECT_EQ(added, "null");
    if (row.round) {
      row.post();
      run_round(desk);
    }

    run_round(phone);
    run_round(tablet);
    if (row.read) {
      EXPECT_TRUE(row.read()) << "the post never went in";
    }
    row.after(tablet);
    // A text after it all is read once by every device of bob's.
    const std::string after = std::string("after ") + row.name;
    ASSERT_TRUE(app_test::ok(desk, "send_text", {{"conversation", scene.id}, {"text", after}}).is_object());
    for (Device* d : {&phone, &tablet}) {
      run_round(*d);
      std::size_t seen = 0;
      for (const auto& m : app_test::ok(*d, "messages", {{"conversation", scene.id}}))
        if (m.contains("body") && m["body"] == after) ++seen;
      EXPECT_EQ(seen, 1u) << d->status()["device"];
    }
    for (Device* d : {&desk, &phone})
      for (const auto& c : app_test::ok(*d, "calls"))
        if (c["state"] != "ended") {
          EXPECT_TRUE(app_test::ok(*d, "call_hangup", {{"call", c["id"]}}).is_array());
        }
  }
}

}  // namespace call_turn_test
