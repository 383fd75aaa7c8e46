// The call commands through the dispatcher: two accounts whose background sync loops run against
// the test server, and the call screen's small commands without a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app/calls/commands.hpp"
#include "app/calls/flags.hpp"
#include "app/lib/notifications.hpp"
#include "server_support.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using app_test::Device;
using app_test::ok;
using app_test::ServerTest;
using app_test::soon;

// The `call` records the device's loop has sent to the page on "zolt://events", in order.
std::vector<nlohmann::json> call_updates(Device& d) {
  // One payload is a JSON array that can mix kinds of event, so the inner loop flattens it and
  // keeps only the calls. The list covers everything the host has recorded so far, which is why
  // callers look at the front or the back of it.
  std::vector<nlohmann::json> out;
  for (const auto& [name, payload] : d.host.events())
    if (name == app::kEventsEvent)
      for (const auto& e : nlohmann::json::parse(payload))
        if (e["kind"] == "call") out.push_back(e["call"]);
  return out;
}

// The texts of the conversation's system messages, in the order the command lists them. A refused
// command gives an empty list instead of failing the test, so this can be polled inside `soon`.
std::vector<std::string> system_lines(Device& d, const std::string& conversation) {
  std::vector<std::string> out;
  auto a = d.call("messages", {{"conversation", conversation}});
  if (!a) return out;
  for (const auto& m : nlohmann::json::parse(*a))
    if (m.contains("system") && m["system"].is_string()) out.push_back(m["system"]);
  return out;
}

// Matches the whole body exactly. A refused command counts as "not there yet", so a poll simply
// asks again.
bool has_text(Device& d, const std::string& conversation, const std::string& body) {
  auto a = d.call("messages", {{"conversation", conversation}});
  if (!a) return false;
  for (const auto& m : nlohmann::json::parse(*a))
    if (m["body"] == body) return true;
  return false;
}

// Each test starts with ann signed in on `laptop`, bob on `desk`, and a conversation `id` that
// both devices already list. Calls are placed from the laptop and reach the desk only through the
// desk's own loop.
class CallCommands : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would carry on and use a server that may not be there.
    if (HasFatalFailure()) return;
    ann = server->new_account("ann");
    bob = server->new_account("bob");
    ASSERT_EQ(laptop.sign_in(ann, "Laptop"), "null");
    ASSERT_EQ(desk.sign_in(bob, "Desk"), "null");
    const nlohmann::json started =
        ok(laptop, "start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", "Plans"}});
    ASSERT_TRUE(started.is_string());
    id = started;
    // The laptop has its id at once, but the desk learns of the conversation in a later round of
    // its loop. A test that rang before then would be racing that round. Finding the id in the raw
    // answer is enough here.
    ASSERT_TRUE(soon([&] {
      auto a = desk.call("conversations");
      return a && a->find(id) != std::string::npos;
    })) << "the Welcome never arrived";
  }

  std::string ann, bob, id;
  // Member initialisers run before SetUp, so the devices exist, not signed in, when it starts.
  // `dir` belongs to the base class and therefore outlives them. The last argument turns on the
  // background loop, without which no update would arrive by itself.
  Device laptop{*server_or_die(), dir.path() / "laptop", nullptr, true};
  Device desk{*server_or_die(), dir.path() / "desk", nullptr, true};

 private:
  static app_test::Server* server_or_die() { return app_test::Server::shared(); }
};

// Follows one voice call from both ends. What a command returns is checked directly, while what
// the other side learns is always awaited through `soon`, since it depends on that device's loop.
TEST_F(CallCommands, RingAnswerHangUpThroughTheLoops) {
  const nlohmann::json placed = ok(laptop, "call_start", {{"conversation", id}, {"video", false}});
  ASSERT_TRUE(placed.is_object());
  const std::string call = placed["call"]["id"];
  EXPECT_EQ(placed["call"]["state"], "outgoing");
  // Only the caller's own key exists at this point; the count becomes two once the callee has
  // answered.
  EXPECT_EQ(placed["keys"]["keys"].size(), 1u);
  EXPECT_EQ(placed["pid"].get<std::string>().size(), 32u);

  // The ring reaches the callee's page through its loop, which raises the window and the flag.
  ASSERT_TRUE(soon([&] { return !call_updates(desk).empty(); }));
  EXPECT_EQ(call_updates(desk).front()["state"], "ringing");
  EXPECT_TRUE(app::call_ringing().load());
  EXPECT_GT(desk.host.shown, 0);
  const nlohmann::json listed = ok(desk, "calls");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], call);

  const nlohmann::json answered = ok(desk, "call_accept", {{"call", call}});
  ASSERT_TRUE(answered.is_object());
  EXPECT_EQ(answered["call"]["state"], "active");
  // Accepting returns as soon as the desk is done, so the laptop may not know yet. Asking for its
  // keys before this update could still find one key instead of two.
  ASSERT_TRUE(soon([&] {
    auto u = call_updates(laptop);
    return !u.empty() && u.back()["state"] == "active";
  }));
  // The laptop names no participants and the desk names the caller's pid; both must still arrive
  // at the same keys and the same `verify` value.
  const nlohmann::json mine = ok(laptop, "call_keys", {{"call", call}, {"pids", nlohmann::json::array()}});
  const nlohmann::json theirs = ok(desk, "call_keys", {{"call", call}, {"pids", {placed["pid"]}}});
  ASSERT_EQ(mine["keys"].size(), 2u);
  EXPECT_EQ(mine["verify"], theirs["verify"]);
  // The two devices may list the same keys in different orders, so they are compared ordered by
  // pid. The argument is taken by value because the answers are const.
  auto sorted = [](nlohmann::json keys) {
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a["pid"] < b["pid"]; });
    return keys;
  };
  EXPECT_EQ(sorted(mine["keys"]), sorted(theirs["keys"]));

  // Hanging up returns the events for the caller's own page: first the message that records the
  // call, then the ended call. The laptop does not wait for its loop to hear of them.
  const nlohmann::json ended = ok(laptop, "call_hangup", {{"call", call}});
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0]["kind"], "message");
  EXPECT_EQ(ended[1]["call"]["reason"], "hangup");
  ASSERT_TRUE(soon([&] {
    auto u = call_updates(desk);
    return !u.empty() && u.back()["state"] == "ended";
  }));
  EXPECT_FALSE(app::call_ringing().load());
  // The call's line is kept by the round that took the hang-up, a moment after its update.
  std::vector<std::string> lines;
  // What follows the separator is not fixed, so only the beginning of the line is compared.
  // `lines` lives outside the lambda so that a timeout can print the last line seen.
  ASSERT_TRUE(soon([&] {
    lines = system_lines(desk, id);
    return !lines.empty() && lines.back().starts_with("Voice call \u00b7 ");
  })) << (lines.empty() ? std::string("no line") : lines.back());
  // A second hang-up of the same call succeeds with no events, so repeating it neither fails nor
  // adds another line.
  EXPECT_EQ(ok(laptop, "call_hangup", {{"call", call}}), nlohmann::json::array());
}

// A recording of a call in progress: the other side is told before anything is recorded, through
// the calls table the recordings are wired to; once the call has ended nothing more is recorded.
TEST_F(CallCommands, ARecordingStartTellsTheOtherSideFirst) {
  const nlohmann::json placed = ok(laptop, "call_start", {{"conversation", id}, {"video", true}});
  ASSERT_TRUE(placed.is_object());
  const std::string call = placed["call"]["id"];
  ASSERT_TRUE(soon([&] { return !call_updates(desk).empty(); }));
  ASSERT_TRUE(ok(desk, "call_accept", {{"call", call}}).is_object());
  ASSERT_TRUE(soon([&] {
    auto u = call_updates(laptop);
    return !u.empty() && u.back()["state"] == "active";
  }));

  const nlohmann::json started = ok(laptop, "call_rec_start", {{"call", call}, {"mime", "video/webm"}});
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(started["mime"], "video/webm");
  // The line begins with text that varies, so only its ending is matched, and any position in the
  // list will do.
  ASSERT_TRUE(soon([&] {
    const auto lines = system_lines(desk, id);
    return std::ranges::any_of(
        lines, [](const std::string& l) { return l.ends_with(" started recording the call"); });
  })) << "the recording notice never reached the other side";
  // The first recording is closed before the hang-up, so the refusal below comes with the call
  // ended and not with a recording still open.
  ASSERT_TRUE(laptop.call("call_rec_cancel", {{"token", started["token"]}}));

  ASSERT_TRUE(ok(laptop, "call_hangup", {{"call", call}}).is_array());
  EXPECT_FALSE(laptop.call("call_rec_start", {{"call", call}, {"mime", "video/webm"}}));
}

// A window command refuses before it places or answers anything: nobody is rung. (A text sent
// after it reaches the other side with no call before it.)
TEST_F(CallCommands, WindowCommandsRingNobody) {
  EXPECT_EQ(laptop.call("call_start_window", {{"conversation", id}, {"video", true}}),
            std::unexpected(std::string("call windows are for Linux")));
  // The refusal alone would not show that nothing was placed; the empty list shows that no
  // outgoing call was left behind.
  EXPECT_EQ(ok(laptop, "calls"), nlohmann::json::array());
  ASSERT_FALSE(ok(laptop, "send_text", {{"conversation", id}, {"text", "after the window"}}).is_null());
  ASSERT_TRUE(soon([&] { return has_text(desk, id, "after the window"); }));
  EXPECT_TRUE(call_updates(desk).empty());

  const nlohmann::json placed = ok(laptop, "call_start", {{"conversation", id}, {"video", false}});
  const std::string call = placed["call"]["id"];
  ASSERT_TRUE(soon([&] { return !call_updates(desk).empty(); }));
  EXPECT_EQ(desk.call("call_accept_window", {{"call", call}}),
            std::unexpected(std::string("call windows are for Linux")));
  // The refused accept must leave the ring as it was, still open to a normal answer.
  EXPECT_EQ(ok(desk, "calls")[0]["state"], "ringing");
  ASSERT_FALSE(ok(desk, "send_text", {{"conversation", id}, {"text", "not answered"}}).is_null());
  ASSERT_TRUE(soon([&] { return has_text(laptop, id, "not answered"); }));
  // The text that just arrived was sent after the refused accept, so an answer would have shown up
  // by now. The loop also passes when the laptop has had no call updates at all.
  for (const auto& update : call_updates(laptop)) EXPECT_NE(update["state"], "active");
  EXPECT_EQ(ok(laptop, "calls")[0]["state"], "outgoing");
}

// The sync loop ends rings whose time is up after each successful round; `calls_tick` does the
// same at once for the page.
TEST_F(CallCommands, RingsExpireInTheLoopAndTheTick) {
  // The clock is never handed to anything: it takes effect by existing, so it has to be created
  // before the call is placed and live until the end of the test. Time then moves only through
  // `advance_ms`.
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(zolt_proto::unix_now_ms()));
  const nlohmann::json placed = ok(laptop, "call_start", {{"conversation", id}, {"video", true}});
  const std::string call = placed["call"]["id"];
  ASSERT_TRUE(soon([&] { return !call_updates(desk).empty(); }));
  // No time has passed yet, so the tick finds nothing to end. This shows that the result below
  // comes from the 45,000 ms step.
  EXPECT_EQ(ok(laptop, "calls_tick"), nlohmann::json::array());

  clock.advance_ms(45'000);
  // The caller's hang-up cannot leave: the callee learns nothing from the caller.
  for (const char* path : {"/v1/sealed/send", "/v1/send"})
    server->fault({{"path", path}, {"count", 10}, {"status", 503}, {"error", "down"}});
  const nlohmann::json ticked = ok(laptop, "calls_tick");
  ASSERT_EQ(ticked.size(), 2u);
  EXPECT_EQ(ticked[0]["message"]["system"], "Video call: no answer");
  EXPECT_EQ(ticked[1]["call"]["reason"], "no_answer");
  // The call has already ended, so a second tick at the same time must not report it again.
  EXPECT_EQ(ok(laptop, "calls_tick"), nlohmann::json::array());
  // The faults cover ten requests on each path and would also hit the text sent next, which is
  // needed to give the callee's loop a round.
  server->clear_faults();
  // Any round of the callee's loop ends the ring there.
  ASSERT_FALSE(ok(laptop, "send_text", {{"conversation", id}, {"text", "call me back"}}).is_null());
  ASSERT_TRUE(soon([&] {
    auto u = call_updates(desk);
    return !u.empty() && u.back()["state"] == "ended";
  }));
  // Each side words the same timeout for itself: `no_answer` for the caller, `missed` for the
  // callee.
  EXPECT_EQ(call_updates(desk).back()["reason"], "missed");
  const auto lines = system_lines(desk, id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Missed video call");
  EXPECT_FALSE(app::call_ringing().load());
}

// Runs the dispatcher without signing in and with the loop off, so the only events the host
// records are those the test emits. Commands that need the account refuse, while those about the
// device or page still answer.
TEST(CallScreenCommands, WithoutASession) {
  app_test::TempDir dir;
  app_test::TestHost host(dir.path());
  auto store = std::make_shared<app_test::FakeStore>();
  app::App::Options options;
  options.keys = store;
  options.sync_loop = false;
  app::App backend(host, options);
  app::Dispatcher dispatcher(backend);
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return app_test::call(dispatcher, name, args.dump());
  };
  for (const char* name : {"calls", "calls_tick"})
    EXPECT_EQ(call(name, nlohmann::json::object()), std::unexpected(std::string("not signed in"))) << name;
  EXPECT_EQ(call("call_start", {{"conversation", "ab"}, {"video", false}}),
            std::unexpected(std::string("not signed in")));
  EXPECT_EQ(call("call_engine", nlohmann::json::object()), R"({"available":false,"install":[]})");
  // Asked twice because the command takes what it returns: with nothing pending, both answers are
  // null and neither is an error.
  EXPECT_EQ(call("call_take_pending", nlohmann::json::object()), "null");
  EXPECT_EQ(call("call_take_pending", nlohmann::json::object()), "null");
  EXPECT_EQ(call("call_report_stats", {{"stats", {{"rtt", 3}}}, {"state", nullptr}}), "null");
  EXPECT_EQ(call("call_report_support", {{"ok", false}, {"why", "no insertable streams"}, {"agent", "x"}}),
            "null");
  EXPECT_EQ(call("call_debug", {{"msg", "joined"}}), "null");
  // Arguments are checked before anything is done: a string is no substitute for the boolean `ok`,
  // and the audio command below refuses when `video` and `speaker` are left out.
  EXPECT_FALSE(call("call_report_support", {{"ok", "yes"}, {"why", ""}, {"agent", ""}}));
  EXPECT_FALSE(call("call_audio_session", {{"active", true}}));
  EXPECT_EQ(call("call_audio_session", {{"active", true}, {"video", false}, {"speaker", true}}), "null");
  EXPECT_TRUE(app::calls::call_audio_active.load());
  EXPECT_EQ(call("call_audio_session", {{"active", false}, {"video", false}, {"speaker", false}}), "null");
  EXPECT_FALSE(app::calls::call_audio_active.load());

  // Events a command hands on: none for an empty list; the ringing flag follows the last call.
  app::call_ringing().store(true);
  app::calls::emit_events(backend, {});
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(app::call_ringing().load());
  zolt_client::CallRecord ringing, ended;
  ringing.state = zolt_client::CallState::ringing;
  ended.state = zolt_client::CallState::ended;
  app::calls::emit_events(backend, {zolt_client::ClientEvent{zolt_client::ClientEvent::Call{ringing}},
                                    zolt_client::ClientEvent{zolt_client::ClientEvent::Call{ended}}});
  // Both calls travel in one payload, so the page gets a single event holding an array of two.
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].first, app::kEventsEvent);
  EXPECT_EQ(nlohmann::json::parse(host.events()[0].second).size(), 2u);
  EXPECT_FALSE(app::call_ringing().load());
}

}  // namespace
