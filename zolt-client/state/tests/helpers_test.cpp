/*
 * Checks how a State's conversation records follow the device list of a group, and how stored
 * messages are found and changed by id. refresh_members turns devices into accounts, updates the
 * kind and the active flag, and takes the conversation out of the announced set when a new account
 * appears. The message tests set whole lists and then go through find and update, where the first
 * match in the named conversation wins.
 */
#include "zolt_client/state/helpers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tests/support/fake_mls.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

TEST(RefreshMembers, AccountsKindAndActiveFromTheGroup) {
  struct Case {
    const char* name;
    ConvKind kind;
    std::vector<std::string> devices;
    bool active;
    std::vector<std::string> members;
    ConvKind after;
  };
  // Expected members are accounts, each once and in byte order: bob's two devices give one entry,
  // and "Zed" comes before "alice" because capitals sort first. The kind follows the accounts, not
  // the devices, so three devices of two accounts stay direct.
  const std::vector<Case> cases = {
      {"two devices of one account and one of another",
       ConvKind::direct,
       {"bob@h.t/phone", "alice@h.t/laptop", "bob@h.t/desk"},
       true,
       {"alice@h.t", "bob@h.t"},
       ConvKind::direct},
      {"a third account makes a direct conversation a group",
       ConvKind::direct,
       {"alice@h.t/laptop", "bob@h.t/phone", "carol@h.t/x"},
       true,
       {"alice@h.t", "bob@h.t", "carol@h.t"},
       ConvKind::group},
      {"a group never goes back to direct",
       ConvKind::group,
       {"alice@h.t/laptop"},
       false,
       {"alice@h.t"},
       ConvKind::group},
      {"a channel stays a channel",
       ConvKind::channel,
       {"a@h.t/1", "b@h.t/1", "c@h.t/1"},
       true,
       {"a@h.t", "b@h.t", "c@h.t"},
       ConvKind::channel},
      {"identities that do not parse are left out",
       ConvKind::direct,
       {"not an identity", "Zed@h.t/1", "alice@h.t/l"},
       true,
       {"Zed@h.t", "alice@h.t"},
       ConvKind::direct},
  };
  for (const auto& c : cases) {
    State st;
    st.device_id = "alice@h.t/laptop";
    auto& conv = st.conversations["c1"];
    conv.id = "c1";
    conv.kind = c.kind;
    // The record starts with a member the group lacks and with the opposite active flag, so a
    // refresh that left either as it was would fail.
    conv.members = {"old@h.t"};
    conv.active = !c.active;
    testing::FakeConversation group({{1}, 0, c.devices, c.active});
    st.refresh_members("c1", group);
    EXPECT_EQ(conv.members, c.members) << c.name;
    EXPECT_EQ(conv.active, c.active) << c.name;
    EXPECT_EQ(conv.kind, c.after) << c.name;
  }
}

// An account that joins after the recovery key was announced is announced to again; a device of
// an account already there, or one that leaves, changes nothing.
TEST(RefreshMembers, ANewAccountUndoesTheAnnouncement) {
  const struct {
    std::string name;
    std::vector<std::string> devices;
    bool announced_after;
  } cases[] = {
      {"same accounts", {"a@h.t/1", "b@h.t/1"}, true},
      {"another device of a member", {"a@h.t/1", "b@h.t/1", "b@h.t/2"}, true},
      {"one left", {"a@h.t/1"}, true},
      {"a new account", {"a@h.t/1", "b@h.t/1", "c@h.t/1"}, false},
  };
  for (const auto& c : cases) {
    State st;
    auto& conv = st.conversations["c1"];
    conv.id = "c1";
    conv.members = {"a@h.t", "b@h.t"};
    // c0 is the control: refreshing c1 may take out c1 alone.
    st.backup.announced = {"c0", "c1"};
    testing::FakeConversation group({{1}, 0, c.devices, true});
    st.refresh_members("c1", group);
    EXPECT_EQ(st.backup.announced.contains("c1"), c.announced_after) << c.name;
    EXPECT_TRUE(st.backup.announced.contains("c0")) << c.name;
  }
}

TEST(RefreshMembers, UnknownConversationChangesNothing) {
  State st;
  st.conversations["c1"].members = {"x@h.t"};
  // A copy of the whole map shows both that c1 keeps its members and that no empty record is made
  // for c2.
  const auto before = st.conversations;
  testing::FakeConversation group({{1}, 0, {"a@h.t/1", "b@h.t/1", "c@h.t/1"}});
  st.refresh_members("c2", group);
  EXPECT_EQ(st.conversations, before);
}

TEST(StoredMessages, FirstMatchInTheConversation) {
  State st;
  auto make = [](std::string id, std::string body) {
    Message m;
    m.id = std::move(id);
    m.body = std::move(body);
    return m;
  };
  // The id "a" stands at positions 0 and 2, so the checks can tell the first match from the last.
  st.messages.set("c1", {make("a", "first a"), make("b", "b"), make("a", "second a")});
  st.messages.set("c2", {make("z", "z")});
  ASSERT_TRUE(st.messages.find("c1", "a"));
  EXPECT_EQ(st.messages.find("c1", "a")->body, "first a");
  EXPECT_FALSE(st.messages.find("c1", "z"));
  EXPECT_FALSE(st.messages.find("c3", "a"));
  EXPECT_FALSE(st.messages.find("c1", "A"));
  // A change names the message and reaches the stored one; the first of a repeated id.
  EXPECT_TRUE(st.messages.update("c1", "b", [](Message& m) { m.body = "changed"; }));
  EXPECT_EQ(st.messages.list("c1")[1].body, "changed");
  EXPECT_TRUE(st.messages.update("c1", "a", [](Message& m) { m.body = "again"; }));
  EXPECT_EQ(st.messages.list("c1")[0].body, "again");
  EXPECT_EQ(st.messages.list("c1")[2].body, "second a");
  // An update without a match returns false and must not leave an empty list behind for c3.
  EXPECT_FALSE(st.messages.update("c3", "a", [](Message& m) { m.body = "never"; }));
  EXPECT_FALSE(st.messages.has_list("c3"));
}

}  // namespace
}  // namespace zolt_client
