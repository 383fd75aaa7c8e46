// Own-device sync through the standard round: what the account's other device reports is
// applied, the same payload from another account's device changes nothing.

#include <gtest/gtest.h>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/sync/round.hpp"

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

}  // namespace
}  // namespace integration
