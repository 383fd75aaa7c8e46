#pragma once
// Devices of two or three accounts against the loopback test server, with the small inbox loop
// the tests need: take the waiting items, join Welcomes, hand group messages to the group.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tests/integration/support.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/send/start.hpp"

namespace messaging_test {

using integration::Device;
using integration::TestServer;
using zolt_client::Error;

// What a device's waiting inbox held, in order.
struct Drained {
  std::vector<std::string> texts;          // application plaintexts
  std::vector<std::string> conversations;  // joined from Welcomes
  int commits = 0;                         // group changes applied
  std::vector<std::string> errors;         // items that could not be applied
};

// Takes and acknowledges the device's waiting items and applies them to its groups directly.
Drained drain(Device& device);

// What one device's sync of its waiting inbox gave: the events of the applied items, in order,
// and the failures of the items that could not be applied.
struct Synced {
  std::vector<zolt_client::ClientEvent> events;
  std::vector<std::string> errors;
};

// Takes and acknowledges the waiting items and applies them as the sync round does: Welcomes
// joined, group messages processed and dispatched, then one save.
Synced sync(Device& device);

// The number of items waiting for a device, without taking them.
std::size_t waiting(const TestServer& server, const Device& device);

// The device's state reopened from its state file, as a restart brings it back.
Device restart(const TestServer& server, Device& device);

// The group of a stored conversation; a test failure when it does not load.
std::unique_ptr<zolt_client::MlsConversation> group_of(Device& device, const std::string& conversation);

std::string text_of(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytes_of(std::string_view text);

// A fixture on the shared server with fresh accounts; faults are cleared after each test.
class Messaging : public integration::SharedServerTest {
 protected:
  Device enroll(const std::string& account, const char* device, int key_packages = 3);
  std::string account(const char* prefix) { return server->new_account(prefix); }
  std::string user(const std::string& name) const { return name + "@zolt.test"; }
};

// Alice on a laptop and a phone, Bob on a desk and a phone.
class TwoAccounts : public Messaging {
 protected:
  void SetUp() override {
    Messaging::SetUp();
    if (HasFatalFailure()) return;
    alice = account("alice");
    bob = account("bob");
    laptop = enroll(alice, "laptop");
    phone = enroll(alice, "phone");
    desk = enroll(bob, "desk");
    bob_phone = enroll(bob, "phone");
  }

  std::string alice, bob;
  Device laptop, phone, desk, bob_phone;
};

}  // namespace messaging_test
