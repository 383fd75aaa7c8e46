// The device-link commands through the dispatcher: their answers as the page reads them, and the
// fast-poll deadline each sets (only after success).

#include <gtest/gtest.h>

#include "server_support.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

class LinkCommands : public ServerTest {};

nlohmann::json answer(const app::Answer& a) {
  EXPECT_TRUE(a) << a.error();
  return a ? nlohmann::json::parse(*a) : nlohmann::json();
}

// A new device asks whether the account has another one to link to: the first device of an
// account has none, and each of two sees the other, never itself.
TEST_F(LinkCommands, TheAccountsOtherDevices) {
  const std::string user = server->new_account("lnd");
  Device a(*server, dir.path() / "a");
  ASSERT_TRUE(a.sign_in(user, "Desk"));
  EXPECT_EQ(answer(a.call("link_devices")), nlohmann::json::array());
  Device b(*server, dir.path() / "b");
  ASSERT_TRUE(b.sign_in(user, "Laptop"));
  const std::string a_id = a.status()["device"];
  const std::string b_id = b.status()["device"];
  EXPECT_EQ(answer(a.call("link_devices")), nlohmann::json::array({b_id}));
  EXPECT_EQ(answer(b.call("link_devices")), nlohmann::json::array({a_id}));
  // signed out: the command needs the session
  Device c(*server, dir.path() / "c");
  EXPECT_FALSE(c.call("link_devices"));
}

TEST_F(LinkCommands, AnswersAndTheFastPollDeadline) {
  const std::string user = server->new_account("lnk");
  Device a(*server, dir.path() / "a");
  Device b(*server, dir.path() / "b");
  ASSERT_TRUE(a.sign_in(user, "Desk"));
  ASSERT_TRUE(b.sign_in(user, "Laptop"));
  auto& fast = a.backend->state().fast_until;

  EXPECT_EQ(answer(a.call("link_poll")), nullptr);
  const auto offer = answer(a.call("link_offer"));
  ASSERT_TRUE(offer.is_object());
  EXPECT_EQ(offer.size(), 2u);
  EXPECT_TRUE(offer["qr"].get<std::string>().starts_with("zolt-link:v1:"));
  const std::uint64_t expires = offer["expires"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(zolt_proto::unix_now() + 600), 2);
  EXPECT_EQ(fast.load(), expires + 60);

  // a failure leaves the deadline alone
  auto early = a.call("link_confirm", {{"device", "x"}, {"code", "1"}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "no device has answered the link code yet");
  EXPECT_EQ(fast.load(), expires + 60);
  auto missing = a.call("link_confirm", {{"device", "x"}});
  EXPECT_FALSE(missing);

  EXPECT_EQ(answer(a.call("link_cancel")), nullptr);
  EXPECT_EQ(fast.load(), 0u);
  EXPECT_EQ(answer(a.call("link_cancel")), nullptr);  // nothing to cancel is no error

  const auto second = answer(a.call("link_offer"));
  const auto code = answer(b.call("link_accept", {{"qr", second["qr"]}}));
  ASSERT_TRUE(code.is_string());
  EXPECT_EQ(answer(b.call("link_finish")), (nlohmann::json{{"state", "waiting"}}));
  const auto raw = a.call("link_poll");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->starts_with("{\"device\":")) << *raw;  // the keys in their order
  const auto polled = answer(raw);
  ASSERT_TRUE(polled.is_object());
  EXPECT_EQ(polled["code"], code);

  // the confirmation raises the deadline to now + 120 but never lowers it
  fast.store(5);
  EXPECT_EQ(answer(a.call("link_confirm", {{"device", polled["device"]}, {"code", code}})), nullptr);
  EXPECT_GE(fast.load(), zolt_proto::unix_now() + 119);
  EXPECT_LE(fast.load(), zolt_proto::unix_now() + 120);
  EXPECT_EQ(a.call("link_confirm", {{"device", polled["device"]}, {"code", code}}).error(),
            "no link in progress");

  auto bad = b.call("link_accept", {{"qr", "zolt-link:v1:nope"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a ZOLT link code");
}

}  // namespace
