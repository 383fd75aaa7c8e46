// The background loop with scripted rounds and a recording host: back-off, the fast-poll window,
// notifications, the order of what the page is told, and its end.

#include "zolt_client/sync/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "zolt_client/net/reach.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client {
namespace {

using Result = std::expected<std::vector<ClientEvent>, Error>;

// Notifications are shown on a thread of their own: what the host records is guarded.
struct Host : LoopHost {
  std::mutex m;
  std::vector<std::string> log;  // what the page and the desktop saw, in order
  std::vector<std::uint64_t> waits;
  std::vector<Notified> notified_items;
  bool focused = false;
  bool signed_in = true;
  std::map<std::string, std::string> titles{{"c1", "Plans"}};
  std::optional<std::string> notification_failure;
  // Called as a notification is shown, before it is logged (a service that takes its time).
  std::function<void()> showing;

  void add(std::string line) {
    std::lock_guard l(m);
    log.push_back(std::move(line));
  }
  void net_status(std::string_view s) override { add("net " + std::string(s)); }
  void notified(const Notified& item) override {
    std::lock_guard l(m);
    notified_items.push_back(item);
    log.push_back("notified " + item.id);
  }
  void events(const std::vector<ClientEvent>& e) override { add("events " + std::to_string(e.size())); }
  bool main_window_focused() override { return focused; }
  void show_main_window() override { add("window"); }
  std::expected<void, std::string> show_notification(std::string_view title, std::string_view body,
                                                     bool loud) override {
    if (showing) showing();
    add("toast " + std::string(title) + " / " + std::string(body) + (loud ? " loud" : ""));
    if (notification_failure) return std::unexpected(*notification_failure);
    return {};
  }
  std::optional<std::map<std::string, std::string>> conversation_titles() override {
    if (!signed_in) return std::nullopt;
    return titles;
  }
  void back_off(std::chrono::seconds timeout, std::stop_token) override {
    waits.push_back(static_cast<std::uint64_t>(timeout.count()));
  }
};

ClientEvent notify(std::string conversation, std::string id, std::string reason, bool loud = false) {
  return ClientEvent{ClientEvent::Notify{std::move(conversation), std::move(id), loud, std::move(reason)}};
}

// Rounds from a script; the generation is retired once the script is used up.
struct Script {
  std::deque<Result> rounds;
  std::vector<std::uint64_t> waits;  // the wait each round was asked for
  std::atomic<std::uint64_t> generation{1};
  std::atomic<std::uint64_t> fast_until{0};
  std::uint64_t now = 1'000'000;
  std::shared_ptr<const net::Client> client;  // whose server the loop follows, when set

  void run(Host& host) {
    LoopContext c;
    c.session.client = client;
    c.host = &host;
    c.generation = 1;
    c.current = &generation;
    c.fast_until = &fast_until;
    c.now_s = [this] { return now; };
    c.round = [this](const state::ClientHandle&, std::uint64_t wait, std::stop_token) -> Result {
      waits.push_back(wait);
      Result r = std::move(rounds.front());
      rounds.pop_front();
      if (rounds.empty()) generation = 2;
      return r;
    };
    run_sync_loop(std::move(c), {});
  }
};

TEST(Loop, FailuresBackOffDoublingToSixtyAndASuccessStartsAgainAtOne) {
  Script s;
  for (int i = 0; i < 8; ++i) s.rounds.push_back(std::unexpected(Error::network("down")));
  s.rounds.push_back(std::vector<ClientEvent>{});
  s.rounds.push_back(std::unexpected(Error::not_authorized("bad signature")));
  s.rounds.push_back(std::vector<ClientEvent>{});
  Host host;
  s.run(host);
  EXPECT_EQ(host.waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 1}));
  EXPECT_EQ(host.log[0], "net offline: " + Error::network("down").to_string());
  EXPECT_EQ(host.log[8], "net online");
  EXPECT_EQ(host.log[9], "net offline: " + Error::not_authorized("bad signature").to_string());
  EXPECT_EQ(host.log.back(), "net online");
}

// A server that gives no answer is asked again a second later each time, however long it stays
// silent; one that answers with failures is asked less and less often.
TEST(Loop, WhileTheServerGivesNoAnswerFailuresBackOffOneSecond) {
  const std::string api = "http://127.0.0.1:59999";
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "no answer" : "failures answered");
    Script s;
    s.client = std::make_shared<net::Client>(api, "d", net::api_http_client(),
                                             *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 1)));
    if (silent)
      net::Reach::unanswered(api);
    else
      net::Reach::answered(api);
    for (int i = 0; i < 6; ++i) s.rounds.push_back(std::unexpected(Error::network("no answer")));
    s.rounds.push_back(std::vector<ClientEvent>{});
    Host host;
    s.run(host);
    EXPECT_EQ(host.waits, silent ? (std::vector<std::uint64_t>{1, 1, 1, 1, 1, 1})
                                 : (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32}));
  }
  net::Reach::answered(api);
}

// The page's connection mark is told within a round trip of the start, and of the server's
// return: those rounds do not wait in the long poll.
TEST(Loop, TheFirstRoundAndTheFirstAfterAFailureDoNotWaitForTheInbox) {
  Script s;
  s.rounds.push_back(std::vector<ClientEvent>{});
  s.rounds.push_back(std::vector<ClientEvent>{});
  s.rounds.push_back(std::unexpected(Error::network("down")));
  s.rounds.push_back(std::unexpected(Error::network("down")));
  s.rounds.push_back(std::vector<ClientEvent>{});
  s.rounds.push_back(std::vector<ClientEvent>{});
  Host host;
  s.run(host);
  EXPECT_EQ(s.waits, (std::vector<std::uint64_t>{0, 50, 50, 0, 0, 50}));
  EXPECT_EQ(host.log.front(), "net online");
}

TEST(Loop, LinkProgressOpensTheFastPollWindowAndAFinishedLinkClosesIt) {
  Script s;
  auto progress = [](std::uint64_t done, std::uint64_t total) {
    return ClientEvent{ClientEvent::LinkProgress{"d", done, total}};
  };
  s.rounds.push_back(std::vector<ClientEvent>{progress(3, 3)});  // complete: no window
  s.rounds.push_back(std::vector<ClientEvent>{progress(1, 3), progress(2, 3)});
  s.rounds.push_back(std::vector<ClientEvent>{ClientEvent{ClientEvent::LinkDone{"d"}}});
  s.rounds.push_back(std::vector<ClientEvent>{});
  Host host;
  s.run(host);
  EXPECT_EQ(s.waits, (std::vector<std::uint64_t>{0, 50, 2, 50}));

  std::atomic<std::uint64_t> until{0};
  update_fast_poll(until, {progress(1, 3), progress(2, 3)}, 100);
  EXPECT_EQ(until, 220u);  // not 340
  update_fast_poll(until, {progress(1, 3)}, 50);
  EXPECT_EQ(until, 220u);  // never lowered
}

TEST(Loop, NotificationsFollowFocusTitlesAndReasonsAndComeAfterTheEvents) {
  Script s;
  s.rounds.push_back(std::vector<ClientEvent>{notify("c1", "m1", "mention", true),
                                              notify("zz", "m2", "Mention"),
                                              ClientEvent{ClientEvent::Conversation{"c1"}}});
  Host host;
  s.run(host);
  EXPECT_EQ(host.log, (std::vector<std::string>{"net online", "events 3", "toast Plans / Mention loud",
                                                "notified m1", "toast ZOLT / New message", "notified m2"}));
  EXPECT_EQ(host.notified_items[0], (Notified{"c1", "m1", true, "mention", true, ""}));

  // The window has the focus: nothing is shown, the page still hears of each decision.
  Script focused;
  focused.rounds.push_back(std::vector<ClientEvent>{notify("c1", "m1", "message")});
  Host h2;
  h2.focused = true;
  focused.run(h2);
  EXPECT_EQ(h2.notified_items,
            (std::vector<Notified>{{"c1", "m1", false, "message", false, "window focused"}}));

  // A notification that cannot be shown, and a session gone meanwhile.
  Script failing;
  failing.rounds.push_back(std::vector<ClientEvent>{notify("c1", "m1", "task_request")});
  failing.rounds.push_back(std::vector<ClientEvent>{notify("c1", "m2", "message")});
  Host h3;
  h3.notification_failure = "no notification service";
  failing.run(h3);
  ASSERT_EQ(h3.notified_items.size(), 2u);
  EXPECT_EQ(h3.notified_items[0].detail, "no notification service");
  EXPECT_FALSE(h3.notified_items[0].shown);
  EXPECT_NE(std::find(h3.log.begin(), h3.log.end(), "toast Plans / Task request"), h3.log.end());

  Script gone;
  gone.rounds.push_back(std::vector<ClientEvent>{notify("c1", "m1", "message")});
  Host h4;
  h4.signed_in = false;
  gone.run(h4);
  EXPECT_EQ(h4.log, (std::vector<std::string>{"net online", "events 1"}));
}

// The next round's events reach the page while a notification service still holds the last
// round's notification: no bubble waits for the desktop.
TEST(Loop, TheEventsOfTheNextRoundDoNotWaitForANotificationBeingShown) {
  Script s;
  s.rounds.push_back(std::vector<ClientEvent>{notify("c1", "m1", "message")});
  s.rounds.push_back(std::vector<ClientEvent>{ClientEvent{ClientEvent::Conversation{"c1"}},
                                              ClientEvent{ClientEvent::Conversation{"c2"}}});
  Host host;
  std::mutex m;
  std::condition_variable cv;
  bool second_seen = false;
  host.showing = [&] {
    std::unique_lock l(m);
    // Held until the next round's events are out, or for good enough on a slow machine.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return second_seen; });
  };
  struct Watch : LoopHost {
    Host& inner;
    std::mutex& m;
    std::condition_variable& cv;
    bool& seen;
    Watch(Host& h, std::mutex& mm, std::condition_variable& c, bool& s) : inner(h), m(mm), cv(c), seen(s) {}
    void net_status(std::string_view s) override { inner.net_status(s); }
    void notified(const Notified& item) override { inner.notified(item); }
    void events(const std::vector<ClientEvent>& e) override {
      inner.events(e);
      if (e.size() == 2) {
        std::lock_guard l(m);
        seen = true;
        cv.notify_all();
      }
    }
    bool main_window_focused() override { return inner.main_window_focused(); }
    void show_main_window() override { inner.show_main_window(); }
    std::expected<void, std::string> show_notification(std::string_view t, std::string_view b,
                                                       bool loud) override {
      return inner.show_notification(t, b, loud);
    }
    std::optional<std::map<std::string, std::string>> conversation_titles() override {
      return inner.conversation_titles();
    }
    void back_off(std::chrono::seconds timeout, std::stop_token stop) override {
      inner.back_off(timeout, stop);
    }
  } watch(host, m, cv, second_seen);
  const auto start = std::chrono::steady_clock::now();
  {
    LoopContext c;
    c.host = &watch;
    c.generation = 1;
    c.current = &s.generation;
    c.fast_until = &s.fast_until;
    c.now_s = [&] { return s.now; };
    c.round = [&](const state::ClientHandle&, std::uint64_t, std::stop_token) -> Result {
      Result r = std::move(s.rounds.front());
      s.rounds.pop_front();
      if (s.rounds.empty()) s.generation = 2;
      return r;
    };
    run_sync_loop(std::move(c), {});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(host.log, (std::vector<std::string>{"net online", "events 1", "net online", "events 2",
                                                "toast Plans / New message", "notified m1"}));
}

TEST(Loop, ARingingCallFrontsTheWindowOnceBeforeOnline) {
  auto call = [](CallState state) {
    ClientEvent::Call c;
    c.call.state = state;
    return ClientEvent{c};
  };
  Script s;
  s.rounds.push_back(
      std::vector<ClientEvent>{call(CallState::ended), call(CallState::ringing), call(CallState::ringing)});
  s.rounds.push_back(std::vector<ClientEvent>{call(CallState::active), call(CallState::outgoing)});
  s.rounds.push_back(std::vector<ClientEvent>{});
  Host host;
  s.run(host);
  EXPECT_EQ(host.log, (std::vector<std::string>{"window", "net online", "events 3", "net online", "events 2",
                                                "net online"}));
}

TEST(Loop, TheWorkAfterARoundAddsItsEvents) {
  Script s;
  s.rounds.push_back(std::vector<ClientEvent>{});
  Host host;
  LoopContext c;
  c.host = &host;
  c.generation = 1;
  c.current = &s.generation;
  c.fast_until = &s.fast_until;
  c.round = [&](const state::ClientHandle&, std::uint64_t, std::stop_token) -> Result {
    s.generation = 2;
    return std::vector<ClientEvent>{};
  };
  c.after_round.push_back([](const state::ClientHandle&) {
    ClientEvent::Call ring;
    ring.call.state = CallState::ringing;
    return std::vector<ClientEvent>{ClientEvent{ring}};
  });
  run_sync_loop(std::move(c), {});
  EXPECT_EQ(host.log, (std::vector<std::string>{"window", "net online", "events 1"}));
}

TEST(Loop, ARetiredGenerationEndsTheLoopAfterItsBackOffWithoutAnotherRound) {
  std::atomic<std::uint64_t> generation{1}, fast{0};
  int rounds = 0;
  struct Retiring : Host {
    std::atomic<std::uint64_t>* generation = nullptr;
    void back_off(std::chrono::seconds t, std::stop_token st) override {
      Host::back_off(t, st);
      *generation = 2;  // sign-out during the wait
    }
  } host;
  host.generation = &generation;
  LoopContext c;
  c.host = &host;
  c.generation = 1;
  c.current = &generation;
  c.fast_until = &fast;
  c.round = [&](const state::ClientHandle&, std::uint64_t, std::stop_token) -> Result {
    ++rounds;
    return std::unexpected(Error::network("down"));
  };
  run_sync_loop(std::move(c), {});
  EXPECT_EQ(rounds, 1);
  EXPECT_EQ(host.waits, (std::vector<std::uint64_t>{1}));

  // A stop request ends a loop in its long poll at once, without telling the page it is offline.
  std::stop_source stop;
  Host quiet;
  LoopContext q;
  q.host = &quiet;
  q.generation = 2;
  q.current = &generation;
  q.fast_until = &fast;
  q.round = [&](const state::ClientHandle&, std::uint64_t, std::stop_token st) -> Result {
    stop.request_stop();
    EXPECT_TRUE(st.stop_requested());
    return std::unexpected(Error::network("request cancelled"));
  };
  run_sync_loop(std::move(q), stop.get_token());
  EXPECT_TRUE(quiet.log.empty());
}

// A wake-up (a link job queued) ends the long poll under way without telling the page it is
// offline, and the next round asks the inbox at once instead of waiting 50 s; one raised while a
// round is past its long poll makes the next round ask without waiting too.
TEST(Loop, AWakeUpEndsTheLongPollAndTheNextRoundAsksAtOnce) {
  std::atomic<std::uint64_t> generation{1}, fast{0};
  PollWake wake;
  Host host;
  std::vector<std::uint64_t> waits;
  bool cut = false;
  LoopContext c;
  c.host = &host;
  c.generation = 1;
  c.current = &generation;
  c.fast_until = &fast;
  c.wake = &wake;
  c.now_s = [] { return std::uint64_t{1'000'000}; };
  c.round = [&](const state::ClientHandle&, std::uint64_t wait, std::stop_token st) -> Result {
    waits.push_back(wait);
    switch (waits.size()) {
      case 1:
        return std::vector<ClientEvent>{};
      case 2: {
        // The long poll, until something ends it; the raise comes from another thread meanwhile.
        std::mutex m;
        std::condition_variable_any cv;
        std::jthread raiser([&] { wake.raise(); });
        std::unique_lock lock(m);
        (void)cv.wait_for(lock, st, std::chrono::seconds(30), [] { return false; });
        cut = st.stop_requested();
        if (cut) return std::unexpected(Error::network("request cancelled"));
        return std::vector<ClientEvent>{};
      }
      case 3:
        wake.raise();  // past this round's long poll
        return std::vector<ClientEvent>{};
      case 4:
        return std::vector<ClientEvent>{};
      default:
        generation = 2;
        return std::vector<ClientEvent>{};
    }
  };
  run_sync_loop(std::move(c), {});
  EXPECT_TRUE(cut);
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{0, kPollWait, 0, 0, kPollWait}));
  for (const auto& line : host.log) EXPECT_EQ(line.find("offline"), std::string::npos) << line;
  EXPECT_TRUE(host.waits.empty());  // no back-off
}

TEST(Loop, HeadingsByReasonAreExact) {
  const std::pair<const char*, const char*> cases[] = {
      {"task", "Task request"}, {"task_request", "Task request"}, {"request", "Task request"},
      {"here", "Mention"},      {"mention", "Mention"},           {"keyword", "Mention"},
      {"channel", "Mention"},   {"Mention", "New message"},       {"message", "New message"},
      {"", "New message"}};
  for (const auto& [reason, heading] : cases) EXPECT_EQ(notification_heading(reason), heading) << reason;
}

}  // namespace
}  // namespace zolt_client
