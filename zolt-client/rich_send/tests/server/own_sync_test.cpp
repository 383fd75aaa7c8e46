// Own-device sync and partial sends between an account's two devices and another account's one.

#include <gtest/gtest.h>

#include <mutex>

#include "support.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/rich_send/later.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace rich_send = zolt_client::rich_send;
using integration::Device;

// Warnings written while it lives.
struct Warnings {
  std::mutex m;
  std::vector<std::string> lines;
  Warnings() {
    // The sink captures this object's address, so the object must stay in place while it is
    // installed. Each append happens under m; the tests read lines without the lock, after the
    // logging call has returned.
    zolt_client::log::set_sink(
        [this](zolt_client::log::Level level, std::string_view target, std::string_view text) {
          std::lock_guard l(m);
          if (level == zolt_client::log::Level::warning)
            lines.push_back(std::string(target) + " " + std::string(text));
        });
  }
  // Takes the sink down before the members are destroyed; otherwise a later log line would append
  // to a dead vector.
  ~Warnings() { zolt_client::log::set_sink(nullptr); }
};

class OwnSync : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before server is used. The check at line end of the enrolments serves the same purpose.
    if (HasFatalFailure()) return;
    const std::string alice = server->new_account("alice");
    laptop = integration::enroll_or_fail(*server, alice, "laptop");
    phone = integration::enroll_or_fail(*server, alice, "phone");
    desk = integration::enroll_or_fail(*server, server->new_account("bob"), "desk");
    if (HasFatalFailure()) return;
    auto id = integration::start_group(laptop, {&phone, &desk});
    ASSERT_TRUE(id) << id.error();
    conversation = zolt_proto::hex_encode(*id);
  }
  // Counts by taking the items out, so each call sees only what arrived since the previous one. If
  // taking fails it records a test failure and returns 0, so an expected 0 cannot hide the error.
  std::size_t waiting(const Device& d) const {
    auto items = integration::take_inbox(d);
    EXPECT_TRUE(items) << items.error().to_string();
    return items ? items->size() : 0;
  }

  Device laptop, phone, desk;
  std::string conversation;
};

TEST_F(OwnSync, RecordsReachOnlyTheAccountsOtherDevices) {
  EXPECT_EQ(
      rich_send::own_sync_recipients(laptop.state(), **zolt_client::load_group(laptop.state(), conversation)),
      std::vector<std::string>{phone.id()});
  // No conversation is named here, yet the gap count of the shared group goes from 0 to 1: the
  // phone got a message that the desk did not.
  rich_send::own_device_sync(laptop.state(), laptop.client(), "saved_del", "m1");
  EXPECT_EQ(waiting(phone), 1u);
  EXPECT_EQ(waiting(desk), 0u);
  EXPECT_EQ(laptop.state().rich.gaps[conversation], 1u);

  // However many partial sends came before, a record for the own devices is never widened to
  // the other account: it carries saved messages and their file keys.
  laptop.state().rich.gaps[conversation] = 500;
  rich_send::own_device_sync(laptop.state(), laptop.client(), "read", nlohmann::json::object(), conversation);
  EXPECT_EQ(waiting(phone), 1u);
  EXPECT_EQ(waiting(desk), 0u);

  // Any other partial send past 199 in a row goes to every member and starts the count again.
  auto group = *zolt_client::load_group(laptop.state(), conversation);
  // 200 is the first count past the limit of 199, so the next partial send is widened.
  laptop.state().rich.gaps[conversation] = 200;
  // Only the phone is named as recipient; the desk gets the message purely because of the count,
  // which then drops to 0.
  ASSERT_TRUE(rich_send::send_direct(laptop.state(), laptop.client(), {phone.id()}, conversation, *group,
                                     crypto::to_bytes("{}")));
  EXPECT_EQ(laptop.state().rich.gaps[conversation], 0u);
  EXPECT_EQ(waiting(phone), 1u);
  EXPECT_EQ(waiting(desk), 1u);
  // The same call with the count at 0 stays partial: the phone alone receives it and the count
  // becomes 1.
  ASSERT_TRUE(rich_send::send_direct(laptop.state(), laptop.client(), {phone.id()}, conversation, *group,
                                     crypto::to_bytes("{}")));
  EXPECT_EQ(laptop.state().rich.gaps[conversation], 1u);
  EXPECT_EQ(waiting(desk), 0u);
  EXPECT_EQ(waiting(phone), 1u);
}

TEST_F(OwnSync, NoOtherDeviceOrNoNetworkNeverFailsTheCaller) {
  Warnings warnings;
  // Bob has one device: nothing is sent and nothing logged; an id that is not hex is passed over.
  rich_send::own_device_sync(desk.state(), desk.client(), "later", nullptr, std::string_view("abc"));
  EXPECT_EQ(waiting(laptop), 0u);
  EXPECT_EQ(waiting(phone), 0u);
  EXPECT_TRUE(warnings.lines.empty());

  // Both send paths have to fail, or the record could still get out by the other one.
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 5}});
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 5}, {"error", "down"}});
  rich_send::own_device_sync(laptop.state(), laptop.client(), "later", nullptr);
  // The caller gets no error back, so this one warning is the only trace of the failure. The size
  // is asserted first because the next line reads lines[0].
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_TRUE(warnings.lines[0].starts_with("zolt_client::rich_send own-device sync later: "))
      << warnings.lines[0];
}

TEST_F(OwnSync, LaterItemsTravelAsTaggedRecords) {
  zolt_client::Reminder r;
  r.id = "r1";
  r.conversation = conversation;
  r.message = "m1";
  r.at = 5000;
  r.updated = 6;
  zolt_client::rich_send::announce(laptop.state(), laptop.client(), zolt_client::later::Item{r});
  // Read as the phone would, from the same group. The record wraps the item: t and what say how to
  // route it, data holds the reminder itself.
  auto text = integration::receive_text(phone, *zolt_proto::hex_decode(conversation));
  ASSERT_TRUE(text) << text.error();
  const auto p = nlohmann::json::parse(*text);
  EXPECT_EQ(p["t"], "own_sync");
  EXPECT_EQ(p["what"], "later");
  EXPECT_EQ(p["data"]["kind"], "reminder");
  EXPECT_EQ(p["data"]["id"], "r1");
  EXPECT_EQ(p["data"]["at"], 5000);
  EXPECT_EQ(waiting(desk), 0u);
}

}  // namespace
