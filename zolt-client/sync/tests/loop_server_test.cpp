// Real loops on threads: two accounts with three devices exchange Welcomes, commits and messages
// through the test server and converge; an outage is ridden out with back-off and loses nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/sync/loop.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_testing/lock_rule_check.hpp"

namespace integration {
namespace {

using zolt_client::ClientEvent;
using zolt_client::Error;
namespace net = zolt_client::net;

// A host that records what the page would see; its back-off really waits.
struct RecordingHost : zolt_client::LoopHost {
  std::mutex m;
  std::vector<std::string> statuses;
  void net_status(std::string_view s) override {
    std::lock_guard lock(m);
    statuses.emplace_back(s);
  }
  void notified(const zolt_client::Notified&) override {}
  void events(const std::vector<ClientEvent>&) override {}
  bool main_window_focused() override { return false; }
  void show_main_window() override {}
  std::expected<void, std::string> show_notification(std::string_view, std::string_view, bool) override {
    return {};
  }
  std::optional<std::map<std::string, std::string>> conversation_titles() override {
    return std::map<std::string, std::string>{};
  }
  void back_off(std::chrono::seconds t, std::stop_token stop) override {
    std::mutex wm;
    std::condition_variable_any cv;
    std::unique_lock lock(wm);
    cv.wait_for(lock, stop, t, [] { return false; });
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(m);
    return std::count_if(statuses.begin(), statuses.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
  }
};

class Loops : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server of its own: the outage faults every inbox request.
    server = TestServer::start();
    ASSERT_NE(server, nullptr);
    const std::string alice = server->new_account("alice"), bob = server->new_account("bob");
    laptop = enroll_or_fail(*server, alice, "laptop");
    phone = enroll_or_fail(*server, alice, "phone");
    desk = enroll_or_fail(*server, bob, "desk");
    parts.process_group_message = process_with_engine;
  }
  void TearDown() override {
    for (auto& t : threads) t.request_stop();
    threads.clear();
  }
  // The loop of the device's session, of the current generation.
  zolt_client::LoopContext context(Device& d, RecordingHost& host) {
    zolt_client::LoopContext c;
    c.host = &host;
    c.session = d.handle;
    c.generation = 1;
    c.current = &generation;
    c.fast_until = &fast_until;
    return c;
  }
  void start(Device& d, RecordingHost& host) {
    threads.emplace_back([this, &d, &host](std::stop_token stop) {
      zolt_client::LoopContext c = context(d, host);
      c.round = [this](const zolt_client::state::ClientHandle& h, std::uint64_t wait, std::stop_token st) {
        return zolt_client::sync_round(h, wait, parts, std::move(st));
      };
      zolt_client::run_sync_loop(std::move(c), stop);
    });
  }
  // Runs `f` with the device's state locked, as a command would.
  template <class F>
  auto locked(const Device& d, F&& f) {
    std::lock_guard lock(d.handle.state->lock);
    return f();
  }
  // The same for the test's own sends into a group, made by hand as a peer would.
  template <class F>
  auto sending(const Device& d, F&& f) {
    zolt_testing::WaitsUnderLockAllowed allowed("the hand-made send holds the core's group across its post");
    return locked(d, std::forward<F>(f));
  }
  // Waits (at most 60 s) until the device's stored texts, sorted, are `expected`.
  ::testing::AssertionResult converges(const Device& d, std::vector<std::string> expected) {
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got;
    for (int i = 0; i < 600; ++i) {
      got = locked(d, [&] { return texts(d); });
      std::sort(got.begin(), got.end());
      if (got == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << d.id() << " has " << ::testing::PrintToString(got);
  }
  bool joined(const Device& d, const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      if (locked(d, [&] { return d.state().conversations.contains(id); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::unique_ptr<TestServer> server;
  zolt_client::RoundParts parts;
  std::atomic<std::uint64_t> generation{1}, fast_until{0};
  Device laptop, phone, desk;
  std::vector<std::jthread> threads;
};

TEST_F(Loops, ThreeDevicesOfTwoAccountsConvergeAndRideOutAnOutage) {
  RecordingHost h_laptop, h_phone, h_desk;
  start(laptop, h_laptop);
  start(phone, h_phone);
  start(desk, h_desk);

  // Bob's Welcome to both of Alice's devices.
  const crypto::Bytes g1 = sending(desk, [&] { return invite(desk, {&laptop, &phone}); });
  const std::string id1 = zolt_proto::hex_encode(g1);
  ASSERT_TRUE(joined(laptop, id1) && joined(phone, id1));
  // Alice's Welcome to Bob, the other way.
  const crypto::Bytes g2 = sending(laptop, [&] { return invite(laptop, {&desk}); });
  ASSERT_TRUE(joined(desk, zolt_proto::hex_encode(g2)));

  sending(desk, [&] { send_text(desk, g1, {&laptop, &phone}, "bob 1"); });
  sending(laptop, [&] { send_text(laptop, g1, {&desk, &phone}, "laptop 1"); });
  sending(laptop, [&] { send_text(laptop, g2, {&desk}, "laptop to bob"); });
  ASSERT_TRUE(converges(phone, {"bob 1", "laptop 1"}));
  ASSERT_TRUE(converges(desk, {"laptop 1", "laptop to bob"}));
  ASSERT_TRUE(converges(laptop, {"bob 1"}));

  // A commit from the phone moves the group on; everyone follows and still reads.
  sending(phone, [&] {
    auto& core = phone.mls->core();
    auto g = *core.conversation(g1);
    auto commit = g.self_update(core);
    ASSERT_TRUE(commit);
    auto sent = net::send(phone.client(), {laptop.id(), desk.id()}, commit->commit,
                          net::GroupEpoch{zolt_proto::b64_encode(g1), commit->epoch});
    ASSERT_TRUE(sent) << sent.error().to_string();
    ASSERT_TRUE(g.merge_pending(core));
  });
  for (int i = 0; i < 600; ++i) {
    const auto e1 = locked(laptop, [&] { return (*laptop.state().mls->conversation(g1))->epoch(); });
    const auto e2 = locked(desk, [&] { return (*desk.state().mls->conversation(g1))->epoch(); });
    const auto e3 = locked(phone, [&] { return (*phone.state().mls->conversation(g1))->epoch(); });
    if (e1 == e3 && e2 == e3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sending(desk, [&] { send_text(desk, g1, {&laptop, &phone}, "bob 2"); });
  ASSERT_TRUE(converges(laptop, {"bob 1", "bob 2"}));
  ASSERT_TRUE(converges(phone, {"bob 1", "laptop 1", "bob 2"}));

  // The server's inbox fails for a while: refused, then cut off. The message wakes the polls
  // of the desk and the phone, whose next polls meet the faults.
  server->fault({{"path", "/v1/inbox"}, {"status", 503}, {"count", 4}});
  server->fault({{"path", "/v1/inbox"}, {"action", "cut"}, {"count", 3}});
  auto offline = [&] {
    return h_laptop.count("offline: ") + h_phone.count("offline: ") + h_desk.count("offline: ");
  };
  sending(laptop, [&] { send_text(laptop, g1, {&desk, &phone}, "before the outage"); });
  for (int i = 0; i < 300 && offline() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(offline(), 2u);
  sending(laptop, [&] { send_text(laptop, g1, {&desk, &phone}, "during the outage"); });
  for (int i = 0; i < 900; ++i) {
    auto rules = server->admin("GET", "/faults");
    if (rules && (*rules)["faults"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(converges(desk, {"laptop 1", "laptop to bob", "before the outage", "during the outage"}));
  ASSERT_TRUE(converges(phone, {"bob 1", "laptop 1", "bob 2", "before the outage", "during the outage"}));
  EXPECT_EQ(offline(), 7u);
  EXPECT_GT(h_desk.count("online"), 0u);

  // Claims took key packages; the rounds after the Welcomes filled the pools again.
  for (const Device* d : {&laptop, &phone, &desk}) {
    auto count = net::upload_key_packages(d->client(), {});
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(count->available, 50u) << d->id();
  }

  // Sign-out retires every loop; each ends within its long poll once stopped.
  generation = 2;
  const auto before = std::chrono::steady_clock::now();
  for (auto& t : threads) t.request_stop();
  threads.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The loop's round waits at a server that went silent (a long poll that gets no answer): the
// first request of another thread that finds the silence tells the page "offline" at once, not
// when the round gives up.
TEST_F(Loops, ASendThatFindsTheServerSilentTellsOfflineWhileTheRoundStillWaits) {
  RecordingHost host;
  std::atomic<bool> waiting{false};
  std::jthread loop([&](std::stop_token stop) {
    zolt_client::LoopContext c = context(laptop, host);
    c.round = [&](const zolt_client::state::ClientHandle&, std::uint64_t,
                  std::stop_token st) -> std::expected<std::vector<ClientEvent>, Error> {
      waiting = true;
      std::mutex wm;
      std::condition_variable_any cv;
      std::unique_lock lock(wm);
      cv.wait(lock, st, [] { return false; });
      return std::unexpected(Error::network("stopped"));
    };
    zolt_client::run_sync_loop(std::move(c), stop);
  });
  for (int i = 0; i < 300 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting);
  server->fault({{"path", "/"}, {"prefix", true}, {"action", "cut"}, {"count", 1}});
  EXPECT_FALSE(net::upload_key_packages(laptop.client(), {}));
  for (int i = 0; i < 500 && host.count("offline: ") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.count("offline: "), 1u);
  // The server answers again: nothing more is told until the loop's next round.
  EXPECT_TRUE(net::upload_key_packages(laptop.client(), {}));
  EXPECT_EQ(host.count("offline: "), 1u);
  EXPECT_EQ(host.count("online"), 0u);
}

// The application's loop runs the standard round, which hands a due outbox item to the
// uploader the application starts, once while it runs.
TEST_F(Loops, TheStandardRoundStartsTheApplicationsUploaderForADueItem) {
  RecordingHost host;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  locked(laptop, [&] {
    zolt_client::OutboxItem item;
    item.id = "00000000000000b1";
    item.conversation = std::string(32, 'c');
    item.text = "waiting";
    laptop.state().rich.outbox.push_back(item);
  });
  // Declared last: stopped and joined before what it uses goes.
  std::jthread loop([&](std::stop_token stop) {
    zolt_client::LoopContext c = context(laptop, host);
    fast_until = zolt_client::now_ms() / 1000 + 600;  // short polls: rounds come quickly
    c.start_uploader = [&](const zolt_client::state::ClientHandle& h) {
      std::lock_guard lock(m);
      ++started;
      if (started == 2) h.uploader->store(false);  // the second "uploader" ends at once
      cv.notify_all();
    };
    zolt_client::run_sync_loop(std::move(c), stop);
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return started >= 1; }));
  // While the first one "runs" (the flag stays set), later rounds start no other.
  lock.unlock();
  for (int i = 0; i < 600 && host.count("online") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lock.lock();
  EXPECT_EQ(started, 1);
  laptop.handle.uploader->store(false);  // it ended
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return started >= 2; }));
}

}  // namespace
}  // namespace integration
