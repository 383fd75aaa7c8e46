// Two accounts on three devices talking through the page's commands alone, with every device's
// background sync loop running against the test server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/lib/notifications.hpp"
#include "server_support.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/state/state.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

// Asks until `ready` holds, for at most 30 seconds.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

nlohmann::json answer(Device& d, std::string_view name,
                      const nlohmann::json& args = nlohmann::json::object()) {
  auto a = d.call(name, args);
  if (!a) {
    ADD_FAILURE() << name << ": " << a.error();
    return nullptr;
  }
  return nlohmann::json::parse(*a);
}

nlohmann::json messages(Device& d, const std::string& id) {
  auto a = d.call("messages", {{"conversation", id}});
  return a ? nlohmann::json::parse(*a) : nlohmann::json::array();
}

bool has_body(Device& d, const std::string& id, const std::string& body) {
  for (const auto& m : messages(d, id))
    if (m["body"] == body) return true;
  return false;
}

bool lists(Device& d, const std::string& id) {
  auto a = d.call("conversations");
  if (!a) return false;
  for (const auto& c : nlohmann::json::parse(*a))
    if (c["id"] == id) return true;
  return false;
}

std::vector<nlohmann::json> payloads(Device& d, std::string_view event) {
  std::vector<nlohmann::json> out;
  for (const auto& [name, payload] : d.host.events())
    if (name == event) out.push_back(nlohmann::json::parse(payload));
  return out;
}

TEST_F(ServerTest, TwoAccountsThreeDevicesChatThroughTheCommands) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  const std::string ann_id = ann + "@zolt.test", bob_id = bob + "@zolt.test";
  Device desk(*server, dir.path() / "desk", nullptr, true),
      phone(*server, dir.path() / "phone", nullptr, true);
  ASSERT_EQ(desk.sign_in(ann, "Desk"), "null");
  ASSERT_EQ(phone.sign_in(bob, "Phone"), "null");

  const nlohmann::json started = answer(desk, "start_conversation", {{"accounts", {bob_id}}, {"title", ""}});
  ASSERT_TRUE(started.is_string());
  const std::string id = started;
  ASSERT_TRUE(eventually([&] { return lists(phone, id); })) << "the Welcome never arrived";

  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "Hello Bob"}}).is_null());
  ASSERT_TRUE(eventually([&] { return has_body(phone, id, "Hello Bob"); }));
  ASSERT_FALSE(answer(phone, "send_text", {{"conversation", id}, {"text", "hi ann"}}).is_null());
  ASSERT_TRUE(eventually([&] { return has_body(desk, id, "hi ann"); }));

  // The phone was told: a desktop notification naming the conversation, never the text.
  ASSERT_TRUE(eventually([&] { return !payloads(phone, app::kNotifiedEvent).empty(); }));
  const nlohmann::json notified = payloads(phone, app::kNotifiedEvent).front();
  EXPECT_EQ(notified["conversation"], id);
  EXPECT_TRUE(notified["shown"].get<bool>());
  const auto shown = phone.notifier->shown();
  ASSERT_FALSE(shown.empty());
  for (const auto& c : answer(phone, "conversations"))
    if (c["id"] == id) {
      zolt_client::ConversationInfo info;
      info.title = c["title"];
      info.members = c["members"].get<std::vector<std::string>>();
      EXPECT_EQ(shown.front().title, app::conversation_label(info));
    }
  EXPECT_EQ(shown.front().body, "New message");
  EXPECT_FALSE(payloads(phone, app::kEventsEvent).empty());
  EXPECT_FALSE(payloads(phone, app::kNetEvent).empty());

  // Read marks clear the count; search finds the text in either case.
  auto unread = [&] {
    for (const auto& c : answer(phone, "conversations"))
      if (c["id"] == id) return c["unread"].get<int>();
    return -1;
  };
  EXPECT_EQ(unread(), 1);
  ASSERT_EQ(phone.call("mark_read", {{"conversation", id}}), "null");
  EXPECT_EQ(unread(), 0);
  for (const auto& m : messages(phone, id))
    if (m["body"] == "Hello Bob") {
      EXPECT_TRUE(m["read"].get<bool>());
    }
  const nlohmann::json hits = answer(phone, "search_messages", {{"query", "hello BOB"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["conversation"], id);

  // Each side computes the same safety number and words for the other.
  EXPECT_EQ(answer(desk, "safety_number", {{"account", bob_id}}),
            answer(phone, "safety_number", {{"account", ann_id}}));
  EXPECT_EQ(answer(desk, "safety_code", {{"account", bob_id}}),
            answer(phone, "safety_code", {{"account", ann_id}}));
  const nlohmann::json before = answer(phone, "safety_number", {{"account", ann_id}});

  // Ann's second device joins the conversation through add_members and hears what follows.
  Device laptop(*server, dir.path() / "laptop", nullptr, true);
  ASSERT_EQ(laptop.sign_in(ann, "Laptop"), "null");
  ASSERT_EQ(desk.call("add_members", {{"conversation", id}, {"accounts", {ann_id}}}), "null");
  ASSERT_TRUE(eventually([&] { return lists(laptop, id); }));
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "three of us"}}).is_null());
  EXPECT_TRUE(eventually([&] { return has_body(laptop, id, "three of us"); }));
  EXPECT_TRUE(eventually([&] { return has_body(phone, id, "three of us"); }));
  // Bob now pins two devices for Ann: his number for her changes.
  EXPECT_TRUE(eventually([&] { return answer(phone, "safety_number", {{"account", ann_id}}) != before; }));
}

// The pin `on` holds for the other account's devices no longer matches their key, as when that
// account's device keys changed since they were pinned.
void pin_other_keys(Device& on, const std::string& account) {
  auto session = on.backend->state().current_session();
  ASSERT_TRUE(session);
  std::lock_guard lock(session->state->lock);
  for (auto& [device, pin] : session->state->state.contacts.at(account).devices) pin.mls_key = "b2xkIGtleQ==";
}

// Whether `on` has pinned the other account's device keys: a device that joins lists the
// conversation before its members' checks, which wait on the network, are done.
bool pinned(Device& on, const std::string& account) {
  auto session = on.backend->state().current_session();
  if (!session) return false;
  std::lock_guard lock(session->state->lock);
  auto contact = session->state->state.contacts.find(account);
  return contact != session->state->state.contacts.end() && !contact->second.devices.empty();
}

std::size_t held(Device& on, const std::string& account) {
  auto session = on.backend->state().current_session();
  if (!session) return 0;
  std::lock_guard lock(session->state->lock);
  return zolt_client::held_count(session->state->state, account);
}

// The message events emitted from the `from`-th "zolt://events" payload on, as their bodies.
std::vector<std::string> shown_bodies(Device& d, std::size_t from) {
  std::vector<std::string> out;
  const auto all = payloads(d, app::kEventsEvent);
  for (std::size_t i = from; i < all.size(); ++i)
    for (const auto& e : all[i])
      if (e["kind"] == "message") out.push_back(e["message"]["body"]);
  return out;
}

TEST_F(ServerTest, WhatAChangedContactSentShowsOnAcceptingAndGoesOnRefusing) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  const std::string ann_id = ann + "@zolt.test";
  Device desk(*server, dir.path() / "desk", nullptr, true),
      phone(*server, dir.path() / "phone", nullptr, true);
  ASSERT_EQ(desk.sign_in(ann, "Desk"), "null");
  ASSERT_EQ(phone.sign_in(bob, "Phone"), "null");
  const nlohmann::json started =
      answer(desk, "start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", ""}});
  ASSERT_TRUE(started.is_string());
  const std::string id = started;
  ASSERT_TRUE(eventually([&] { return lists(phone, id); })) << "the Welcome never arrived";
  ASSERT_TRUE(eventually([&] { return pinned(phone, ann_id); }));

  // Held back while the change is pending: the phone only says that something was hidden.
  pin_other_keys(phone, ann_id);
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "held words"}}).is_null());
  ASSERT_TRUE(eventually([&] { return held(phone, ann_id) == 1; }));
  EXPECT_FALSE(has_body(phone, id, "held words"));

  // Accepted: the held text is stored and shown once, as if it had just arrived.
  const std::size_t before = payloads(phone, app::kEventsEvent).size();
  ASSERT_EQ(phone.call("accept_key_change", {{"account", ann_id}}), "null");
  EXPECT_EQ(held(phone, ann_id), 0u);
  EXPECT_TRUE(has_body(phone, id, "held words"));
  EXPECT_EQ(shown_bodies(phone, before), std::vector<std::string>{"held words"});

  // Refused: what was held is dropped and stays away, also once the change is accepted later.
  pin_other_keys(phone, ann_id);
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "refused words"}}).is_null());
  ASSERT_TRUE(eventually([&] { return held(phone, ann_id) == 1; }));
  ASSERT_EQ(phone.call("refuse_key_change", {{"account", ann_id}}), "null");
  EXPECT_EQ(held(phone, ann_id), 0u);
  EXPECT_EQ(phone.call("refuse_key_change", {{"account", "nobody@zolt.test"}}), app_test::bad("not found"));
  const std::size_t after_refusal = payloads(phone, app::kEventsEvent).size();
  ASSERT_EQ(phone.call("accept_key_change", {{"account", ann_id}}), "null");
  EXPECT_FALSE(has_body(phone, id, "refused words"));
  EXPECT_TRUE(shown_bodies(phone, after_refusal).empty());

  // With the keys accepted, what comes next arrives as usual.
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "open again"}}).is_null());
  EXPECT_TRUE(eventually([&] { return has_body(phone, id, "open again"); }));
}

// Refusing the changed key of one device of an account: what that device sends under it is dropped,
// never held for a later acceptance, while what the account's other device sends is shown.
TEST_F(ServerTest, ARefusedKeyDropsThatDevicesMessagesAndTheAccountsOtherDeviceIsHeard) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  const std::string ann_id = ann + "@zolt.test";
  Device desk(*server, dir.path() / "desk", nullptr, true),
      laptop(*server, dir.path() / "laptop", nullptr, true),
      phone(*server, dir.path() / "phone", nullptr, true);
  ASSERT_EQ(desk.sign_in(ann, "Desk"), "null");
  ASSERT_EQ(laptop.sign_in(ann, "Laptop"), "null");
  ASSERT_EQ(phone.sign_in(bob, "Phone"), "null");
  const nlohmann::json started =
      answer(desk, "start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", ""}});
  ASSERT_TRUE(started.is_string());
  const std::string id = started;
  ASSERT_TRUE(eventually([&] { return lists(phone, id) && lists(laptop, id); }));
  ASSERT_FALSE(answer(laptop, "send_text", {{"conversation", id}, {"text", "laptop is in"}}).is_null());
  ASSERT_TRUE(eventually([&] { return has_body(phone, id, "laptop is in"); }));

  // The phone sees the desk with another key than the one it pinned.
  const std::string desk_id = desk.status()["device"];
  {
    auto session = phone.backend->state().current_session();
    ASSERT_TRUE(session);
    std::lock_guard lock(session->state->lock);
    session->state->state.contacts.at(ann_id).devices.at(desk_id).mls_key = "b2xkIGtleQ==";
  }
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "held words"}}).is_null());
  ASSERT_TRUE(eventually([&] { return held(phone, ann_id) == 1; }));
  ASSERT_EQ(phone.call("refuse_key_change", {{"account", ann_id}}), "null");
  EXPECT_EQ(held(phone, ann_id), 0u);

  ASSERT_FALSE(
      answer(desk, "send_text", {{"conversation", id}, {"text", "under the refused key"}}).is_null());
  ASSERT_FALSE(
      answer(laptop, "send_text", {{"conversation", id}, {"text", "from the other device"}}).is_null());
  EXPECT_TRUE(eventually([&] { return has_body(phone, id, "from the other device"); }));
  EXPECT_EQ(held(phone, ann_id), 0u);
  EXPECT_FALSE(has_body(phone, id, "under the refused key"));
  EXPECT_FALSE(has_body(phone, id, "held words"));
}

// A round whose acknowledgement the server refuses has still applied and saved its items; the page
// hears of them then, not only once an acknowledgement goes through (the items that come again are
// skipped, so they would never be told).
TEST_F(ServerTest, AMessageReachesThePageThoughItsAcknowledgementIsRefused) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  Device desk(*server, dir.path() / "desk"), phone(*server, dir.path() / "phone", nullptr, true);
  ASSERT_EQ(desk.sign_in(ann, "Desk"), "null");
  ASSERT_EQ(phone.sign_in(bob, "Phone"), "null");
  const nlohmann::json started =
      answer(desk, "start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", ""}});
  ASSERT_TRUE(started.is_string());
  const std::string id = started;
  ASSERT_TRUE(eventually([&] { return lists(phone, id); })) << "the Welcome never arrived";
  const std::size_t before = payloads(phone, app::kEventsEvent).size();

  // Only the phone acknowledges: the next three acknowledgements fail.
  server->fault({{"path", "/v1/inbox/ack"}, {"status", 503}, {"count", 3}});
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "unacknowledged"}}).is_null());
  EXPECT_TRUE(eventually([&] { return !shown_bodies(phone, before).empty(); }));
  // Once the acknowledgements go through again, nothing is told twice and what follows comes as usual.
  ASSERT_FALSE(answer(desk, "send_text", {{"conversation", id}, {"text", "acknowledged"}}).is_null());
  EXPECT_TRUE(eventually([&] { return shown_bodies(phone, before).size() >= 2; }));
  EXPECT_EQ(shown_bodies(phone, before), (std::vector<std::string>{"unacknowledged", "acknowledged"}));
  EXPECT_TRUE(has_body(phone, id, "unacknowledged"));
}

}  // namespace
