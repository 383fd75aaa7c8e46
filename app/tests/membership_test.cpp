// Starting conversations and adding members through the commands, against the test server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "local_support.hpp"
#include "server_support.hpp"
#include "turn_support.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

using app_test::bad;

std::string user_id(const std::string& name) {
  return name + "@zolt.test";
}

// A signed-in device of a fresh account.
struct Person {
  Person(app_test::Server& server, const std::filesystem::path& dir, std::string prefix)
      : name(server.new_account(prefix)), device(server, dir / name) {
    EXPECT_EQ(device.sign_in(name), "null");
    id = device.status()["device"];
  }
  std::string name, id;
  Device device;
};

nlohmann::json find_conversation(Device& d, const std::string& id) {
  auto a = d.call("conversations");
  if (!a) return nullptr;
  for (const auto& c : nlohmann::json::parse(*a))
    if (c["id"] == id) return c;
  return nullptr;
}

// Waiting inbox items of a device.
std::size_t inbox_size(app_test::Server& server, const std::string& device) {
  return server.admin("GET", "/inbox?device=" + device)["items"].size();
}

TEST_F(ServerTest, StartConversationStoresItWithTheOthers) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  auto started =
      ann.device.call("start_conversation", {{"accounts", {" " + user_id(bob.name) + " "}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  EXPECT_EQ(id.size(), 32u);
  const nlohmann::json c = find_conversation(ann.device, id);
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["members"], nlohmann::json({user_id(ann.name), user_id(bob.name)}));
  EXPECT_EQ(inbox_size(*server, bob.id), 1u);  // the Welcome

  const std::pair<nlohmann::json, app::Answer> refusals[] = {
      {{user_id(ann.name)}, bad("add at least one other person")},
      {nlohmann::json::array(), bad("add at least one other person")},
      {{"Bob"}, bad("bob is not user@home")},
      {{"nobody@zolt.test"}, bad("not on ZOLT yet (or out of keys): nobody@zolt.test")},
  };
  for (const auto& [accounts, want] : refusals)
    EXPECT_EQ(ann.device.call("start_conversation", {{"accounts", accounts}, {"title", "t"}}), want)
        << accounts;
  EXPECT_EQ(ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}}),
            bad("invalid args `title` for command `start_conversation`: command start_conversation missing "
                "required key title"));
}

TEST_F(ServerTest, AddMembersBringsInOnlyNewDevices) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
  auto started =
      ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", "Trip"}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  auto add = [&](nlohmann::json accounts, std::string conversation = "") {
    return ann.device.call(
        "add_members", {{"conversation", conversation.empty() ? id : conversation}, {"accounts", accounts}});
  };
  const app::Answer nobody = bad("nobody new to add (not on ZOLT yet, or out of keys)");
  EXPECT_EQ(add(nlohmann::json::array()), nobody);
  EXPECT_EQ(add({user_id(bob.name)}), bad("they are already in this conversation"));
  EXPECT_EQ(add({"Cy"}), bad("cy is not user@home"));
  EXPECT_EQ(add({" \t"}), bad(" is not user@home"));
  EXPECT_EQ(add({user_id(cy.name)}, id.substr(1)), bad("not found"));
  EXPECT_EQ(add({user_id(cy.name)}, std::string(31, 'a') + "g"), bad("not found"));
  EXPECT_EQ(find_conversation(ann.device, id)["members"].size(), 2u);

  std::string upper = " " + user_id(cy.name) + " ";
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::size_t bob_items = inbox_size(*server, bob.id);
  ASSERT_EQ(add({upper}), "null");
  EXPECT_EQ(find_conversation(ann.device, id)["members"],
            nlohmann::json({user_id(ann.name), user_id(bob.name), user_id(cy.name)}));
  EXPECT_EQ(find_conversation(ann.device, id)["kind"], "group");
  // The commit, then the conversation's details (its title) for the newcomer.
  EXPECT_EQ(inbox_size(*server, bob.id), bob_items + 2);
  EXPECT_EQ(inbox_size(*server, cy.id), 2u);  // the Welcome and the details
}

TEST_F(ServerTest, AddMembersFollowsThePostingRulesAndRefusesWorkspaceConversations) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
  auto started = ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  {
    auto session = ann.device.backend->state().current_session();
    std::lock_guard lock(session->state->lock);
    session->state->state.conversations[id].kind = zolt_client::ConvKind::channel;
  }
  auto add = [&] {
    return ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}});
  };
  EXPECT_EQ(add(), bad("members of a workspace conversation join through the workspace"));
  // The posting rules hold as for any post into the conversation.
  auto set = [&](auto change) {
    auto session = ann.device.backend->state().current_session();
    std::lock_guard lock(session->state->lock);
    change(session->state->state.conversations[id]);
  };
  set([](zolt_client::ConversationInfo& c) {
    c.kind = zolt_client::ConvKind::group;
    c.archived = true;
  });
  EXPECT_EQ(add(), bad("this conversation is archived (read-only); unarchive it to post"));
  set([](zolt_client::ConversationInfo& c) { c.active = false; });
  EXPECT_EQ(add(), bad("you are no longer in this conversation"));
  EXPECT_EQ(inbox_size(*server, cy.id), 0u);
}

TEST_F(ServerTest, AWelcomeWhoseAnswerIsLostIsKeptAndTheNewRosterSaved) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
  auto started = ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  // The commit passes; the Welcome reaches the server but its answer is lost.
  server->fault({{"path", "/v1/send"}, {"action", "delay"}, {"delay_ms", 1}});
  server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
  // Added: the commit is merged, and the Welcome is kept to be sent again.
  auto added = ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(inbox_size(*server, cy.id), 1u);  // the server took it
  EXPECT_EQ(find_conversation(ann.device, id)["members"].size(), 3u);
  // The saved state holds the new roster after a restart.
  const std::filesystem::path data = ann.device.data();
  auto keys = ann.device.keys;
  ann.device.backend->shutdown();
  Device again(*server, data, keys);
  ASSERT_TRUE(again.status()["signed_in"].get<bool>());
  EXPECT_EQ(find_conversation(again, id)["members"].size(), 3u);
}

// One sync round of the device, as its background loop would run it.
void round_of(Device& d) {
  auto session = d.backend->state().current_session();
  ASSERT_TRUE(session) << session.error();
  auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
  ASSERT_TRUE(events) << events.error().to_string();
}

bool has_body(Device& d, const std::string& id, const std::string& body) {
  auto a = d.call("messages", {{"conversation", id}});
  if (!a) return false;
  for (const auto& m : nlohmann::json::parse(*a))
    if (m["body"] == body) return true;
  return false;
}

// The key packages the server holds for a device.
std::uint64_t key_packages(Device& d) {
  auto session = d.backend->state().current_session();
  if (!session) return 0;
  auto count = zolt_client::net::upload_key_packages(*session->client, {});
  return count ? count->available : 0;
}

// The commit that adds cy is merged, its Welcome is not delivered: the add has succeeded (cy is
// in the group), and asking again while the Welcome waits neither fails nor claims one of cy's
// key packages. The next round delivers the Welcome once.
TEST_F(ServerTest, AnAddWhoseWelcomeWaitsSucceedsAndAskingAgainClaimsNothing) {
  const std::pair<const char*, nlohmann::json> faults[] = {
      {"server error", {{"status", 503}}},
      {"refused", {{"status", 403}, {"error", "not now"}}},
      {"cut", {{"action", "cut"}}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
    auto started = ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = nlohmann::json::parse(*started);
    const std::uint64_t packages = key_packages(cy.device);
    // The commit passes, the Welcome after it is not taken.
    server->fault({{"path", "/v1/send"}, {"action", "delay"}, {"delay_ms", 1}});
    nlohmann::json rule = fault;
    rule["path"] = "/v1/send";
    rule["count"] = 2;  // and not the one asked again
    server->fault(rule);
    EXPECT_EQ(ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}}),
              "null");
    EXPECT_EQ(find_conversation(ann.device, id)["members"],
              nlohmann::json({user_id(ann.name), user_id(bob.name), user_id(cy.name)}));
    EXPECT_EQ(key_packages(cy.device), packages - 1);
    EXPECT_EQ(ann.device.call("add_members", {{"conversation", id}, {"accounts", {" " + user_id(cy.name)}}}),
              "null");
    EXPECT_EQ(key_packages(cy.device), packages - 1) << "asking again claimed a key package";
    EXPECT_EQ(inbox_size(*server, cy.id), 0u);
    server->clear_faults();
    round_of(ann.device);
    EXPECT_EQ(inbox_size(*server, cy.id), 1u);
    round_of(ann.device);
    EXPECT_EQ(inbox_size(*server, cy.id), 1u);
    round_of(cy.device);
    EXPECT_FALSE(find_conversation(cy.device, id).is_null()) << "the Welcome never arrived";
  }
}

// An add whose key-package claim waits lets the round in: another member's commit that arrives
// meanwhile is taken in, and the add's commit is made on the group as it stands then, not on what
// was read before the claim; the group goes on for everyone.
TEST_F(ServerTest, AnAddWhoseClaimWaitsIsMadeOnTheGroupAsItStandsAfterIt) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy"),
      dan(*server, dir.path(), "dan"), eve(*server, dir.path(), "eve");
  auto started = ann.device.call("start_conversation",
                                 {{"accounts", {user_id(bob.name), user_id(cy.name)}}, {"title", "Plans"}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  round_of(bob.device);
  server->fault({{"path", "/v1/keys/"}, {"prefix", true}, {"action", "delay"}, {"delay_ms", 6000}});
  auto adding = std::async(std::launch::async, [&] {
    return ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(dan.name)}}});
  });
  ASSERT_TRUE(app_test::soon([&] { return server->admin("GET", "/faults")["faults"].empty(); }))
      << "the claim never reached the server";
  // While ann's claim waits: bob adds eve, and ann's round takes bob's commit in.
  ASSERT_EQ(bob.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(eve.name)}}}),
            "null");
  round_of(ann.device);
  EXPECT_EQ(adding.get(), "null");
  round_of(bob.device);
  ASSERT_TRUE(bob.device.call("send_text", {{"conversation", id}, {"text", "after both adds"}}));
  round_of(ann.device);
  EXPECT_TRUE(has_body(ann.device, id, "after both adds"));
  EXPECT_EQ(find_conversation(ann.device, id)["members"],
            nlohmann::json({user_id(ann.name), user_id(bob.name), user_id(cy.name), user_id(dan.name),
                            user_id(eve.name)}));
}

// A device taken out of a conversation and added back while a sender of its person is at work
// there (a text whose send waits at the server, an add whose claim waits) takes in the removal and
// the Welcome beside that sender: the sender ends on the group as it stands once joined again, and
// the conversation goes on both ways.
TEST_F(ServerTest, ADeviceAddedBackBesideASenderAtWorkGoesOnInTheConversation) {
  struct SenderRow {
    const char* sender;
    nlohmann::json fault;
    std::function<app::Answer(Device&, const std::string& id, const std::string& cy)> send;
    // What the sender did, as bob's device sees it in the end.
    std::function<void(Device& bob, const std::string& id, const std::string& cy)> done;
  };
  const SenderRow rows[] = {
      {"a text on its way",
       {{"path", "/v1/sealed/send"}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", 3000}},
       [](Device& d, const std::string& id, const std::string&) {
         return d.call("send_text", {{"conversation", id}, {"text", "on its way"}});
       },
       [](Device& bob, const std::string& id, const std::string&) {
         EXPECT_TRUE(has_body(bob, id, "on its way"));
       }},
      {"an add whose claim waits",
       {{"path", "/v1/keys/"}, {"prefix", true}, {"action", "delay"}, {"delay_ms", 3000}},
       [](Device& d, const std::string& id, const std::string& cy) {
         return d.call("add_members", {{"conversation", id}, {"accounts", {cy}}});
       },
       [](Device& bob, const std::string& id, const std::string& cy) {
         const nlohmann::json members = find_conversation(bob, id)["members"];
         EXPECT_NE(std::find(members.begin(), members.end(), cy), members.end()) << members.dump();
       }},
  };
  for (const SenderRow& row : rows) {
    SCOPED_TRACE(row.sender);
    Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
    auto started =
        bob.device.call("start_conversation", {{"accounts", {user_id(ann.name)}}, {"title", "Plans"}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = nlohmann::json::parse(*started);
    round_of(ann.device);
    ASSERT_FALSE(find_conversation(ann.device, id).is_null());
    server->fault(row.fault);
    auto sending = std::async(std::launch::async, [&] { return row.send(ann.device, id, user_id(cy.name)); });
    ASSERT_TRUE(app_test::soon([&] { return server->admin("GET", "/faults")["faults"].empty(); }))
        << "the sender never reached the server";
    // While ann's sender waits: bob takes her out and adds her back, and her round takes both in.
    ASSERT_EQ(bob.device.call("remove_members", {{"conversation", id}, {"accounts", {user_id(ann.name)}}}),
              "null");
    ASSERT_EQ(bob.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(ann.name)}}}),
              "null");
    round_of(ann.device);
    const app::Answer sent = sending.get();
    EXPECT_TRUE(sent) << sent.error();
    const nlohmann::json joined = find_conversation(ann.device, id);
    ASSERT_FALSE(joined.is_null());
    EXPECT_TRUE(joined["active"].get<bool>()) << joined.dump();
    round_of(bob.device);
    round_of(ann.device);
    ASSERT_TRUE(ann.device.call("send_text", {{"conversation", id}, {"text", "back again"}}));
    ASSERT_TRUE(bob.device.call("send_text", {{"conversation", id}, {"text", "welcome back"}}));
    round_of(bob.device);
    round_of(ann.device);
    EXPECT_TRUE(has_body(bob.device, id, "back again"));
    EXPECT_TRUE(has_body(ann.device, id, "welcome back"));
    EXPECT_EQ(find_conversation(ann.device, id)["members"], find_conversation(bob.device, id)["members"]);
    row.done(bob.device, id, user_id(cy.name));
  }
}

TEST_F(ServerTest, AddedMembersJoinWhenTheCommitsAnswerIsLost) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
  auto started = ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  round_of(bob.device);
  // The server takes the commit but its answer is lost: the commit waits for its resend, and so
  // does the Welcome; the add waits, it has not failed.
  server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
  auto added = ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(nlohmann::json::parse(*added)["waiting"],
            "Adding " + user_id(cy.name) + "\u2026 this finishes when the server answers");
  server->clear_faults();
  EXPECT_EQ(inbox_size(*server, cy.id), 0u);

  // The next round resends the commit and then the Welcome, once.
  round_of(ann.device);
  EXPECT_EQ(inbox_size(*server, cy.id), 1u);
  EXPECT_EQ(find_conversation(ann.device, id)["members"],
            nlohmann::json({user_id(ann.name), user_id(bob.name), user_id(cy.name)}));
  round_of(ann.device);
  EXPECT_EQ(inbox_size(*server, cy.id), 1u);

  round_of(cy.device);
  ASSERT_FALSE(find_conversation(cy.device, id).is_null()) << "the Welcome never arrived";
  round_of(bob.device);
  auto sent = ann.device.call("send_text", {{"conversation", id}, {"text", "after the add"}});
  ASSERT_TRUE(sent) << sent.error();
  round_of(cy.device);
  round_of(bob.device);
  EXPECT_TRUE(has_body(cy.device, id, "after the add"));
  EXPECT_TRUE(has_body(bob.device, id, "after the add"));
}

// Someone added to a titled group reads its title from the round that brings them in, not the list
// of its members until the first member's next round tells it.
TEST_F(ServerTest, ANewMemberHasTheGroupsTitleWithTheAdd) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
  auto started =
      ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", "Trip"}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  round_of(bob.device);
  ASSERT_EQ(ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}}), "null");
  round_of(cy.device);
  const nlohmann::json joined = find_conversation(cy.device, id);
  ASSERT_FALSE(joined.is_null());
  EXPECT_EQ(joined["title"], "Trip");
  round_of(bob.device);
  EXPECT_EQ(find_conversation(bob.device, id)["title"], "Trip");
}

// The faults of a commit's first send whose outcome this device cannot know (nothing served, or
// served with its answer lost), and a refusal, which is told as one.
struct SendFault {
  const char* name;
  nlohmann::json rule;  // without its path
  bool unknown;
};
const SendFault kSendFaults[] = {
    {"cut", {{"action", "cut"}}, true},
    {"cut_body", {{"action", "cut_body"}}, true},
    {"cut_served", {{"action", "cut_served"}}, true},
    // A refusal of the moment is kept and sent again like an answer that was lost.
    {"503", {{"status", 503}, {"error", "busy"}}, true},
    {"403", {{"status", 403}, {"error", "refused"}}, false},
};

// The next `count` signed sends meet the fault.
void fault_sends(app_test::Server& server, const SendFault& f, int count) {
  nlohmann::json rule = f.rule;
  rule["path"] = "/v1/send";
  rule["method"] = "POST";
  rule["count"] = count;
  server.fault(rule);
}

std::string waiting_line(const std::string& what) {
  return what + "\u2026 this finishes when the server answers";
}

// What the conversation tells the person while a change of its members waits; null when none does.
nlohmann::json waiting_of(Device& d, const std::string& id) {
  auto a = d.call("conversation_waiting", {{"conversation", id}});
  if (!a) {
    ADD_FAILURE() << a.error();
    return nullptr;
  }
  return nlohmann::json::parse(*a);
}

// An add whose commit's answer is not known waits: it is no failure, the conversation says so, and
// asking again sends the kept commit again and claims nothing (never an MLS refusal); once the
// server answers, the next round makes the add, and the newcomer has the conversation with its
// title. A refusal stays a refusal, and the add can be made again at once.
TEST_F(ServerTest, AnAddWhoseCommitIsNotAnsweredWaitsAndAskingAgainWaitsWithIt) {
  for (const SendFault& f : kSendFaults) {
    SCOPED_TRACE(f.name);
    Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
    auto started =
        ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", "Trip"}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = nlohmann::json::parse(*started);
    round_of(bob.device);
    const std::uint64_t packages = key_packages(cy.device);
    auto add = [&] {
      return ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}});
    };
    // The first try and the ones asked again meet the fault.
    fault_sends(*server, f, f.unknown ? 3 : 2);
    const nlohmann::json waits = {{"waiting", waiting_line("Adding " + user_id(cy.name))}};
    if (!f.unknown) {
      EXPECT_EQ(add(), bad("server error 403: refused"));
      EXPECT_TRUE(waiting_of(ann.device, id).is_null());
      EXPECT_EQ(add(), bad("server error 403: refused"));
      EXPECT_EQ(add(), "null");
      EXPECT_EQ(key_packages(cy.device), packages - 3) << "each refused add used one";
      continue;
    }
    auto first = add();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(nlohmann::json::parse(*first), waits);
    EXPECT_EQ(waiting_of(ann.device, id), waits["waiting"]);
    auto again = add();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(nlohmann::json::parse(*again), waits);
    EXPECT_EQ(key_packages(cy.device), packages - 1) << "asking again claimed a key package";
    // Anyone else waits until the server has answered.
    Person dan(*server, dir.path(), "dan");
    EXPECT_EQ(ann.device.call("add_members", {{"conversation", id}, {"accounts", {user_id(dan.name)}}}),
              bad("another change of this conversation's members waits for the server's answer; try again "
                  "once it is done"));
    server->clear_faults();
    round_of(ann.device);
    const nlohmann::json members = {user_id(ann.name), user_id(bob.name), user_id(cy.name)};
    EXPECT_EQ(find_conversation(ann.device, id)["members"], members);
    EXPECT_TRUE(waiting_of(ann.device, id).is_null());
    EXPECT_EQ(key_packages(cy.device), packages - 1);
    round_of(cy.device);
    const nlohmann::json joined = find_conversation(cy.device, id);
    ASSERT_FALSE(joined.is_null()) << "the Welcome never arrived";
    EXPECT_EQ(joined["title"], "Trip");
    EXPECT_EQ(joined["members"], members);
    round_of(bob.device);
    EXPECT_EQ(find_conversation(bob.device, id)["members"], members);
  }
}

// A start whose Welcome is not answered has one id from its first try on: it answers that id, the
// conversation says it waits, and the same start asked again is the same conversation (nothing
// claimed, no second one). The next round sends the Welcome and the title follows it. A refusal
// starts nothing, and the next try starts the conversation.
TEST_F(ServerTest, AStartWhoseWelcomeIsNotAnsweredIsOneConversationAskedAgain) {
  for (const bool channel : {false, true})
    for (const SendFault& f : kSendFaults) {
      SCOPED_TRACE(std::string(f.name) + (channel ? ", a channel" : ""));
      Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
      const std::uint64_t packages = key_packages(bob.device);
      auto start = [&] {
        if (channel)
          return ann.device.call(
              "channel_create", {{"accounts", {user_id(bob.name)}}, {"name", "Trip"}, {"topic", "the plan"}});
        return ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", "Trip"}});
      };
      auto count = [&] { return nlohmann::json::parse(*ann.device.call("conversations")).size(); };
      fault_sends(*server, f, 2);
      if (!f.unknown) {
        EXPECT_EQ(start(), bad("server error 403: refused"));
        EXPECT_EQ(count(), 0u);
        EXPECT_EQ(start(), bad("server error 403: refused"));
        auto made = start();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(count(), 1u);
        EXPECT_TRUE(waiting_of(ann.device, nlohmann::json::parse(*made)).is_null());
        continue;
      }
      auto first = start();
      ASSERT_TRUE(first) << first.error();
      const std::string id = nlohmann::json::parse(*first);
      const std::string line = waiting_line(channel ? "Creating #Trip with " + user_id(bob.name)
                                                    : "Starting the conversation with " + user_id(bob.name));
      EXPECT_EQ(waiting_of(ann.device, id), line);
      EXPECT_EQ(start(), *first);
      EXPECT_EQ(count(), 1u);
      EXPECT_EQ(key_packages(bob.device), packages - 1) << "asking again claimed a key package";
      server->clear_faults();
      round_of(ann.device);
      EXPECT_TRUE(waiting_of(ann.device, id).is_null());
      round_of(bob.device);
      const nlohmann::json joined = find_conversation(bob.device, id);
      ASSERT_FALSE(joined.is_null()) << "the Welcome never arrived";
      EXPECT_EQ(joined["title"], "Trip");
      if (channel) {
        EXPECT_EQ(joined["kind"], "channel");
        EXPECT_EQ(joined["topic"], "the plan");
      }
      EXPECT_EQ(nlohmann::json::parse(*bob.device.call("conversations")).size(), 1u);
      ASSERT_TRUE(ann.device.call("send_text", {{"conversation", id}, {"text", "hello"}}));
      round_of(bob.device);
      EXPECT_TRUE(has_body(bob.device, id, "hello"));
    }
}

// A removal whose commit is not answered waits the same way; asked again once the server answers,
// the kept commit is taken and the removal is done, its conversation line written.
TEST_F(ServerTest, ARemovalWhoseCommitIsNotAnsweredWaitsAndIsDoneWhenAskedAgain) {
  for (const SendFault& f : kSendFaults) {
    SCOPED_TRACE(f.name);
    Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
    auto started = ann.device.call("start_conversation",
                                   {{"accounts", {user_id(bob.name), user_id(cy.name)}}, {"title", "Trip"}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = nlohmann::json::parse(*started);
    auto remove = [&] {
      return ann.device.call("remove_members", {{"conversation", id}, {"accounts", {user_id(cy.name)}}});
    };
    fault_sends(*server, f, 2);
    if (!f.unknown) {
      EXPECT_EQ(remove(), bad("server error 403: refused"));
      EXPECT_EQ(remove(), bad("server error 403: refused"));
      EXPECT_EQ(remove(), "null");
      continue;
    }
    const nlohmann::json waits = {{"waiting", waiting_line("Removing " + user_id(cy.name))}};
    for (int i = 0; i < 2; ++i) {
      auto answer = remove();
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(nlohmann::json::parse(*answer), waits);
    }
    EXPECT_EQ(waiting_of(ann.device, id), waits["waiting"]);
    EXPECT_EQ(remove(), "null");
    EXPECT_EQ(find_conversation(ann.device, id)["members"],
              nlohmann::json({user_id(ann.name), user_id(bob.name)}));
    auto lines = ann.device.call("messages", {{"conversation", id}});
    ASSERT_TRUE(lines) << lines.error();
    const auto list = nlohmann::json::parse(*lines);
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const nlohmann::json& m) {
      return m.value("system", "") == "You removed " + user_id(cy.name);
    })) << list.dump();
    EXPECT_TRUE(waiting_of(ann.device, id).is_null());
  }
}

}  // namespace

namespace {

// Two people in one direct conversation, started by the first.
struct Chat {
  Chat(app_test::Server& server, const std::filesystem::path& dir)
      : ann(server, dir, "ann"), bob(server, dir, "bob") {
    auto started = ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
    EXPECT_TRUE(started) << started.error();
    if (started) id = nlohmann::json::parse(*started);
  }
  nlohmann::json messages() {
    auto a = ann.device.call("messages", {{"conversation", id}});
    return a ? nlohmann::json::parse(*a) : nullptr;
  }
  Person ann, bob;
  std::string id;
};

TEST_F(ServerTest, SendTextLimitsAndAnswer) {
  Chat chat(*server, dir.path());
  const std::size_t bob_items = inbox_size(*server, chat.bob.id);
  const std::string longest(16384, 'x');
  auto sent = chat.ann.device.call("send_text", {{"conversation", chat.id}, {"text", longest}});
  ASSERT_TRUE(sent) << sent.error();
  const nlohmann::json m = nlohmann::json::parse(*sent);
  EXPECT_EQ(m["body"], longest);
  EXPECT_TRUE(m["mine"].get<bool>());
  EXPECT_EQ(m["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(chat.messages().back()["id"], m["id"]);
  EXPECT_EQ(inbox_size(*server, chat.bob.id), bob_items + 1);

  const app::Answer limit = bad("messages are 1..16384 bytes");
  for (const std::string& text : {longest + "x", std::string(" \t\r\n "), std::string()})
    EXPECT_EQ(chat.ann.device.call("send_text", {{"conversation", chat.id}, {"text", text}}), limit);
  // the limit counts the bytes as given, before trimming
  EXPECT_EQ(
      chat.ann.device.call("send_text", {{"conversation", chat.id},
                                         {"text", std::string(8192, ' ') + "ab" + std::string(8191, ' ')}}),
      limit);
  EXPECT_EQ(chat.ann.device.call("send_text", {{"conversation", chat.id}}).error(),
            "invalid args `text` for command `send_text`: command send_text missing required key text");
  EXPECT_EQ(inbox_size(*server, chat.bob.id), bob_items + 1);
}

TEST_F(ServerTest, SendTextQueuesOnARetryableFailure) {
  Chat chat(*server, dir.path());
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 20}});
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 20}, {"error", "down"}});
  EXPECT_EQ(chat.ann.device.call("send_text", {{"conversation", chat.id}, {"text", "later"}}),
            bad("queued: server error 503: down"));
  auto session = chat.ann.device.backend->state().current_session();
  std::lock_guard lock(session->state->lock);
  ASSERT_EQ(session->state->state.rich.outbox.size(), 1u);
  EXPECT_EQ(session->state->state.rich.outbox[0].text, "later");
}

TEST_F(ServerTest, SetDisappearingPresetsOnly) {
  Chat chat(*server, dir.path());
  auto timer = [&] { return find_conversation(chat.ann.device, chat.id)["ttl"]; };
  auto set = [&](nlohmann::json args) {
    args["conversation"] = chat.id;
    return chat.ann.device.call("set_disappearing", args);
  };
  ASSERT_EQ(set({{"ttl", 300}}), "null");
  EXPECT_EQ(timer(), 300);
  EXPECT_EQ(chat.messages().back()["system"], "You set disappearing messages to 5 minutes");
  EXPECT_EQ(set({{"ttl", 301}}), bad("disappearing timer must be a preset"));
  EXPECT_EQ(timer(), 300);
  EXPECT_EQ(
      set({{"ttl", -1}}),
      bad("invalid args `ttl` for command `set_disappearing`: invalid value: integer `-1`, expected u64"));
  EXPECT_EQ(set({{"ttl", 3.5}}),
            bad("invalid args `ttl` for command `set_disappearing`: invalid type: floating "
                "point `3.5`, expected u64"));
  for (const nlohmann::json& off :
       {nlohmann::json::object(), nlohmann::json{{"ttl", nullptr}}, nlohmann::json{{"ttl", 0}}}) {
    ASSERT_EQ(set({{"ttl", 3600}}), "null");
    EXPECT_EQ(timer(), 3600);
    ASSERT_EQ(set(off), "null") << off;
    EXPECT_TRUE(timer().is_null()) << off;
  }
  EXPECT_EQ(chat.ann.device.call("set_disappearing", {{"conversation", "zz"}, {"ttl", 300}}),
            bad("not found"));
}

TEST_F(ServerTest, SendingCommandsNeedASession) {
  Device d(*server, dir.path());
  EXPECT_EQ(d.call("send_text", {{"conversation", "00"}, {"text", "hi"}}), bad("not signed in"));
  EXPECT_EQ(d.call("set_disappearing", {{"conversation", "00"}}), bad("not signed in"));
  EXPECT_EQ(d.call("start_conversation", {{"accounts", {"x@zolt.test"}}, {"title", ""}}),
            bad("not signed in"));
  EXPECT_EQ(d.call("add_members", {{"conversation", "00"}, {"accounts", {"x@zolt.test"}}}),
            bad("not signed in"));
}

TEST_F(ServerTest, LeaveForgetsTheConversationAndTellsTheOthers) {
  Chat chat(*server, dir.path());
  ASSERT_TRUE(chat.ann.device.call("send_text", {{"conversation", chat.id}, {"text", "bye"}}));
  const std::size_t bob_items = inbox_size(*server, chat.bob.id);
  ASSERT_EQ(chat.ann.device.call("leave", {{"conversation", chat.id}}), "null");
  EXPECT_TRUE(find_conversation(chat.ann.device, chat.id).is_null());
  EXPECT_EQ(chat.messages(), nlohmann::json::array());
  EXPECT_EQ(inbox_size(*server, chat.bob.id), bob_items + 1);  // the leave notice
  EXPECT_EQ(chat.ann.device.call("leave", {{"conversation", "abc"}}), bad("not found"));
}

std::vector<std::string> members_of(Device& d, const std::string& id) {
  const nlohmann::json c = find_conversation(d, id);
  return c.is_null() ? std::vector<std::string>{} : c["members"].get<std::vector<std::string>>();
}

bool leave_waits(Device& d, const std::string& id) {
  auto session = d.backend->state().current_session();
  if (!session) return false;
  std::lock_guard lock(session->state->lock);
  return zolt_client::leave_pending(session->state->state, id);
}

// Both sends of a post refused once: the sealed one and the signed one it falls back to.
void refuse_one_post(app_test::Server& server) {
  server.fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 1}});
  server.fault({{"path", "/v1/send"}, {"status", 503}, {"count", 1}});
}

TEST_F(ServerTest, ALeaveThatCouldNotBePostedIsPostedByALaterRound) {
  Chat chat(*server, dir.path());
  round_of(chat.bob.device);
  refuse_one_post(*server);
  ASSERT_EQ(chat.ann.device.call("leave", {{"conversation", chat.id}}), "null");
  EXPECT_TRUE(find_conversation(chat.ann.device, chat.id).is_null());
  EXPECT_TRUE(leave_waits(chat.ann.device, chat.id));
  round_of(chat.bob.device);
  EXPECT_EQ(members_of(chat.bob.device, chat.id),
            (std::vector<std::string>{user_id(chat.ann.name), user_id(chat.bob.name)}));

  // Kept over a restart, and posted by the next round; Bob then takes Ann out.
  const std::filesystem::path data = chat.ann.device.data();
  auto keys = chat.ann.device.keys;
  chat.ann.device.backend->shutdown();
  Device ann(*server, data, keys);
  ASSERT_TRUE(ann.status()["signed_in"].get<bool>());
  EXPECT_TRUE(leave_waits(ann, chat.id));
  round_of(ann);
  round_of(chat.bob.device);
  EXPECT_EQ(members_of(chat.bob.device, chat.id), std::vector<std::string>{user_id(chat.bob.name)});
  // Ann's device follows the removal and is done with the group; the conversation stays gone.
  round_of(ann);
  EXPECT_FALSE(leave_waits(ann, chat.id));
  EXPECT_TRUE(find_conversation(ann, chat.id).is_null());
}

TEST_F(ServerTest, TheAccountsOtherDeviceLeavesWhenTheLeaveCouldNotBePosted) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  Device laptop(*server, dir.path() / "laptop");
  ASSERT_EQ(laptop.sign_in(ann.name, "Laptop"), "null");
  std::string ids[2];
  for (auto& id : ids) {
    auto started = ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
    ASSERT_TRUE(started) << started.error();
    id = nlohmann::json::parse(*started);
  }
  const std::string& id = ids[0];
  round_of(laptop);
  round_of(bob.device);
  ASSERT_FALSE(find_conversation(laptop, id).is_null());

  // The desk's leave is refused; the laptop hears of it through the other conversation.
  refuse_one_post(*server);
  ASSERT_EQ(ann.device.call("leave", {{"conversation", id}}), "null");
  round_of(laptop);
  EXPECT_TRUE(find_conversation(laptop, id).is_null());
  EXPECT_FALSE(find_conversation(laptop, ids[1]).is_null());
  // The laptop's own leave told Bob, who takes every device of Ann's out.
  round_of(bob.device);
  EXPECT_EQ(members_of(bob.device, id), std::vector<std::string>{user_id(bob.name)});
  EXPECT_EQ(members_of(bob.device, ids[1]).size(), 2u);
  round_of(ann.device);
  EXPECT_FALSE(leave_waits(ann.device, id));
}

// A leave the round posts waits for a sender at work in its conversation: it stays pending while
// the sender holds the turn, and the round after posts it; the other member then takes every
// device of the account out. Either the leave tried again (its post was refused), or the leave of
// the account's other device, told through another conversation.
TEST_F(ServerTest, TheRoundsLeaveWaitsForASenderAtWork) {
  for (const bool other_device : {false, true}) {
    SCOPED_TRACE(other_device ? "the account's other device" : "tried again");
    Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
    Device laptop(*server, dir.path() / (ann.name + "-laptop"));
    ASSERT_EQ(laptop.sign_in(ann.name, "Laptop"), "null");
    std::string ids[2];
    for (auto& id : ids) {
      auto started =
          ann.device.call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
      ASSERT_TRUE(started) << started.error();
      id = nlohmann::json::parse(*started);
    }
    const std::string& id = ids[0];
    round_of(laptop);
    round_of(bob.device);
    // The desk's leave is refused; the laptop is to leave too.
    refuse_one_post(*server);
    ASSERT_EQ(ann.device.call("leave", {{"conversation", id}}), "null");
    ASSERT_TRUE(leave_waits(ann.device, id));
    Device& leaving = other_device ? laptop : ann.device;
    {
      app_test::SenderAtWork sender(leaving, id);
      round_of(leaving);
      EXPECT_TRUE(leave_waits(leaving, id)) << "the leave went out while a sender was at work";
      round_of(bob.device);
      EXPECT_EQ(members_of(bob.device, id).size(), 2u);
    }
    round_of(leaving);
    EXPECT_FALSE(leave_waits(leaving, id));
    round_of(bob.device);
    EXPECT_EQ(members_of(bob.device, id), std::vector<std::string>{user_id(bob.name)});
  }
}

// The epoch of a device's group of the conversation; 0 without one.
std::uint64_t epoch_of(Device& d, const std::string& id) {
  auto session = d.backend->state().current_session();
  if (!session) return 0;
  std::lock_guard lock(session->state->lock);
  auto group = zolt_client::load_group(session->state->state, id);
  return group ? (*group)->epoch() : 0;
}

// Ann, Bob and Cy in one conversation Ann made, every device in it; Bob has left. Ann's desk is
// the first device of the others, Cy's comes after it.
struct BobLeft {
  BobLeft(app_test::Server& server, const std::filesystem::path& dir)
      : ann(server, dir, "ann"), bob(server, dir, "bob"), cy(server, dir, "cy") {
    auto started = ann.device.call("start_conversation",
                                   {{"accounts", {user_id(bob.name), user_id(cy.name)}}, {"title", "Plans"}});
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    id = nlohmann::json::parse(*started);
    round_of(bob.device);
    round_of(cy.device);
    EXPECT_EQ(bob.device.call("leave", {{"conversation", id}}), "null");
  }
  std::vector<std::string> all() const { return {user_id(ann.name), user_id(bob.name), user_id(cy.name)}; }
  std::vector<std::string> without_bob() const { return {user_id(ann.name), user_id(cy.name)}; }

  Person ann, bob, cy;
  std::string id;
};

// The same, and Ann's desk took Bob's leave in while a sender of hers was at work there (her desk
// is the first device of the others), so it kept his removal for a later round.
struct LeftBesideASender : BobLeft {
  LeftBesideASender(app_test::Server& server, const std::filesystem::path& dir) : BobLeft(server, dir) {
    if (id.empty()) return;
    app_test::SenderAtWork sender(ann.device, id);
    round_of(ann.device);
    EXPECT_EQ(members_of(ann.device, id), all()) << "bob was taken out beside the sender";
  }
};

// The removal kept beside a sender at work is kept across a restart, and the round after it takes
// Bob out: for Ann and for Cy.
TEST_F(ServerTest, ALeaversRemovalKeptBesideASenderIsMadeAfterARestart) {
  LeftBesideASender chat(*server, dir.path());
  ASSERT_FALSE(chat.id.empty());
  const std::filesystem::path data = chat.ann.device.data();
  auto keys = chat.ann.device.keys;
  chat.ann.device.backend->shutdown();
  Device ann(*server, data, keys);
  ASSERT_TRUE(ann.status()["signed_in"].get<bool>());
  EXPECT_EQ(members_of(ann, chat.id), chat.all());
  const std::uint64_t epoch = epoch_of(ann, chat.id);
  round_of(ann);
  EXPECT_EQ(members_of(ann, chat.id), chat.without_bob());
  round_of(chat.cy.device);
  EXPECT_EQ(members_of(chat.cy.device, chat.id), chat.without_bob());
  // Made once: the next round commits nothing more.
  round_of(ann);
  EXPECT_EQ(epoch_of(ann, chat.id), epoch + 1);
  ASSERT_TRUE(ann.call("send_text", {{"conversation", chat.id}, {"text", "still here"}}));
  round_of(chat.cy.device);
  EXPECT_TRUE(has_body(chat.cy.device, chat.id, "still here"));
}

// Cy takes Bob out before Ann's desk comes back to the kept removal: it finds him gone and does
// nothing, without an alert, and the conversation goes on.
TEST_F(ServerTest, ALeaverTakenOutMeanwhileLeavesTheKeptRemovalNothingToDo) {
  LeftBesideASender chat(*server, dir.path());
  ASSERT_FALSE(chat.id.empty());
  ASSERT_EQ(chat.cy.device.call("remove_members",
                                {{"conversation", chat.id}, {"accounts", {user_id(chat.bob.name)}}}),
            "null");
  const std::uint64_t epoch = epoch_of(chat.ann.device, chat.id);
  auto session = chat.ann.device.backend->state().current_session();
  ASSERT_TRUE(session);
  std::vector<std::string> warnings;
  zolt_client::log::set_sink([&](zolt_client::log::Level level, std::string_view, std::string_view text) {
    if (level == zolt_client::log::Level::warning) warnings.emplace_back(text);
  });
  auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
  zolt_client::log::set_sink(nullptr);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(warnings, std::vector<std::string>{});
  for (const auto& e : *events)
    EXPECT_FALSE(std::holds_alternative<zolt_client::ClientEvent::Alert>(e.value)) << "an alert";
  EXPECT_EQ(members_of(chat.ann.device, chat.id), chat.without_bob());
  round_of(chat.ann.device);
  EXPECT_EQ(epoch_of(chat.ann.device, chat.id), epoch + 1) << "ann's desk committed a removal too";
  ASSERT_TRUE(chat.ann.device.call("send_text", {{"conversation", chat.id}, {"text", "just us"}}));
  round_of(chat.cy.device);
  EXPECT_TRUE(has_body(chat.cy.device, chat.id, "just us"));
}

// Ann's desk commits Bob's removal on his leave, and the server does not take it: refused (the
// epoch moved, or failing) or its answer lost. The desk takes Bob out all the same (its kept
// removals), once: Cy follows the one commit, and the conversation goes on.
TEST_F(ServerTest, ALeaversRemovalTheServerDidNotTakeIsMadeByALaterRound) {
  const std::pair<const char*, nlohmann::json> faults[] = {
      {"refused: the epoch moved", {{"status", 409}, {"error", "epoch moved"}}},
      {"refused: server error", {{"status", 503}}},
      {"answer lost", {{"action", "cut_body"}}},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    BobLeft chat(*server, dir.path());
    ASSERT_FALSE(chat.id.empty());
    const std::uint64_t epoch = epoch_of(chat.ann.device, chat.id);
    nlohmann::json rule = fault;
    rule["path"] = "/v1/send";
    rule["method"] = "POST";
    server->fault(rule);
    round_of(chat.ann.device);
    ASSERT_EQ(server->admin("GET", "/faults")["faults"], nlohmann::json::array());
    round_of(chat.ann.device);
    EXPECT_EQ(members_of(chat.ann.device, chat.id), chat.without_bob());
    round_of(chat.cy.device);
    EXPECT_EQ(members_of(chat.cy.device, chat.id), chat.without_bob());
    // Made once: neither device commits anything more.
    round_of(chat.ann.device);
    round_of(chat.cy.device);
    EXPECT_EQ(epoch_of(chat.ann.device, chat.id), epoch + 1);
    EXPECT_EQ(epoch_of(chat.cy.device, chat.id), epoch + 1);
    ASSERT_TRUE(chat.cy.device.call("send_text", {{"conversation", chat.id}, {"text", "two of us"}}));
    round_of(chat.ann.device);
    EXPECT_TRUE(has_body(chat.ann.device, chat.id, "two of us"));
    server->clear_faults();
  }
}

// A removal the server refuses every time is tried once a round, for ten rounds, then given up:
// the rounds go on, and nothing else waits behind it.
TEST_F(ServerTest, ALeaversRemovalRefusedForGoodIsGivenUpAfterTenRounds) {
  BobLeft chat(*server, dir.path());
  ASSERT_FALSE(chat.id.empty());
  server->fault({{"path", "/v1/send"}, {"method", "POST"}, {"status", 403}, {"count", 100}});
  auto left = [&] {
    const nlohmann::json rules = server->admin("GET", "/faults")["faults"];
    return rules.empty() ? 0 : rules[0]["count"].get<int>();
  };
  for (int round = 0; round < 12; ++round) round_of(chat.ann.device);
  EXPECT_EQ(left(), 100 - 10) << "one try a round, ten in all";
  server->clear_faults();
  round_of(chat.ann.device);
  EXPECT_EQ(members_of(chat.ann.device, chat.id), chat.all());
  ASSERT_TRUE(chat.ann.device.call("send_text", {{"conversation", chat.id}, {"text", "still on"}}));
  round_of(chat.cy.device);
  EXPECT_TRUE(has_body(chat.cy.device, chat.id, "still on"));
}

// Cy's device took Bob's leave in while Ann's desk was the first of the others; before the desk
// took Bob out, it stopped being first: Ann left too, or Cy took her out. Cy's device, first now,
// takes out every leaver still in the group, in the order they left, each once.
TEST_F(ServerTest, TheNewFirstDeviceTakesOutALeaverItTookInWhileAnotherWasFirst) {
  struct Row {
    const char* change;
    std::function<void(BobLeft&)> make;
    std::vector<std::string> shown;  // the members the round's "members" events tell, in order
  };
  const Row rows[] = {
      {"ann leaves too",
       [](BobLeft& chat) {
         ASSERT_EQ(chat.ann.device.call("leave", {{"conversation", chat.id}}), "null");
       },
       {"all", "without_bob", "cy"}},
      {"cy takes ann out",
       [](BobLeft& chat) {
         ASSERT_EQ(chat.cy.device.call("remove_members",
                                       {{"conversation", chat.id}, {"accounts", {user_id(chat.ann.name)}}}),
                   "null");
       },
       {"cy"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    BobLeft chat(*server, dir.path());
    ASSERT_FALSE(chat.id.empty());
    const std::uint64_t epoch = epoch_of(chat.cy.device, chat.id);
    round_of(chat.cy.device);
    ASSERT_EQ(members_of(chat.cy.device, chat.id), chat.all()) << "cy's device was first already";
    row.make(chat);
    auto session = chat.cy.device.backend->state().current_session();
    ASSERT_TRUE(session);
    auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
    ASSERT_TRUE(events) << events.error().to_string();
    const std::map<std::vector<std::string>, std::string> names = {
        {chat.all(), "all"}, {chat.without_bob(), "without_bob"}, {{user_id(chat.cy.name)}, "cy"}};
    std::vector<std::string> shown;
    for (const auto& e : *events)
      if (const auto* m = std::get_if<zolt_client::ClientEvent::Members>(&e.value);
          m && m->conversation == chat.id)
        shown.push_back(names.contains(m->members) ? names.at(m->members)
                                                   : nlohmann::json(m->members).dump());
    EXPECT_EQ(shown, row.shown);
    EXPECT_EQ(members_of(chat.cy.device, chat.id), std::vector<std::string>{user_id(chat.cy.name)});
    round_of(chat.cy.device);
    EXPECT_EQ(epoch_of(chat.cy.device, chat.id), epoch + 2) << "ann and bob taken out, each once";
  }
}

TEST(Leave, WithoutAGroupTheConversationStillGoes) {
  app_test::LocalDevice d;
  const std::string id(32, 'a');
  d.state().conversations[id].id = id;
  d.state().messages.set(id, {zolt_client::Message{}});
  ASSERT_EQ(d.call("leave", {{"conversation", id}}), "null");
  EXPECT_FALSE(d.state().conversations.contains(id));
  EXPECT_FALSE(d.state().messages.has_list(id));
  EXPECT_TRUE(d.saved());
}

}  // namespace
