// After a sync round: the call flag, the front window, the notifications and the events in order,
// through the session loop with this application's desktop side.
#include "app/lib/notifications.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/lib/app.hpp"
#include "app_support.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/sync/loop.hpp"

namespace {

using zolt_client::ClientEvent;
using zolt_client::ConversationInfo;
using zolt_client::ConvKind;

using FakeNotifier = app_test::RecordingNotifier;

// Builds a conversation by value. The parameters are taken by value and moved in, so a test can
// pass literals; kind defaults to a group, and a channel has to be asked for.
ConversationInfo conv(std::string id, std::string title, std::vector<std::string> members,
                      ConvKind kind = ConvKind::group) {
  ConversationInfo c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.members = std::move(members);
  c.kind = kind;
  return c;
}

ClientEvent notify(std::string conversation, std::string id, bool loud, std::string reason) {
  return {ClientEvent::Notify{std::move(conversation), std::move(id), loud, std::move(reason)}};
}

ClientEvent call(zolt_client::CallState state) {
  ClientEvent::Call c;
  c.call.id = "c1";
  c.call.state = state;
  return {c};
}

struct Fixture {
  app_test::TestHost host;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  // The backend is built from the host and the notifier, so both must stay declared above it:
  // members are constructed in declaration order and destroyed in reverse.
  app::App backend{
      host, {.environment = {}, .notifier = notifier, .keys = std::make_shared<app_test::FakeStore>()}};

  // Installs a session with these conversations, keyed by id. A test that skips this call runs
  // with no session, which is a case of its own below.
  void sign_in(std::vector<ConversationInfo> convs) {
    app::Session s;
    s.device_id = "ann@h.x/desk-000000";
    s.state = std::make_shared<zolt_client::SharedState>();
    // The key is read before the move takes effect: std::move is only a cast, and the assignment
    // that empties c runs after c.id has picked the slot.
    for (auto& c : convs) s.state->state.conversations[c.id] = std::move(c);
    backend.state().session = s;
  }
  // Keeps just the event names, in the order the host recorded them, for tests where the payloads
  // don't matter.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : host.events()) out.push_back(name);
    return out;
  }
};

// One round of a session's sync loop with this application's desktop side: the round yields
// `events`, then the loop's generation is retired.
void run_round(Fixture& f, std::vector<ClientEvent> events) {
  auto desktop = app::loop_desktop(f.backend);
  // The loop gets pointers to these two locals, which is fine because run_sync_loop is called
  // directly and they outlive it. The generation starts equal to current, so the loop counts as
  // the live one.
  std::atomic<std::uint64_t> current{1}, fast_until{0};
  zolt_client::LoopContext c;
  c.host = desktop.get();
  c.generation = 1;
  c.current = &current;
  c.fast_until = &fast_until;
  c.round = [&](const zolt_client::state::ClientHandle&, std::uint64_t,
                std::stop_token) -> std::expected<std::vector<ClientEvent>, zolt_client::Error> {
    // Moving current on to 2 while the loop still holds generation 1 is what ends it after a
    // single round. The events returned here are still delivered, as the tests below rely on.
    current = 2;
    return events;
  };
  zolt_client::run_sync_loop(std::move(c), {});
}

TEST(ConversationLabel, Forms) {
  EXPECT_EQ(app::conversation_label(conv("a", "Team", {"x@h.x"})), "Team");
  EXPECT_EQ(app::conversation_label(conv("a", " Team ", {"x@h.x"})), " Team ");  // used untrimmed
  // A title of only whitespace counts as missing, and the members joined with a comma and a space
  // stand in for it.
  EXPECT_EQ(app::conversation_label(conv("a", " \t", {"ann@h.x", "bob@h.x"})), "ann@h.x, bob@h.x");
  EXPECT_EQ(app::conversation_label(conv("a", "  ", {"ann@h.x", "bob@h.x"}, ConvKind::channel)),
            "#ann@h.x, bob@h.x");
  EXPECT_EQ(app::conversation_label(conv("a", "general", {}, ConvKind::channel)), "#general");
}

TEST(NotificationTitle, ReasonWords) {
  // Matching is case-sensitive: "Mention" with a capital falls through to "New message", as the
  // empty reason does.
  const std::pair<const char*, const char*> cases[] = {
      {"task", "Task request"},    {"task_request", "Task request"},
      {"request", "Task request"}, {"mention", "Mention"},
      {"keyword", "Mention"},      {"channel", "Mention"},
      {"here", "Mention"},         {"message", "New message"},
      {"person", "New message"},   {"Mention", "New message"},
      {"", "New message"},
  };
  for (const auto& [reason, title] : cases)
    EXPECT_EQ(zolt_client::notification_heading(reason), title) << reason;
}

// The page hears of the round's events first; each decision is shown and reported after them, on
// a thread of its own.
TEST(AfterSyncRound, HandsTheEventsOnThenShowsEachDecisionAndReportsIt) {
  Fixture f;
  // The second conversation has no title, so its label comes from its members, and the markup in
  // one of them must reach the notifier unchanged. "gone" is deliberately left out of the session,
  // so its notification is headed "ZOLT".
  f.sign_in({conv("c1", "Friends", {"ann@h.x", "bob@h.x"}), conv("c2", "", {"ann@h.x", "<b>eve</b>@h.x"})});
  const std::vector<ClientEvent> events = {notify("c1", "m1", true, "mention"),
                                           notify("c2", "m2", false, "message"),
                                           notify("gone", "m3", false, "request")};
  run_round(f, events);
  const std::vector<FakeNotifier::Shown> want = {{"Friends", "Mention", true},
                                                 {"ann@h.x, <b>eve</b>@h.x", "New message", false},
                                                 {"ZOLT", "Task request", false}};
  EXPECT_EQ(f.notifier->shown(), want);
  auto ev = f.host.events();
  // One net event, one batch of events and three decisions make 5. The assertion is fatal, so the
  // indexing below can't run past the end.
  ASSERT_EQ(ev.size(), 5u);
  // The payload is JSON text, so the quotes are part of the expected string.
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"zolt://net", "\"online\""}));
  EXPECT_EQ(ev[1].first, "zolt://events");
  EXPECT_EQ(ev[1].second, zolt_client::events_json(events));
  EXPECT_EQ(ev[2].first, "zolt://notified");
  EXPECT_EQ(ev[2].second,
            R"({"conversation":"c1","id":"m1","loud":true,"reason":"mention","shown":true,"detail":""})");
  EXPECT_EQ(ev[4].second,
            R"({"conversation":"gone","id":"m3","loud":false,"reason":"request","shown":true,"detail":""})");
}

TEST(AfterSyncRound, FocusedWindowShowsNothing) {
  Fixture f;
  f.sign_in({conv("c1", "Friends", {})});
  // Focus suppresses the notification even though the decision is loud; the page still gets a
  // report, with shown false and the cause in detail.
  f.host.focused = true;
  run_round(f, {notify("c1", "m1", true, "message")});
  EXPECT_TRUE(f.notifier->shown().empty());
  auto ev = f.host.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].second, R"({"conversation":"c1","id":"m1","loud":true,"reason":"message","shown":false,)"
                          R"("detail":"window focused"})");
}

TEST(AfterSyncRound, FailedNotificationIsReportedAndTheNextStillHandled) {
  Fixture f;
  f.sign_in({});
  // The notifier's error text is expected word for word as the detail of the report.
  f.notifier->fail = "no service";
  run_round(f, {notify("c1", "m1", false, "message"), notify("c1", "m2", false, "message")});
  auto ev = f.host.events();
  // 4 is the net event, the batch and two reports: the first failure doesn't stop the second
  // decision.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].second, R"({"conversation":"c1","id":"m1","loud":false,"reason":"message","shown":false,)"
                          R"("detail":"no service"})");
  EXPECT_EQ(ev[3].first, "zolt://notified");
}

TEST(AfterSyncRound, WithoutASessionTheDecisionsAreDroppedButTheEventsGo) {
  Fixture f;
  run_round(f, {notify("c1", "m1", false, "message")});
  EXPECT_TRUE(f.notifier->shown().empty());
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"zolt://net", "zolt://events"}));
}

TEST(AfterSyncRound, NoEventsOnlyOnline) {
  Fixture f;
  f.sign_in({});
  run_round(f, {});
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"zolt://net"}));
}

TEST(AfterSyncRound, CallEventsSetTheRingingFlagAndFrontTheWindow) {
  using zolt_client::CallState;
  Fixture f;
  // The flag is shared beyond the fixture, so it is set to a known value here and cleared at the
  // end to keep it from leaking into other tests.
  app::call_ringing() = false;
  run_round(f, {call(CallState::ringing), call(CallState::ended)});
  EXPECT_FALSE(app::call_ringing());  // the last of ringing and ended decides
  EXPECT_EQ(f.host.shown, 1);         // a ringing call still fronts the window
  // The trailing active call leaves the flag as ringing set it. The shown count runs on across
  // rounds, so one more ringing call takes it from 1 to 2.
  run_round(f, {call(CallState::ended), call(CallState::ringing), call(CallState::active)});
  EXPECT_TRUE(app::call_ringing());
  EXPECT_EQ(f.host.shown, 2);
  // Active alone neither changes the flag nor fronts the window: both keep their values from the
  // previous round.
  run_round(f, {call(CallState::active)});
  EXPECT_TRUE(app::call_ringing());
  EXPECT_EQ(f.host.shown, 2);
  app::call_ringing() = false;
}

}  // namespace

namespace {

// A notifier that keeps failing (no notification service) is logged once, then again only when its
// failure changes or after it worked: a text a second from a busy chat adds no line.
TEST(AfterSyncRound, AFailingNotifierIsLoggedOnceThenOnChange) {
  Fixture f;
  f.sign_in({conv("c1", "Friends", {"ann@h.x", "bob@h.x"})});
  std::vector<std::string> lines;
  std::mutex m;
  // The sink captures lines and m by reference, so it has to be removed before they go out of
  // scope. The lock covers log calls from other threads, and the prefix check drops unrelated
  // lines.
  zolt_client::log::set_sink([&](zolt_client::log::Level, std::string_view, std::string_view text) {
    std::lock_guard l(m);
    if (text.starts_with("notification: ")) lines.emplace_back(text);
  });
  auto desktop = app::loop_desktop(f.backend);
  auto show = [&] { (void)desktop->show_notification("t", "b", false); };
  f.notifier->fail = "no notification service";
  for (int i = 0; i < 20; ++i) show();
  f.notifier->fail = "the service went away";
  for (int i = 0; i < 5; ++i) show();
  // One success in between makes the same failure text count as new, so the next failure is logged
  // again.
  f.notifier->fail.reset();
  show();
  f.notifier->fail = "the service went away";
  show();
  zolt_client::log::set_sink(nullptr);
  // 27 calls give 3 lines: one for the 20 equal failures, one for the 5 with the changed text,
  // none for the success, and one for the failure after it.
  EXPECT_EQ(lines, (std::vector<std::string>{"notification: no notification service",
                                             "notification: the service went away",
                                             "notification: the service went away"}));
}

}  // namespace
