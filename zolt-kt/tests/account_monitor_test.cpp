/*
 * Feeds pages of signed leaves to an AccountMonitor and checks which devices it reports and how
 * far it advances. The fixture holds two homes and the key map that scan uses to check signatures.
 * Leaf indexes must run on from monitor.next without a gap; leaves that are foreign, badly signed
 * or unreadable yield no report but still move it forward.
 */
#include "zolt_kt/account_monitor.hpp"

#include <gtest/gtest.h>

#include "home_fixture.hpp"

namespace {

using kt_test::auth_key;
using kt_test::Body;
using zolt_kt::AccountMonitor;
using zolt_kt::KtError;
using zolt_kt::LeafItem;

class AccountMonitorTest : public ::testing::Test {
 protected:
  kt_test::Home a = kt_test::home("a.example", 1);
  kt_test::Home b = kt_test::home("b.example", 2);
  std::map<std::string, std::vector<zolt_proto::HomeKey>> keys{{a.name, {a.key()}}, {b.name, {b.key()}}};

  // The signer is chosen apart from body.home, which lets a test have one home sign for another.
  LeafItem leaf(std::uint64_t index, const Body& body, const kt_test::Home& by) const {
    return {index, by.sign(body.json())};
  }
  static Body device(const std::string& name, std::uint8_t key, const std::string& user = "alice") {
    Body body;
    body.device = name;
    body.user = user;
    body.auth = auth_key(key);
    return body;
  }
};

TEST_F(AccountMonitorTest, ReportsUnknownDevicesOfTheOwnAccountOnly) {
  // The key given twice ends up as one known entry; 7 is the first index the monitor expects.
  auto monitor = AccountMonitor::create("alice@a.example", {auth_key(1), auth_key(1)}, 7);
  EXPECT_EQ(monitor.known.size(), 1u);
  Body of_b = device("laptop", 5);
  of_b.home = "b.example";
  auto garbled = leaf(12, device("x", 6), a);
  // The body changes after signing and is no longer complete JSON.
  garbled.attestation.body = "{";
  Body unknown_home = device("tablet", 7);
  unknown_home.home = "c.example";
  Body expired = device("old", 8);
  expired.issued = 10;
  expired.expires = 20;  // long past: still a valid leaf
  const std::vector<LeafItem> page{
      leaf(7, device("phone", 1), a),        // known key
      leaf(8, device("desk", 2), a),         // new
      leaf(9, device("bob1", 3, "bob"), a),  // another account of the same home
      leaf(10, of_b, b),                     // the same name at another home
      leaf(11, device("forged", 4), b),      // signed by the wrong home
      garbled,                               // unreadable body
      leaf(13, unknown_home, a),             // home without keys
      leaf(14, expired, a),                  // new, expired since
  };
  auto found = monitor.scan(page, keys);
  ASSERT_TRUE(found) << found.error();
  // Of eight leaves only 8 and 14 count: leaf 7 has a known key, 9 is bob, 10 and 13 name other
  // homes, 11 has the wrong signer and 12 does not parse.
  ASSERT_EQ(found->size(), 2u);
  // The last two values are the leaf index and the issue time, here the fixture's default of 1000.
  EXPECT_EQ((*found)[0], (zolt_kt::NewDevice{"alice@a.example/desk", auth_key(2), a.kid, 8, 1000}));
  EXPECT_EQ((*found)[1], (zolt_kt::NewDevice{"alice@a.example/old", auth_key(8), a.kid, 14, 10}));
  // One past leaf 14, so the unreported leaves are done with as well.
  EXPECT_EQ(monitor.next, 15u);
  EXPECT_EQ(monitor.known.size(), 1u);  // the caller records what is reported
}

TEST_F(AccountMonitorTest, GapFailsThePageAndKeepsProgress) {
  auto monitor = AccountMonitor::create("alice@a.example", {}, 7);
  const std::vector<LeafItem> page{leaf(7, device("d1", 1), a), leaf(8, device("d2", 2), a),
                                   leaf(10, device("d3", 3), a)};
  auto got = monitor.scan(page, keys);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), KtError::Index{10});
  EXPECT_EQ(got.error().to_string(), "index 10 out of range");
  // Leaves 7 and 8 were taken before the gap, so 9 is still the one expected when 10 arrives.
  EXPECT_EQ(monitor.next, 9u);
  // A page that starts elsewhere fails at once.
  EXPECT_EQ(monitor.scan({leaf(8, device("d2", 2), a)}, keys).error(), KtError::Index{8});
  EXPECT_EQ(monitor.next, 9u);
  // An empty page is a success: there is no index that could be wrong.
  EXPECT_TRUE(monitor.scan({}, keys));
}

TEST_F(AccountMonitorTest, AccountMustMatchExactly) {
  // "xalice@a.example" ends with "@a.example" but the attested user id is "alice@a.example".
  auto monitor = AccountMonitor::create("xalice@a.example", {}, 0);
  auto found = monitor.scan({leaf(0, device("d", 1), a)}, keys);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The leaf belongs to someone else but is still consumed.
  EXPECT_EQ(monitor.next, 1u);
}

}  // namespace
