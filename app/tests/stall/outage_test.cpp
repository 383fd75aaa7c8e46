// A messaging server that stops answering (its process held still: it takes connections and
// answers none) for 30 s and then goes on, through the commands with every device's sync loop on:
// a text typed meanwhile turns from being sent into waiting within one send's time limit, a second
// one waits at once; the page is told in plain words and never "Not sent"; within 5 s of the
// server's return both have left, and the other side has each once, in the order typed. The same
// for a server that takes every request and answers none for 40 s or 75 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../server_support.hpp"
#include "zolt_client/sealed/sealed.hpp"

namespace outage_test {

using app_test::Device;
using app_test::read_bodies;
using app_test::ServerTest;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

nlohmann::json answer(Device& d, std::string_view name,
                      const nlohmann::json& args = nlohmann::json::object()) {
  auto a = d.call(name, args);
  if (!a) return nullptr;
  return nlohmann::json::parse(*a, nullptr, false);
}

bool outbox_empty(Device& d) {
  const nlohmann::json r = answer(d, "outbox_list");
  return r.is_array() && r.empty();
}

// What the page was told of the connection after its first `from` events.
std::vector<std::string> net_marks(Device& d, std::size_t from) {
  const auto events = d.host.events();
  std::vector<std::string> net;
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].first == "zolt://net")
      net.push_back(nlohmann::json::parse(events[i].second).get<std::string>());
  return net;
}

// The server goes on again however the test ends.
struct Stopped {
  explicit Stopped(app_test::Server& s) : server(s) { server.pause(); }
  ~Stopped() { resume(); }
  void resume() {
    if (!stopped) return;
    server.resume();
    stopped = false;
  }
  app_test::Server& server;
  bool stopped = true;
};

// ann's desk and bob's phone, each with its sync loop, in a chat of theirs that has carried one
// text ("before"); `events_before` is where the desk's events stood then.
class TwoDevices : public ServerTest {
 protected:
  void open_chat() {
    const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
    ann_desk = std::make_unique<Device>(*server, dir.path() / ann, nullptr, /*sync_loop=*/true);
    bob_phone = std::make_unique<Device>(*server, dir.path() / bob, nullptr, /*sync_loop=*/true);
    ASSERT_EQ(ann_desk->sign_in(ann), "null");
    ASSERT_EQ(bob_phone->sign_in(bob), "null");
    const nlohmann::json id =
        answer(*ann_desk, "start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", ""}});
    ASSERT_TRUE(id.is_string());
    chat = id;
    ASSERT_TRUE(app_test::soon([&] {
      const nlohmann::json list = answer(*bob_phone, "conversations");
      return list.is_array() &&
             std::any_of(list.begin(), list.end(), [&](const auto& c) { return c["id"] == chat; });
    }));
    ASSERT_TRUE(ann_desk->call("send_text", {{"conversation", chat}, {"text", "before"}}));
    ASSERT_TRUE(app_test::soon([&] { return read_bodies(*bob_phone, chat).size() == 1; }));
    events_before = ann_desk->host.events().size();
  }
  std::unique_ptr<Device> ann_desk, bob_phone;
  std::string chat;
  std::size_t events_before = 0;
};

class Outage : public TwoDevices {};

TEST_F(Outage, TextsWaitWithinASendsTimeLimitAndLeaveWithinSecondsOfTheServersReturn) {
  ASSERT_NO_FATAL_FAILURE(open_chat());
  Device& desk = *ann_desk;
  Device& phone = *bob_phone;

  const Clock::time_point stopped_at = Clock::now();
  Stopped stopped(*server);
  auto send = [&](const std::string& text) {
    const Clock::time_point t = Clock::now();
    auto a = desk.call("send_text", {{"conversation", chat}, {"text", text}});
    return std::pair{std::move(a), seconds_since(t)};
  };
  const auto [first, first_s] = send("while stopped 1");
  // Kept, waiting: never refused.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), "queued") << first.error();
  const double limit = std::chrono::duration<double>(zolt_client::sealed::kSendLimit).count();
  EXPECT_LE(first_s, limit + 3) << "the first text was being sent for " << first_s << " s";
  const auto [second, second_s] = send("while stopped 2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "queued") << second.error();
  EXPECT_LE(second_s, limit + 3) << "the second text was being sent for " << second_s << " s";
  const nlohmann::json rows = answer(desk, "outbox_list");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  for (const auto& r : rows) EXPECT_FALSE(r["failed"].get<bool>()) << r.dump();
  EXPECT_EQ(rows[0]["code"], "network") << rows.dump();

  // Back after 30 s at least, and once the page was told: the loop learns of the silence from the
  // send that gave up, on a thread of its own, and a server back at that moment is no outage.
  const auto stop_for = std::chrono::seconds(30) - (Clock::now() - stopped_at);
  if (stop_for.count() > 0) std::this_thread::sleep_for(stop_for);
  EXPECT_TRUE(app_test::soon([&] {
    const auto seen = desk.host.events();
    for (std::size_t i = events_before; i < seen.size(); ++i)
      if (seen[i].first == "zolt://net" && seen[i].second.find("offline") != std::string::npos) return true;
    return false;
  }));
  const double stopped_s = seconds_since(stopped_at);
  stopped.resume();
  const Clock::time_point back_at = Clock::now();
  EXPECT_TRUE(app_test::soon([&] { return outbox_empty(desk); }));
  const double left_s = seconds_since(back_at);
  EXPECT_LE(left_s, 5.0) << "the waiting texts left " << left_s << " s after the server's return";

  // What the page heard meanwhile: offline in plain words, online again, no word of the library.
  const std::vector<std::string> net = net_marks(desk, events_before);
  EXPECT_NE(std::find(net.begin(), net.end(), "offline: can't reach the server"), net.end());
  ASSERT_FALSE(net.empty());
  EXPECT_EQ(net.back(), "online");
  for (const auto& n : net) EXPECT_TRUE(n == "online" || n == "offline: can't reach the server") << n;

  EXPECT_TRUE(app_test::soon([&] { return read_bodies(phone, chat).size() >= 3; }));
  EXPECT_EQ(read_bodies(phone, chat),
            (std::vector<std::string>{"before", "while stopped 1", "while stopped 2"}));
  EXPECT_EQ(read_bodies(desk, chat),
            (std::vector<std::string>{"before", "while stopped 1", "while stopped 2"}));
  std::printf(
      "outage: stopped %.1f s; the first text waited after %.1f s, the second after %.1f s; both left %.1f s "
      "after the server's return\n",
      stopped_s, first_s, second_s, left_s);
}

// A server that takes every request and answers none for 40 s, or 75 s (longer than a long
// poll's limit), then answers again: each request taken meanwhile is served only then. The texts
// ann types meanwhile wait within one send's limit, the second at once; within 5 s of the return
// both have left, within 10 s bob has them, each once, in the order typed and with the time they
// were typed on both devices; nothing the page or a command hears is in the library's words.
class Hung : public TwoDevices, public ::testing::WithParamInterface<int> {};

TEST_P(Hung, WaitingTextsLeaveWithinSecondsOfTheServersAnswerAndArriveInTypedOrder) {
  const int hold_s = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_chat());
  Device& desk = *ann_desk;
  Device& phone = *bob_phone;

  // Every request from now on is taken and held until the server answers again.
  const Clock::time_point hung_at = Clock::now();
  server->fault({{"path", "/"},
                 {"prefix", true},
                 {"action", "delay"},
                 {"delay_ms", (hold_s + 120) * 1000},
                 {"count", 1000000}});
  const double limit = std::chrono::duration<double>(zolt_client::sealed::kSendLimit).count();
  const std::regex library_words("Operation timed out|Timeout was reached|Failed to connect|after [0-9]+ ms");
  std::vector<std::string> typed = {"hung 1", "hung 2"};
  for (const auto& text : typed) {
    const Clock::time_point t = Clock::now();
    auto a = desk.call("send_text", {{"conversation", chat}, {"text", text}});
    const double took = seconds_since(t);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().code(), "queued") << a.error();
    EXPECT_FALSE(std::regex_search(a.error().text(), library_words)) << a.error();
    EXPECT_LE(took, limit + 3) << text << " was being sent for " << took << " s";
  }
  const nlohmann::json rows = answer(desk, "outbox_list");
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  std::map<std::string, std::uint64_t> typed_at;
  for (const auto& r : rows) {
    EXPECT_FALSE(r["failed"].get<bool>()) << r.dump();
    typed_at[r["text"]] = r["created"];
  }
  const auto hold_for = std::chrono::seconds(hold_s) - (Clock::now() - hung_at);
  if (hold_for.count() > 0) std::this_thread::sleep_for(hold_for);

  // It answers again, the requests it held among the first.
  server->clear_faults();
  const Clock::time_point back_at = Clock::now();
  EXPECT_TRUE(app_test::soon([&] { return outbox_empty(desk); }));
  const double left_s = seconds_since(back_at);
  EXPECT_LE(left_s, 5.0) << "the waiting texts left " << left_s << " s after the server answered again";
  EXPECT_TRUE(app_test::soon([&] { return read_bodies(phone, chat).size() >= 3; }));
  const double arrived_s = seconds_since(back_at);
  EXPECT_LE(arrived_s, 10.0) << "bob had them " << arrived_s << " s after the server answered again";

  const std::vector<std::string> in_order = {"before", "hung 1", "hung 2"};
  for (Device* d : {&desk, &phone}) {
    EXPECT_TRUE(app_test::soon([&] { return read_bodies(*d, chat) == in_order; }));
    EXPECT_EQ(read_bodies(*d, chat), in_order);
    // With the time each was typed.
    const nlohmann::json list = answer(*d, "messages", {{"conversation", chat}});
    for (const auto& m : list)
      if (typed_at.contains(m["body"])) EXPECT_EQ(m["ts"], typed_at[m["body"]]) << m.dump();
  }

  // What the page heard meanwhile: offline in plain words, online again, no word of the library.
  const std::vector<std::string> net = net_marks(desk, events_before);
  ASSERT_FALSE(net.empty());
  EXPECT_EQ(net.back(), "online");
  for (const auto& n : net) EXPECT_TRUE(n == "online" || n == "offline: can't reach the server") << n;
  std::printf(
      "hung %d s: both texts left %.1f s after the server answered again, and reached bob after %.1f s\n",
      hold_s, left_s, arrived_s);
}

INSTANTIATE_TEST_SUITE_P(Holds, Hung, ::testing::Values(40, 75), [](const ::testing::TestParamInfo<int>& p) {
  return std::to_string(p.param) + "s";
});

}  // namespace outage_test
