// Own-device sync through the standard round: what the account's other device reports is
// applied, the same payload from another account's device changes nothing; a record sent while a
// text of the conversation is on its way leaves after it.

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_core/conversation.hpp"

namespace integration {
namespace {

using zolt_client::Payload;

class OwnSyncRound : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string alice = server->new_account("alice"), bob = server->new_account("bob");
    laptop = enroll_or_fail(*server, alice, "laptop");
    phone = enroll_or_fail(*server, alice, "phone");
    desk = enroll_or_fail(*server, bob, "desk");
  }
  // `from` posts the payload into the group to every other member, through its engine.
  void post(const Device& from, crypto::ByteView group, const Payload& payload,
            const std::vector<const Device*>& to) {
    auto g = *from.mls->core().conversation(group);
    auto ct = g.encrypt(from.mls->core(), payload.serialize());
    ASSERT_TRUE(ct) << ct.error().display();
    std::vector<std::string> ids;
    for (const Device* d : to) ids.push_back(d->id());
    ASSERT_TRUE(zolt_client::net::send(from.client(), ids, *ct));
  }
  Device laptop, phone, desk;
};

TEST_F(OwnSyncRound, OnlyTheOwnAccountsOtherDeviceChangesTheWorkspacePreferences) {
  const crypto::Bytes group = invite(desk, {&laptop, &phone});
  ASSERT_TRUE(zolt_client::sync_round(laptop.handle, 0, zolt_client::standard_round()));
  ASSERT_TRUE(zolt_client::sync_round(phone.handle, 0, zolt_client::standard_round()));

  auto prefs = [](std::string keyword, std::uint64_t updated) {
    zolt_client::payload::OwnSync p;
    p.what = "ws_prefs";
    p.data = {{"keywords", {keyword}}, {"updated", updated}};
    p.ts = updated;
    return Payload{p};
  };
  const std::uint64_t now = zolt_client::now_ms();
  post(desk, group, prefs("from bob", now - 1000), {&laptop, &phone});
  post(phone, group, prefs("from my phone", now - 500), {&laptop, &desk});
  auto events = zolt_client::sync_round(laptop.handle, 0, zolt_client::standard_round());
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(laptop.state().ws.prefs.keywords, (std::vector<std::string>{"from my phone"}));
  EXPECT_EQ(waiting(*server, laptop), 0u);
  // Saved with the round's one save.
  auto again = reopen(laptop);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state().ws.prefs.keywords, (std::vector<std::string>{"from my phone"}));
}

// A text is on its way (its post held by the server) when the account's other device is told of
// something in the same conversation: the record waits for the text's turn, so the other device
// gets the text first.
TEST_F(OwnSyncRound, ARecordOfTheConversationLeavesAfterTheTextOnItsWay) {
  const crypto::Bytes group = invite(desk, {&laptop, &phone});
  const std::string id = zolt_proto::hex_encode(group);
  ASSERT_TRUE(zolt_client::sync_round(laptop.handle, 0, zolt_client::standard_round()));
  ASSERT_TRUE(zolt_client::sync_round(phone.handle, 0, zolt_client::standard_round()));
  ASSERT_EQ(waiting(*server, phone), 0u);

  server->fault({{"path", "/v1/sealed/send"}, {"action", "delay"}, {"delay_ms", 2000}});
  std::thread typed([&] {
    auto sent = zolt_client::outbox::send_text(laptop.handle, id, "typed first", std::nullopt);
    EXPECT_TRUE(sent) << sent.error().to_string();
  });
  // The text's post is at the server once the rule is used up.
  bool held = false;
  for (int i = 0; i < 300 && !held; ++i) {
    auto rules = server->admin("GET", "/faults");
    held = rules && (*rules)["faults"].empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lock(laptop.handle.state->lock);
    zolt_client::ReleaseAtNetwork release(laptop.state());
    zolt_client::rich_send::own_device_sync(laptop.state(), laptop.client(), "read", nlohmann::json::array(),
                                            id);
  }
  typed.join();
  ASSERT_TRUE(held) << "the text's post never reached the server";

  // What the phone finds, in the server's order.
  std::vector<std::string> kinds;
  auto& core = phone.mls->core();
  for (const auto& item : waiting_items(*server, phone)) {
    auto bytes = zolt_proto::b64_decode(item["payload"].get<std::string>());
    auto g = core.conversation(group);
    ASSERT_TRUE(bytes && g);
    auto processed = g->process(core, *bytes);
    ASSERT_TRUE(processed) << processed.error().display();
    auto* app = std::get_if<zolt_core::Processed::Application>(&processed->kind);
    ASSERT_NE(app, nullptr);
    kinds.push_back(nlohmann::json::parse(text_of(app->data)).value("t", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "own_sync"}));
}

}  // namespace
}  // namespace integration
