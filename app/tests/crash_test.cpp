// Messaging across a crash, through the commands against the test server: a device killed
// (SIGKILL) while one of its commits is in flight, a Welcome the server refuses, a message
// delivered twice, a round whose acknowledgement fails, and a commit refused for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kill_support.hpp"
#include "server_support.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"

namespace crash_test {

using app_test::alerts;
using app_test::Device;
using app_test::read_bodies;
using app_test::Server;
using app_test::ServerTest;
using app_test::Someone;
using app_test::sync_once;

std::string user_of(const std::string& name) {
  return name + "@zolt.test";
}

bool has_text(Device& d, const std::string& conversation, const std::string& text) {
  for (const auto& b : read_bodies(d, conversation))
    if (b == text) return true;
  return false;
}

std::set<std::string> conversation_ids(Device& d) {
  std::set<std::string> out;
  auto a = d.call("conversations");
  if (a)
    for (const auto& c : nlohmann::json::parse(*a)) out.insert(c["id"].get<std::string>());
  return out;
}

std::string started(const app::Answer& a) {
  EXPECT_TRUE(a) << a.error();
  return a ? nlohmann::json::parse(*a).get<std::string>() : std::string();
}

class Crash : public ServerTest {
 protected:
  // Runs `step` on a fresh start of `who` in a child process while the server holds the first
  // signed send for a while, kills the child (SIGKILL) once the server has the request, and lets
  // the server serve it. Whether the child died that way.
  bool killed_during_send(Someone& who, const std::function<void(Device&)>& step) {
    who.device.reset();  // the child owns the state file now
    const bool killed = app_test::killed_while_held(*server, who.data, who.keys, {"/v1/send"}, step);
    who.restart(*server);
    return killed;
  }
};

// Killed while the server takes its commit (or the Welcome of a conversation it starts), the
// device restarts, runs one round and is in the same epoch as the others: each side reads the
// other's next message.
TEST_F(Crash, ADeviceKilledWhileItsCommitIsInFlightStaysInTheConversation) {
  enum class Op { key_refresh, remove_leaver, add_members, start_conversation };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"the weekly key refresh before a post", Op::key_refresh},
      {"removing a member who left", Op::remove_leaver},
      {"adding a member, with the Welcome", Op::add_members},
      {"starting a conversation", Op::start_conversation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
    std::string id;
    if (c.op != Op::start_conversation) {
      std::vector<std::string> others{user_of(bob.name)};
      if (c.op == Op::remove_leaver) others.push_back(user_of(cy.name));
      id = started(ann.device->call("start_conversation", {{"accounts", others}, {"title", ""}}));
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(sync_once(*bob.device));
      if (c.op == Op::remove_leaver) {
        ASSERT_TRUE(sync_once(*cy.device));
      }
    }
    // Who speaks with ann afterwards.
    Someone& peer = c.op == Op::remove_leaver ? cy : bob;
    std::function<void(Device&)> step;
    switch (c.op) {
      case Op::key_refresh:
        ann.with_state([&](zolt_client::State& s) {
          s.conversations[id].last_refresh = 0;
          ASSERT_TRUE(s.save());
        });
        step = [&](Device& d) {
          (void)d.call("send_text", {{"conversation", id}, {"text", "lost with the device"}});
        };
        break;
      case Op::remove_leaver:
        ASSERT_EQ(bob.device->call("leave", {{"conversation", id}}), "null");
        step = [](Device& d) { (void)sync_once(d); };
        break;
      case Op::add_members:
        step = [&](Device& d) {
          (void)d.call("add_members", {{"conversation", id}, {"accounts", {user_of(cy.name)}}});
        };
        break;
      case Op::start_conversation:
        step = [&](Device& d) {
          (void)d.call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}});
        };
        break;
    }
    const std::set<std::string> before = conversation_ids(*ann.device);
    ASSERT_TRUE(killed_during_send(ann, step));

    auto round = sync_once(*ann.device);
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(alerts(*round), std::vector<std::string>{});
    if (c.op == Op::start_conversation) {
      const std::set<std::string> now = conversation_ids(*ann.device);
      ASSERT_EQ(now.size(), before.size() + 1) << "the conversation was lost with the device";
      for (const auto& n : now)
        if (!before.contains(n)) id = n;
    }
    std::vector<Someone*> others{&peer};
    if (c.op == Op::add_members) others.push_back(&cy);
    for (Someone* o : others) {
      auto got = sync_once(*o->device);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(alerts(*got), std::vector<std::string>{}) << o->name;
    }
    auto sent = ann.device->call("send_text", {{"conversation", id}, {"text", "from ann"}});
    ASSERT_TRUE(sent) << sent.error();
    for (Someone* o : others) {
      auto got = sync_once(*o->device);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(alerts(*got), std::vector<std::string>{}) << o->name;
      EXPECT_TRUE(has_text(*o->device, id, "from ann")) << o->name;
    }
    auto answer = peer.device->call("send_text", {{"conversation", id}, {"text", "from " + peer.name}});
    ASSERT_TRUE(answer) << answer.error();
    round = sync_once(*ann.device);
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(alerts(*round), std::vector<std::string>{});
    EXPECT_TRUE(has_text(*ann.device, id, "from " + peer.name));
  }
}

// The commit that adds a member is taken; its Welcome is refused. The Welcome is kept and sent
// again by the next round, or before the next commit, and the new member joins and reads what
// follows.
TEST_F(Crash, ARefusedWelcomeIsKeptUntilTheNewMemberHasIt) {
  struct Case {
    const char* name;
    nlohmann::json refusal;
    bool then_commit;  // another commit is made before the next round
  };
  const Case cases[] = {
      {"server error", {{"status", 503}}, false},
      {"refused", {{"status", 403}, {"error", "not now"}}, false},
      {"server error, then a commit", {{"status", 503}}, true},
  };
  for (const auto& [name, refusal, then_commit] : cases) {
    SCOPED_TRACE(name);
    Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
    const std::string id =
        started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(sync_once(*bob.device));
    // The commit passes, the Welcome after it is refused.
    server->fault({{"path", "/v1/send"}, {"action", "delay"}, {"delay_ms", 1}});
    nlohmann::json rule = refusal;
    rule["path"] = "/v1/send";
    server->fault(rule);
    // Added: the commit is merged and the Welcome waits to be sent again.
    EXPECT_EQ(ann.device->call("add_members", {{"conversation", id}, {"accounts", {user_of(cy.name)}}}),
              "null");
    server->clear_faults();

    ann.restart(*server);  // kept in the state file too
    if (then_commit) {
      // A key refresh before the next round: its commit goes after the kept Welcome.
      ann.with_state([&](zolt_client::State& s) { s.conversations[id].last_refresh = 0; });
      ASSERT_TRUE(ann.device->call("send_text", {{"conversation", id}, {"text", "after the refresh"}}));
    }
    ASSERT_TRUE(sync_once(*ann.device));
    for (Someone* o : {&bob, &cy}) ASSERT_TRUE(sync_once(*o->device));
    if (then_commit) {
      EXPECT_TRUE(has_text(*cy.device, id, "after the refresh"));
    }
    EXPECT_TRUE(conversation_ids(*cy.device).contains(id)) << "the Welcome never came";
    ASSERT_TRUE(ann.device->call("send_text", {{"conversation", id}, {"text", "welcome, cy"}}));
    for (Someone* o : {&bob, &cy}) {
      ASSERT_TRUE(sync_once(*o->device));
      EXPECT_TRUE(has_text(*o->device, id, "welcome, cy")) << o->name;
    }
  }
}

// A sealed send whose answer is lost falls back to the signed send: the message arrives twice.
// The receiver applies it once and says nothing about the second copy, in one round or the next.
TEST_F(Crash, AMessageDeliveredTwiceIsShownOnceWithoutAnAlert) {
  Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  const std::string id =
      started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sync_once(*bob.device));
  ASSERT_TRUE(sync_once(*bob.device));  // registers its sealed capabilities for the new group
  for (const char* action : {"cut_body", "cut_served"}) {
    SCOPED_TRACE(action);
    const std::string text = std::string("twice by ") + action;
    server->fault({{"path", "/v1/sealed/send"}, {"action", action}});
    auto sent = ann.device->call("send_text", {{"conversation", id}, {"text", text}});
    ASSERT_TRUE(sent) << sent.error();
    server->clear_faults();
    ASSERT_EQ(server->admin("GET", "/inbox?device=" + bob.id)["items"].size(), 2u);
    auto round = sync_once(*bob.device);
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(alerts(*round), std::vector<std::string>{});
    const auto got = read_bodies(*bob.device, id);
    EXPECT_EQ(std::count(got.begin(), got.end(), text), 1);
  }
}

// A round applies a message and saves, then its acknowledgement fails: refused, the next round
// gets the same item again; taken with its answer lost, the item never comes again. Either way the
// next round delivers the message's events, once, in the same session or after a restart.
TEST_F(Crash, AMessageOfARoundWhoseAcknowledgementFailedStillNotifies) {
  Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  const std::string id =
      started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sync_once(*bob.device));
  auto message_events = [&](const std::vector<zolt_client::ClientEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* m = std::get_if<zolt_client::ClientEvent::Message>(&e.value))
        if (m->conversation == id) out.push_back(m->message->body);
    return out;
  };
  const std::pair<const char*, nlohmann::json> faults[] = {
      {"refused", {{"status", 503}}},
      {"taken, its answer lost", {{"action", "cut_served"}}},
  };
  for (const auto& [name, fault] : faults)
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(name) + (restart ? ", after a restart" : ", in the same session"));
      const std::string text = std::string(name) + (restart ? " 2" : " 1");
      ASSERT_TRUE(ann.device->call("send_text", {{"conversation", id}, {"text", text}}));
      nlohmann::json rule = fault;
      rule["path"] = "/v1/inbox/ack";
      server->fault(rule);
      EXPECT_FALSE(sync_once(*bob.device));
      server->clear_faults();
      EXPECT_TRUE(has_text(*bob.device, id, text));
      if (restart) bob.restart(*server);
      auto round = sync_once(*bob.device);
      ASSERT_TRUE(round) << round.error();
      EXPECT_EQ(message_events(*round), std::vector<std::string>{text});
      round = sync_once(*bob.device);
      ASSERT_TRUE(round) << round.error();
      EXPECT_EQ(message_events(*round), std::vector<std::string>{});
      EXPECT_EQ(server->admin("GET", "/inbox?device=" + bob.id)["items"].size(), 0u);
    }
}

// The program ends while a message's notification is being shown, before the round that applied
// the message has written the state: the restarted program applies the message again (the server
// sends it again) but does not notify it again.
TEST_F(Crash, ANotificationShownBeforeAnEndIsNotShownAgainAfterTheRestart) {
  Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  const std::string id =
      started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sync_once(*bob.device));
  ASSERT_TRUE(sync_once(*bob.device));
  bob.device.reset();  // the child owns the state file now
  ASSERT_TRUE(ann.device->call("send_text", {{"conversation", id}, {"text", "notify me once"}}));
  // The items stay unacknowledged, so the restarted program gets them again.
  server->fault({{"path", "/v1/inbox/ack"}, {"action", "delay"}, {"delay_ms", 20000}});
  const pid_t pid = app_test::fork_when_quiet();
  if (pid == 0) {
    Device d(*server, bob.data, bob.keys, true);
    d.notifier->on_notify = [] { ::_exit(7); };
    if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ::_exit(4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  server->clear_faults();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the child did not end at its notification";

  Device again(*server, bob.data, bob.keys, true);
  ASSERT_TRUE(again.status()["signed_in"].get<bool>());
  ASSERT_TRUE(app_test::soon([&] { return has_text(again, id, "notify me once"); }));
  // The round that applied it again has handed its events on; its notifications came after them.
  ASSERT_TRUE(
      app_test::soon([&] { return server->admin("GET", "/inbox?device=" + bob.id)["items"].empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(again.notifier->shown().empty());
}

// A commit the server refuses for good (its signature refused again when freshly signed) is
// dropped: it does not hold back the posts of the conversation.
TEST_F(Crash, ACommitRefusedForGoodDoesNotBlockPosting) {
  Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  const std::string id =
      started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sync_once(*bob.device));
  ann.with_state([&](zolt_client::State& s) { s.conversations[id].last_refresh = 0; });
  server->fault({{"path", "/v1/send"}, {"status", 401}, {"error", "signature refused"}, {"count", 2}});
  auto sent = ann.device->call("send_text", {{"conversation", id}, {"text", "despite the refusal"}});
  ASSERT_TRUE(sent) << sent.error();
  server->clear_faults();
  ASSERT_TRUE(sync_once(*bob.device));
  EXPECT_TRUE(has_text(*bob.device, id, "despite the refusal"));
  ASSERT_TRUE(ann.device->call("send_text", {{"conversation", id}, {"text", "and after"}}));
  ASSERT_TRUE(sync_once(*bob.device));
  EXPECT_TRUE(has_text(*bob.device, id, "and after"));
}

// A scheduled message whose post the server takes while the device is killed goes out once: the
// restarted device sends it again under its id, which the others take once, and marks it sent.
TEST_F(Crash, AScheduledMessageKilledInItsSendGoesOutOnce) {
  Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  const std::string id =
      started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sync_once(*bob.device));
  ann.with_state([&](zolt_client::State& s) {
    zolt_client::Scheduled item;
    item.id = "5c4ed01ed0000001";
    item.conversation = id;
    item.text = "when the time comes";
    item.at = zolt_client::now_ms() - 1;
    item.device = ann.id;
    item.updated = zolt_client::now_ms();
    s.teams.later.scheduled[item.id] = item;
    ASSERT_TRUE(s.save());
  });
  ann.device.reset();
  ASSERT_TRUE(app_test::killed_while_held(*server, ann.data, ann.keys, {"/v1/sealed/send"},
                                          [](Device& d) { (void)sync_once(d); }));
  ann.restart(*server);
  bool sent = true;
  ann.with_state([&](zolt_client::State& s) { sent = s.teams.later.scheduled.at("5c4ed01ed0000001").sent; });
  EXPECT_FALSE(sent) << "the device was not killed in the scheduled message's send";

  auto round = sync_once(*ann.device);
  ASSERT_TRUE(round) << round.error();
  ann.with_state([&](zolt_client::State& s) { sent = s.teams.later.scheduled.at("5c4ed01ed0000001").sent; });
  EXPECT_TRUE(sent);
  for (Device* d : {ann.device.get(), bob.device.get()}) {
    ASSERT_TRUE(sync_once(*d));
    const auto said = read_bodies(*d, id);
    EXPECT_EQ(std::count(said.begin(), said.end(), "when the time comes"), 1);
  }
}

// A device killed while the server holds its text for long: the server delivers that original
// after the restarted device's resend and several more of its texts, when the receiver's ratchet no
// longer holds its key. Its words arrived as the resend, which names the send it stands for, so the
// receiver raises no "could not be read" alert and shows the text once. A text the restarted
// device never sends again (the person discarded it) is truly lost to the receiver: its late
// original still raises the alert.
TEST_F(Crash, ALateOriginalOfAResentTextRaisesNoAlertAndOneNeverResentStillDoes) {
  for (bool resent : {true, false}) {
    SCOPED_TRACE(resent ? "sent again" : "never sent again");
    Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
    const std::string id =
        started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(sync_once(*bob.device));
    ASSERT_TRUE(sync_once(*bob.device));  // registers its sealed capabilities for the new group
    // The server holds the sealed send of "one" until long after the restart.
    ann.device.reset();
    server->fault(
        {{"path", "/v1/sealed/send"}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", 12000}});
    const pid_t pid = app_test::fork_when_quiet();
    if (pid == 0) {
      Device d(*server, ann.data, ann.keys);
      if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
      (void)d.call("send_text", {{"conversation", id}, {"text", "one"}});
      ::_exit(4);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(app_test::soon([&] { return server->admin("GET", "/faults")["faults"].empty(); }))
        << "the text never reached the server";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ann.restart(*server);
    const nlohmann::json kept = nlohmann::json::parse(*ann.device->call("outbox_list"));
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    const std::string item = kept[0]["id"];
    if (resent)
      EXPECT_EQ(ann.device->call("outbox_retry", {{"id", item}}), "true");
    else
      EXPECT_EQ(ann.device->call("outbox_discard", {{"id", item}}), "null");
    const std::vector<std::string> more = {"two", "three", "four", "five", "six", "seven"};
    for (const auto& text : more)
      ASSERT_TRUE(ann.device->call("send_text", {{"conversation", id}, {"text", text}}));
    const std::size_t waiting = more.size() + (resent ? 2 : 1);
    ASSERT_TRUE(app_test::soon([&] {
      return server->admin("GET", "/inbox?device=" + bob.id)["items"].size() == waiting;
    })) << "the held original never reached bob's inbox";

    auto round = sync_once(*bob.device);
    ASSERT_TRUE(round) << round.error();
    const auto said = read_bodies(*bob.device, id);
    if (resent) {
      EXPECT_EQ(alerts(*round), std::vector<std::string>{});
      EXPECT_EQ(std::count(said.begin(), said.end(), "one"), 1);
    } else {
      const auto told = alerts(*round);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(told[0].starts_with("a message could not be read: ")) << told[0];
      EXPECT_EQ(std::count(said.begin(), said.end(), "one"), 0);
    }
    for (const auto& text : more) EXPECT_EQ(std::count(said.begin(), said.end(), text), 1) << text;
  }
}

}  // namespace crash_test

namespace crash_test {

// Texts kept when the device was killed in their send go out before a text typed right after the
// restart in their conversation, on the sender's device and on the recipient's: the background
// loop's outbox and the new text's send take the conversation's turn in the order they came.
TEST_F(Crash, TextsCutOffByACrashGoBeforeATextTypedAfterTheRestart) {
  Someone ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  const std::string id =
      started(ann.device->call("start_conversation", {{"accounts", {user_of(bob.name)}}, {"title", ""}}));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(sync_once(*bob.device));
  constexpr int kKept = 4;
  // How long after the restart the new text is typed.
  for (const int after_ms : {0, 50, 100, 200, 300}) {
    SCOPED_TRACE("typed " + std::to_string(after_ms) + " ms after the restart");
    const std::string tag = " (" + std::to_string(after_ms) + ")";
    std::vector<std::string> in_order;
    for (int k = 0; k < kKept; ++k) in_order.push_back("kept " + std::to_string(k) + tag);
    const std::string typed = "typed after" + tag;
    // The child sends the first (its post held by the server) and the others behind it, and is
    // killed once all are kept on its disk.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ann.device.reset();
    server->fault({{"path", "/v1/sealed/send"}, {"action", "delay"}, {"delay_ms", 1500}});
    const pid_t pid = app_test::fork_when_quiet();
    if (pid == 0) {
      ::close(ready[0]);
      Device d(*server, ann.data, ann.keys);
      if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
      auto kept_count = [&] {
        auto rows = d.call("outbox_list");
        return rows ? nlohmann::json::parse(*rows).size() : 0;
      };
      // Each text is typed once the one before is kept, as a person types them one after another.
      std::vector<std::thread> sends;
      char kept = 'k';
      for (int k = 0; k < kKept && kept == 'k'; ++k) {
        sends.emplace_back([&, k] {
          (void)d.call("send_text", {{"conversation", id}, {"text", in_order[k]}});
        });
        kept = 'n';
        for (int i = 0; i < 400 && kept == 'n'; ++i) {
          if (kept_count() == static_cast<size_t>(k + 1))
            kept = 'k';
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
      }
      (void)!::write(ready[1], &kept, 1);
      ::pause();
      ::_exit(4);
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char got = 0;
    const bool kept = ::read(ready[0], &got, 1) == 1 && got == 'k';
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(kept) << "the child did not keep its texts";
    // The server serves what it held before the device starts again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    server->clear_faults();

    ann.device = std::make_unique<Device>(*server, ann.data, ann.keys, /*sync_loop=*/true);
    ASSERT_TRUE(ann.device->status()["signed_in"].get<bool>());
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    auto sent = ann.device->call("send_text", {{"conversation", id}, {"text", typed}});
    ASSERT_TRUE(sent || sent.error().text().starts_with("queued")) << sent.error();
    in_order.push_back(typed);

    auto ours = [&](Device& d) {
      std::vector<std::string> out;
      for (const auto& b : read_bodies(d, id))
        if (std::find(in_order.begin(), in_order.end(), b) != in_order.end()) out.push_back(b);
      return out;
    };
    EXPECT_TRUE(app_test::soon([&] {
      (void)sync_once(*bob.device);
      return ours(*bob.device).size() >= in_order.size();
    }));
    EXPECT_EQ(ours(*bob.device), in_order) << "bob";
    EXPECT_TRUE(app_test::soon([&] { return app_test::ok(*ann.device, "outbox_list").empty(); }));
    EXPECT_EQ(ours(*ann.device), in_order) << "ann";
    ann.restart(*server);  // without its loop again, for the next case
  }
}

}  // namespace crash_test
