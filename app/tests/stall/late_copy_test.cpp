// Late copies through the commands against the test server. A message whose send the server holds
// until the device ended (SIGKILL, again and again) or gave up on it (past the send limit) is sent
// again, and the server delivers the held originals only after the resend and several more of the
// sender's texts, when the receiver's ratchet no longer holds their keys. Whatever the message (a
// text through 5 and 6 kills, a reaction, an edit, a deletion, the details and the timer asked
// again, a delivery receipt sent again by the next round), the resend names the sends it stands
// for: the receiver raises no "could not be read" alert and holds the message's effect once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../kill_support.hpp"
#include "../server_support.hpp"
#include "zolt_client/sync/round.hpp"

namespace late_copy_test {

using app_test::alerts;
using app_test::Device;
using app_test::Server;
using app_test::ServerTest;
using app_test::Someone;
using app_test::sync_once;

nlohmann::json messages(Device& d, const std::string& conversation) {
  auto a = d.call("messages", {{"conversation", conversation}});
  return a ? nlohmann::json::parse(*a) : nlohmann::json::array();
}

nlohmann::json message(Device& d, const std::string& conversation, const std::string& id) {
  for (const auto& m : messages(d, conversation))
    if (m["id"] == id) return m;
  return nullptr;
}

std::size_t count_of(Device& d, const std::string& conversation, const std::string& body) {
  std::size_t n = 0;
  for (const auto& m : messages(d, conversation))
    if (m["body"] == body) ++n;
  return n;
}

// Every sealed send from now on is taken and held until `release`.
constexpr int kHeldMs = 600000;
void hold_next_send(Server& server) {
  server.fault({{"path", "/v1/sealed/send"}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", kHeldMs}});
}
bool send_taken(Server& server) {
  return app_test::soon([&] { return server.admin("GET", "/faults")["faults"].empty(); });
}
void release(Server& server) {
  server.admin("POST", "/faults/release");
}

// How many more texts of the sender follow the resend: more than the receiver's ratchet keeps
// the keys of skipped messages for.
const std::vector<std::string> kMore = {"m1", "m2", "m3", "m4", "m5", "m6"};

class LateCopy : public ServerTest {
 protected:
  // ann and bob in a conversation, each with its sealed capabilities registered for it, and ann's
  // text "hello" at bob.
  void SetUp() override {
    ServerTest::SetUp();
    ann = std::make_unique<Someone>(*server, dir.path(), "ann");
    bob = std::make_unique<Someone>(*server, dir.path(), "bob");
    auto started = ann->device->call("start_conversation", {{"accounts", {bob->user()}}, {"title", ""}});
    ASSERT_TRUE(started) << started.error();
    chat = nlohmann::json::parse(*started).get<std::string>();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sync_once(*bob->device));
      ASSERT_TRUE(sync_once(*ann->device));
    }
    auto sent = ann->device->call("send_text", {{"conversation", chat}, {"text", "hello"}});
    ASSERT_TRUE(sent) << sent.error();
    hello = nlohmann::json::parse(*sent)["id"];
    ASSERT_TRUE(sync_once(*bob->device));
  }

  // `who` runs `step` in a child process `kills` times, each child killed (SIGKILL) once the
  // server holds its sealed send; `who` starts again after. The held sends stay held.
  void killed_in_send(Someone& who, int kills, const std::function<void(Device&, int)>& step) {
    for (int k = 0; k < kills; ++k) {
      SCOPED_TRACE("kill " + std::to_string(k + 1));
      who.device.reset();
      hold_next_send(*server);
      const pid_t pid = app_test::fork_when_quiet();
      if (pid == 0) {
        Device d(*server, who.data, who.keys);
        if (!d.status()["signed_in"].get<bool>()) ::_exit(3);
        step(d, k);
        ::_exit(4);
      }
      ASSERT_GT(pid, 0);
      const bool taken = send_taken(*server);
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(taken) << "the send never reached the server";
      ASSERT_TRUE(WIFSIGNALED(status));
      who.restart(*server);
    }
  }

  // `from` sends its texts after the resend, the held originals are let go, and `to` reads all of
  // it in one round: the round's alerts.
  std::vector<std::string> late_originals_read(Someone& from, Someone& to, std::size_t held,
                                               std::size_t resends) {
    const std::string tag = " (" + std::to_string(++batches) + ")";
    for (const auto& text : kMore) {
      auto sent = from.device->call("send_text", {{"conversation", chat}, {"text", text + tag}});
      EXPECT_TRUE(sent) << sent.error();
    }
    release(*server);
    const std::size_t waiting = held + resends + kMore.size();
    EXPECT_TRUE(app_test::soon([&] {
      return server->admin("GET", "/inbox?device=" + to.id)["items"].size() == waiting;
    })) << "the held originals never reached the inbox";
    auto round = sync_once(*to.device);
    EXPECT_TRUE(round) << round.error();
    for (const auto& text : kMore) EXPECT_EQ(count_of(*to.device, chat, text + tag), 1u) << text;
    return round ? alerts(*round) : std::vector<std::string>{"the round failed"};
  }

  // A text kept in the outbox is sent by the child of every kill after the first, and by the
  // restarted device once more: that send names all the earlier ones.
  void one_text_through_kills(int kills) {
    killed_in_send(*ann, kills, [&](Device& d, int k) {
      if (k == 0) {
        (void)d.call("send_text", {{"conversation", chat}, {"text", "one"}});
        return;
      }
      const nlohmann::json kept = nlohmann::json::parse(*d.call("outbox_list"));
      if (kept.size() != 1) ::_exit(5);
      (void)d.call("outbox_retry", {{"id", kept[0]["id"]}});
    });
    const nlohmann::json kept = nlohmann::json::parse(*ann->device->call("outbox_list"));
    ASSERT_EQ(kept.size(), 1u) << kept.dump();
    EXPECT_EQ(ann->device->call("outbox_retry", {{"id", kept[0]["id"]}}), "true");
    EXPECT_EQ(late_originals_read(*ann, *bob, static_cast<std::size_t>(kills), 1),
              std::vector<std::string>{});
    EXPECT_EQ(count_of(*bob->device, chat, "one"), 1u);
  }

  std::unique_ptr<Someone> ann, bob;
  std::string chat, hello;
  int batches = 0;
};

TEST_F(LateCopy, OneTextThroughFiveKillsRaisesNoAlert) {
  one_text_through_kills(5);
}

TEST_F(LateCopy, OneTextThroughSixKillsRaisesNoAlert) {
  one_text_through_kills(6);
}

nlohmann::json conversation_of(Device& d, const std::string& id) {
  auto a = d.call("conversations");
  if (a)
    for (const auto& c : nlohmann::json::parse(*a))
      if (c["id"] == id) return c;
  return nullptr;
}

// A change asked again after two kills in its send: the last ask names the earlier sends,
// whatever kind of message it is (a reaction, an edit or a deletion of a message, the details,
// the timer).
TEST_F(LateCopy, AChangeAskedAgainAfterKillsRaisesNoAlertWhateverItsKind) {
  struct Case {
    const char* name;
    std::string command;
    std::function<nlohmann::json(const std::string&)> args;  // for the message's id
    std::function<bool(Device&, const std::string&)> applied;
  };
  const std::vector<Case> cases = {
      {"a reaction", "react",
       [&](const std::string& id) {
         return nlohmann::json{{"conversation", chat}, {"id", id}, {"emoji", "👍"}};
       },
       [&](Device& d, const std::string& id) {
         const auto m = message(d, chat, id);
         return m.contains("reactions") && !m["reactions"].empty();
       }},
      {"an edit", "message_edit",
       [&](const std::string& id) {
         return nlohmann::json{{"conversation", chat}, {"message", id}, {"text", "hello, edited"}};
       },
       [&](Device& d, const std::string& id) { return message(d, chat, id)["body"] == "hello, edited"; }},
      {"a deletion", "message_delete",
       [&](const std::string& id) {
         return nlohmann::json{{"conversation", chat}, {"message", id}};
       },
       [&](Device& d, const std::string& id) { return message(d, chat, id).value("deleted", false); }},
      {"the details", "conv_set_topic",
       [&](const std::string&) {
         return nlohmann::json{{"conversation", chat}, {"topic", "the plans"}};
       },
       [&](Device& d, const std::string&) { return conversation_of(d, chat)["topic"] == "the plans"; }},
      {"the timer", "set_disappearing",
       [&](const std::string&) {
         return nlohmann::json{{"conversation", chat}, {"ttl", 3600}};
       },
       [&](Device& d, const std::string&) { return conversation_of(d, chat)["ttl"] == 3600; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json args = c.args(hello);
    killed_in_send(*ann, 2, [&](Device& d, int) { (void)d.call(c.command, args); });
    auto again = ann->device->call(c.command, args);
    EXPECT_TRUE(again) << again.error();
    EXPECT_EQ(late_originals_read(*ann, *bob, 2, 1), std::vector<std::string>{});
    EXPECT_TRUE(c.applied(*bob->device, hello));
    server->clear_faults();
    if (&c != &cases.back()) {
      auto next = ann->device->call("send_text", {{"conversation", chat}, {"text", "hello again"}});
      ASSERT_TRUE(next) << next.error();
      hello = nlohmann::json::parse(*next)["id"];
      ASSERT_TRUE(sync_once(*bob->device));
    }
  }
}

// bob's delivery receipt of "hello" is held by the server through two kills of bob in the round
// that sends it; the restarted bob's next round sends the receipts again, naming those sends.
TEST_F(LateCopy, AReceiptSentAgainAfterKillsRaisesNoAlert) {
  // A new text for bob's receipt: the one of "hello" left already.
  auto sent = ann->device->call("send_text", {{"conversation", chat}, {"text", "to be received"}});
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = nlohmann::json::parse(*sent)["id"];
  ASSERT_TRUE(sync_once(*ann->device));
  killed_in_send(*bob, 2, [&](Device& d, int) { (void)sync_once(d); });
  ASSERT_TRUE(sync_once(*bob->device));
  EXPECT_EQ(late_originals_read(*bob, *ann, 2, 1), std::vector<std::string>{});
  const nlohmann::json m = message(*ann->device, chat, id);
  EXPECT_TRUE(m.contains("delivered") && !m["delivered"].empty()) << m.dump();
}

// One request slower than the send limit is enough: bob's receipt held past it stays pending, and
// the next round sends it again, naming the send the server still holds.
TEST_F(LateCopy, AReceiptHeldPastTheSendLimitRaisesNoAlert) {
  auto sent = ann->device->call("send_text", {{"conversation", chat}, {"text", "to be received"}});
  ASSERT_TRUE(sent) << sent.error();
  const std::string id = nlohmann::json::parse(*sent)["id"];
  ASSERT_TRUE(sync_once(*ann->device));
  // Started afresh, bob's first round flushes its receipts at once (then at most every 2 s).
  bob->restart(*server);
  hold_next_send(*server);
  // That round gives the receipt up at the send limit, and keeps it pending; the next sends it.
  ASSERT_TRUE(sync_once(*bob->device));
  ASSERT_TRUE(server->admin("GET", "/faults")["faults"].empty()) << "the round sent no receipt";
  ASSERT_TRUE(sync_once(*bob->device));
  EXPECT_EQ(late_originals_read(*bob, *ann, 1, 1), std::vector<std::string>{});
  const nlohmann::json m = message(*ann->device, chat, id);
  EXPECT_TRUE(m.contains("delivered") && !m["delivered"].empty()) << m.dump();
}

}  // namespace late_copy_test
