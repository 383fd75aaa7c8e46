// One stalled network call freezes nothing and loses nothing. A text's send, a receipt's flush, a
// commit, a workspace log post, a workspace invitation's commit and a link poll are each held 10 s, by a
// delay of their request or by the server stopping while it is in flight: meanwhile every page command
// answers within 100 ms, the device sends in its other conversation and hears what comes in; a device killed
// in the middle of the stall has lost nothing once it runs again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <tuple>

#include "../kill_support.hpp"
#include "../server_support.hpp"

namespace stall_test {

using app_test::Device;
using app_test::Server;
using app_test::ServerTest;
using Clock = std::chrono::steady_clock;

constexpr int kStallMs = 10'000;
constexpr auto kAnswerWithin = std::chrono::milliseconds(100);
// A short delay that catches the request of the stalled operation, so that the server is
// stopped while that request is in flight.
constexpr int kCatchMs = 1500;

enum class Op { text, receipt, commit, log_post, invite, link_poll };
enum class Stall { delay, stopped };

struct Row {
  const char* name;
  Op op;
  const char* path;  // the request held
  bool prefix;       // every request whose path begins so
};
constexpr Row kRows[] = {
    {"send a text", Op::text, "/v1/sealed/send", false},
    {"a receipt flush", Op::receipt, "/v1/sealed/send", false},
    {"a commit", Op::commit, "/v1/send", false},
    {"a workspace log post", Op::log_post, "/v1/sealed/send", false},
    {"a workspace invitation", Op::invite, "/v1/send", false},
    {"a link poll", Op::link_poll, "/v1/drops/", true},
};
constexpr Stall kStalls[] = {Stall::delay, Stall::stopped};

const char* stall_name(Stall s) {
  return s == Stall::delay ? "a 10 s delay" : "the server stopped";
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}
void PrintTo(Stall stall, std::ostream* os) {
  *os << stall_name(stall);
}

std::string user_of(const std::string& name) {
  return name + "@zolt.test";
}

nlohmann::json answer(Device& d, std::string_view name,
                      const nlohmann::json& args = nlohmann::json::object()) {
  auto a = d.call(name, args);
  if (!a) return nullptr;
  return nlohmann::json::parse(*a, nullptr, false);
}

bool soon_within(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

std::vector<nlohmann::json> messages_of(Device& d, const std::string& conversation) {
  const nlohmann::json list = answer(d, "messages", {{"conversation", conversation}});
  if (!list.is_array()) return {};
  return {list.begin(), list.end()};
}

std::size_t count_of(Device& d, const std::string& conversation, const std::string& body) {
  std::size_t n = 0;
  for (const auto& m : messages_of(d, conversation))
    if (m["body"] == body) ++n;
  return n;
}

bool lists(Device& d, const std::string& conversation) {
  const nlohmann::json list = answer(d, "conversations");
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c["id"] == conversation; });
}

// Whether `by` has receipted `body` to its sender.
bool receipted(Device& sender, const std::string& conversation, const std::string& body,
               const std::string& by) {
  for (const auto& m : messages_of(sender, conversation))
    if (m["body"] == body && m.contains("delivered") && m["delivered"].contains(by)) return true;
  return false;
}

// Whether `d` knows the workspace by `name`.
bool named(Device& d, const std::string& workspace, const std::string& name) {
  const nlohmann::json list = answer(d, "teams");
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& t) { return t["id"] == workspace && t["name"] == name; });
}

// Until nobody sends for two seconds, so the request a fault holds is the one the test makes.
void quiet(Server& server) {
  for (int i = 0; i < 30; ++i) {
    for (const char* path : {"/v1/sealed/send", "/v1/send"})
      server.fault({{"path", path}, {"action", "delay"}, {"delay_ms", 0}});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto faults = server.admin("GET", "/faults")["faults"];
    server.clear_faults();
    if (faults.size() == 2) return;
  }
  ADD_FAILURE() << "the devices never went quiet";
}

bool taken(Server& server) {
  return soon_within(std::chrono::seconds(30),
                     [&] { return server.admin("GET", "/faults")["faults"].empty(); });
}

// Four people for one cell of the table, each on a device running its sync loop: ann's desk (the
// device whose request stalls) in one chat with bob and one with cy; dan, whom a commit adds.
struct Cast {
  Cast(Server& server, const std::filesystem::path& dir)
      : ann(server.new_account("ann")),
        bob(server.new_account("bob")),
        cy(server.new_account("cy")),
        dan(server.new_account("dan")) {
    desk = std::make_unique<Device>(server, dir / ann, keys, true);
    phone = std::make_unique<Device>(server, dir / bob, nullptr, true);
    laptop = std::make_unique<Device>(server, dir / cy, nullptr, true);
    tablet = std::make_unique<Device>(server, dir / dan, nullptr, true);
    EXPECT_EQ(desk->sign_in(ann), "null");
    EXPECT_EQ(phone->sign_in(bob), "null");
    EXPECT_EQ(laptop->sign_in(cy), "null");
    EXPECT_EQ(tablet->sign_in(dan), "null");
    data = desk->data();
    with_bob = start(user_of(bob));
    with_cy = start(user_of(cy));
    EXPECT_TRUE(soon_within(std::chrono::seconds(30),
                            [&] { return lists(*phone, with_bob) && lists(*laptop, with_cy); }));
  }
  std::string start(const std::string& who) {
    const nlohmann::json id = answer(*desk, "start_conversation", {{"accounts", {who}}, {"title", ""}});
    EXPECT_TRUE(id.is_string());
    return id.is_string() ? id.get<std::string>() : std::string();
  }

  std::string ann, bob, cy, dan;
  std::shared_ptr<app_test::FakeStore> keys = std::make_shared<app_test::FakeStore>();
  std::unique_ptr<Device> desk, phone, laptop, tablet;
  std::filesystem::path data;
  std::string with_bob, with_cy;
  std::string workspace;
};

// A workspace of ann with bob, for the rows whose stalled request is its log's post or the commit
// that invites dan.
void make_workspace(Cast& c) {
  const nlohmann::json made =
      answer(*c.desk, "team_create", {{"name", "Stalls"}, {"topic", ""}, {"accounts", {user_of(c.bob)}}});
  ASSERT_TRUE(made.is_object()) << made.dump();
  c.workspace = made.value("id", std::string());
}

// Arms the fault that holds the operation's request: for a delay the whole stall, to stop the
// server under it a short one that catches it. For a receipt the sender's own post passes first.
void arm(Server& server, const Row& row, Stall stall) {
  const int ms = stall == Stall::delay ? kStallMs : kCatchMs;
  if (row.op == Op::receipt) server.fault({{"path", row.path}, {"action", "delay"}, {"delay_ms", 1}});
  server.fault({{"path", row.path}, {"prefix", row.prefix}, {"action", "delay"}, {"delay_ms", ms}});
}

// Starts the operation on `on`: what the person (or the other side, for a receipt) does.
std::future<app::Answer> begin(Cast& c, Device& on, const Row& row) {
  switch (row.op) {
    case Op::text:
      return std::async(std::launch::async, [&] {
        return on.call("send_text", {{"conversation", c.with_bob}, {"text", "stalled text"}});
      });
    case Op::receipt:
      // Bob's text reaches ann's desk, whose round queues the delivered receipt and has it sent.
      return std::async(std::launch::async, [&] {
        return c.phone->call("send_text", {{"conversation", c.with_bob}, {"text", "wants a receipt"}});
      });
    case Op::commit:
      return std::async(std::launch::async, [&] {
        return on.call("add_members", {{"conversation", c.with_bob}, {"accounts", {user_of(c.dan)}}});
      });
    case Op::log_post:
      return std::async(std::launch::async, [&] {
        return on.call("team_rename", {{"team", c.workspace}, {"name", "Stalled name"}});
      });
    case Op::invite:
      return std::async(std::launch::async, [&] {
        return on.call("team_invite", {{"team", c.workspace}, {"accounts", {user_of(c.dan)}}});
      });
    case Op::link_poll:
      // The offer's drop is looked into for the new device's answer.
      return std::async(std::launch::async, [&] { return on.call("link_poll"); });
  }
  return {};
}

// The page's commands, each answered within 100 ms (the best of three, against a loaded machine's
// hiccups) and none waiting anywhere near the stall; printed: the slowest of them.
void every_command_answers(Device& d, const Cast& c) {
  const std::pair<const char*, nlohmann::json> commands[] = {
      {"status", nlohmann::json::object()},          {"conversations", nlohmann::json::object()},
      {"messages", {{"conversation", c.with_bob}}},  {"messages", {{"conversation", c.with_cy}}},
      {"contacts", nlohmann::json::object()},        {"outbox_list", nlohmann::json::object()},
      {"teams", nlohmann::json::object()},           {"ws_prefs", nlohmann::json::object()},
      {"activity", nlohmann::json::object()},        {"backup_status", nlohmann::json::object()},
      {"search_messages", {{"query", "hello"}}},     {"receipts_get", nlohmann::json::object()},
      {"saved_list", nlohmann::json::object()},      {"later_list", nlohmann::json::object()},
      {"bookmarks", {{"conversation", c.with_bob}}}, {"mark_read", {{"conversation", c.with_cy}}},
  };
  std::pair<const char*, std::chrono::milliseconds> slowest{"", std::chrono::milliseconds(0)};
  for (const auto& [name, args] : commands) {
    auto best = std::chrono::milliseconds::max();
    for (int i = 0; i < 3 && best >= kAnswerWithin; ++i) {
      const auto t0 = Clock::now();
      auto a = d.call(name, args);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      EXPECT_TRUE(a) << name << ": " << a.error();
      EXPECT_LT(took, std::chrono::seconds(2)) << name << " waited for the stalled call";
      best = std::min(best, took);
    }
    EXPECT_LT(best, kAnswerWithin) << name;
    if (best > slowest.second) slowest = {name, best};
  }
  std::printf("stall: %s: the slowest page command during the stall, %s, %lld ms\n",
              ::testing::UnitTest::GetInstance()->current_test_info()->name(), slowest.first,
              static_cast<long long>(slowest.second.count()));
}

// After the stall: what the stalled operation was to do has happened, once.
void stalled_operation_done(Cast& c, const Row& row) {
  switch (row.op) {
    case Op::text:
      EXPECT_TRUE(soon_within(std::chrono::seconds(30),
                              [&] { return count_of(*c.phone, c.with_bob, "stalled text") == 1; }));
      EXPECT_EQ(count_of(*c.desk, c.with_bob, "stalled text"), 1u);
      break;
    case Op::receipt:
      EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] {
        return receipted(*c.phone, c.with_bob, "wants a receipt", user_of(c.ann));
      }));
      break;
    case Op::commit:
      EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] { return lists(*c.tablet, c.with_bob); }));
      break;
    case Op::log_post:
      EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] {
        return named(*c.desk, c.workspace, "Stalled name");
      })) << "on the device that renamed it";
      EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] {
        return named(*c.phone, c.workspace, "Stalled name");
      })) << "on the other member's device";
      break;
    case Op::invite:
      EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] { return lists(*c.tablet, c.workspace); }));
      EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] {
        return named(*c.tablet, c.workspace, "Stalls");
      })) << "the invited member holds the workspace's log";
      break;
    case Op::link_poll: {
      // The offer still stands: nobody has answered it, and it can be cancelled.
      auto polled = c.desk->call("link_poll");
      ASSERT_TRUE(polled) << polled.error();
      EXPECT_EQ(*polled, "null");
      EXPECT_EQ(c.desk->call("link_cancel"), "null");
      break;
    }
  }
}

// One cell of the table: a row's operation and how its call is held.
class Stalls : public ServerTest, public ::testing::WithParamInterface<std::tuple<Row, Stall>> {
 protected:
  void SetUp() override { ServerTest::SetUp(); }
  void TearDown() override {
    if (server) server->resume();
    ServerTest::TearDown();
  }
  const Row& row() const { return std::get<0>(GetParam()); }
  Stall stall() const { return std::get<1>(GetParam()); }
};

TEST_P(Stalls, NothingWaitsForTheStalledCallAndItsWorkGetsDone) {
  const Row& row = this->row();
  const Stall stall = this->stall();
  Cast c(*server, dir.path());
  if (row.op == Op::log_post || row.op == Op::invite) make_workspace(c);
  if (row.op == Op::link_poll) {
    ASSERT_TRUE(answer(*c.desk, "link_offer").is_object());
  }
  quiet(*server);
  arm(*server, row, stall);
  const auto started = Clock::now();
  auto op = begin(c, *c.desk, row);
  ASSERT_TRUE(taken(*server)) << "the operation's request never reached the server";
  if (stall == Stall::stopped) server->pause();

  every_command_answers(*c.desk, c);
  if (stall == Stall::delay) {
    // Sending in the other conversation and receiving go on.
    const auto t0 = Clock::now();
    auto sent = c.desk->call("send_text", {{"conversation", c.with_cy}, {"text", "meanwhile"}});
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    ASSERT_TRUE(c.laptop->call("send_text", {{"conversation", c.with_cy}, {"text", "hello ann"}}));
    EXPECT_TRUE(
        soon_within(std::chrono::seconds(5), [&] { return count_of(*c.desk, c.with_cy, "hello ann") == 1; }));
    EXPECT_TRUE(soon_within(std::chrono::seconds(5),
                            [&] { return count_of(*c.laptop, c.with_cy, "meanwhile") == 1; }));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(kStallMs)) << "measured after the stall";
  } else {
    // The text typed meanwhile is kept at once, and goes once the server answers again.
    auto sending = std::async(std::launch::async, [&] {
      return c.desk->call("send_text", {{"conversation", c.with_cy}, {"text", "meanwhile"}});
    });
    EXPECT_TRUE(soon_within(std::chrono::seconds(1), [&] {
      const nlohmann::json rows = answer(*c.desk, "outbox_list");
      return rows.is_array() &&
             std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r["text"] == "meanwhile"; });
    }));
    std::this_thread::sleep_until(started + std::chrono::milliseconds(kStallMs));
    server->resume();
    (void)sending.get();
    EXPECT_TRUE(soon_within(std::chrono::seconds(30),
                            [&] { return count_of(*c.laptop, c.with_cy, "meanwhile") == 1; }));
  }
  (void)op.get();
  server->clear_faults();
  stalled_operation_done(c, row);
}

// The device is killed (SIGKILL) in the middle of the stall and started again: the stalled
// operation's work is done once it runs, as if nothing had happened.
TEST_P(Stalls, ADeviceKilledInTheMiddleLosesNothing) {
  const Row& row = this->row();
  const Stall stall = this->stall();
  Cast c(*server, dir.path());
  if (row.op == Op::log_post || row.op == Op::invite) make_workspace(c);
  if (row.op == Op::link_poll) {
    ASSERT_TRUE(answer(*c.desk, "link_offer").is_object());
  }
  quiet(*server);
  c.desk.reset();  // the child owns the data folder now
  arm(*server, row, stall);
  const pid_t pid = app_test::fork_when_quiet();
  if (pid == 0) {
    Device d(*server, c.data, c.keys, true);
    if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
    if (row.op != Op::receipt) (void)begin(c, d, row).get();
    std::this_thread::sleep_for(std::chrono::seconds(120));
    ::_exit(4);
  }
  ASSERT_GT(pid, 0);
  std::future<app::Answer> other;
  if (row.op == Op::receipt) other = begin(c, *c.phone, row);
  const bool held = taken(*server);
  if (stall == Stall::stopped && held) server->pause();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  server->resume();
  if (other.valid()) (void)other.get();
  ASSERT_TRUE(held) << "the operation's request never reached the server";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";
  // The server finishes the held request with nobody left to answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs + 500));
  server->clear_faults();

  c.desk = std::make_unique<Device>(*server, c.data, c.keys, true);
  ASSERT_TRUE(c.desk->status()["signed_in"].get<bool>());
  stalled_operation_done(c, row);
  if (row.op == Op::text) {
    EXPECT_TRUE(soon_within(std::chrono::seconds(30), [&] {
      const nlohmann::json rows = answer(*c.desk, "outbox_list");
      return rows.is_array() && rows.empty();
    }));
  }
  if (row.op == Op::commit) {
    // The group goes on: what ann says next reaches dan.
    ASSERT_TRUE(c.desk->call("send_text", {{"conversation", c.with_bob}, {"text", "after the add"}}));
    EXPECT_TRUE(soon_within(std::chrono::seconds(30),
                            [&] { return count_of(*c.tablet, c.with_bob, "after the add") == 1; }));
  }
}

std::string cell_name(const ::testing::TestParamInfo<std::tuple<Row, Stall>>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + " " + stall_name(std::get<1>(info.param));
  std::string out;
  bool upper = true;
  for (char ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, Stalls,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::ValuesIn(kStalls)),
                         cell_name);

}  // namespace stall_test
