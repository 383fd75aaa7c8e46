// The account operations the application shell uses: the conversation list, the kept recovery
// phrase and the push registration.

#include "zolt_client/send/account.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "zolt_client/state/state.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;

class Account : public Messaging {};

TEST_F(Account, ConversationsAreListedNewestFirstWithTiesInIdOrder) {
  Device d = enroll(account("alice"), "laptop");
  // "b" and "c" tie at 9, so only their ids can order them; "a", at 5, comes last although its id
  // sorts first.
  for (const auto& [id, ts] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}, {"b", 9}, {"c", 9}}) {
    auto& conv = d.state().conversations[id];
    conv.id = id;
    conv.last_ts = ts;
  }
  std::vector<std::string> order;
  for (const auto& c : zc::conversations(d.handle)) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

// Builds workspaces and channels straight in the device's state, lists them once, then checks each
// case twice: in the listed copy, where a stale link must be empty, and in the stored record,
// where it must be unchanged.
TEST_F(Account, AWorkspaceLinkThatNoLongerHoldsIsLeftOutOfTheListedCopyOnly) {
  Device d = enroll(account("alice"), "laptop");
  zc::State& state = d.state();
  // `gone` never gets a conversation record, which is what makes the link to it stale.
  const std::string ws(32, 'a'), governed(32, 'b'), gone(32, 'c'), asleep(32, 'd'), plain(32, 'e');
  auto add = [&](const std::string& id, zc::ConvKind kind, bool active) {
    auto& c = state.conversations[id];
    c.id = id;
    c.kind = kind;
    c.active = active;
  };
  add(ws, zc::ConvKind::team, true);
  add(governed, zc::ConvKind::team, true);
  add(asleep, zc::ConvKind::team, false);
  add(plain, zc::ConvKind::group, true);
  // `governed` has an established log that registers one channel.
  auto& log = state.teams.log.logs[governed];
  // Both the chain entry and the channel are set by hand; `ws` gets no log at all, so its channel
  // is kept without being registered.
  log.chain = {"genesis"};
  log.state.channels[std::string(32, '1')] = {};

  struct Case {
    std::string channel;
    std::string team;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::string(32, '0'), ws, true},         // a workspace without a log yet
      {std::string(32, '1'), governed, true},   // registered by the log
      {std::string(32, '2'), governed, false},  // not registered
      {governed, governed, true},               // the workspace group itself
      {std::string(32, '3'), gone, false},      // a workspace not stored
      {std::string(32, '4'), asleep, false},    // not active
      {std::string(32, '5'), plain, false},     // not a workspace
  };
  for (const auto& c : cases) {
    // `governed` already exists as a workspace; adding it again here would turn its kind into a
    // channel. It still gets a team below, its own id.
    if (c.channel != governed) add(c.channel, zc::ConvKind::channel, true);
    state.conversations[c.channel].team = c.team;
  }
  const auto listed = zc::conversations(d.handle);
  for (const auto& c : cases) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& l) { return l.id == c.channel; });
    // A channel whose link is dropped must still be listed itself. The assert also stops the test
    // before `it` is dereferenced at the end of the list.
    ASSERT_NE(it, listed.end()) << c.channel;
    EXPECT_EQ(it->team.has_value(), c.kept) << c.channel;
    EXPECT_EQ(state.conversations.at(c.channel).team, c.team) << "the stored record keeps its link";
  }
}

// The same call is made before and after a phrase is put into the backup state: first it gives
// nothing, then exactly the stored words.
TEST_F(Account, TheRecoveryPhraseIsGivenOnlyWhileThisDeviceKeepsIt) {
  Device d = enroll(account("alice"), "laptop");
  EXPECT_FALSE(zc::recovery_phrase(d.handle));
  zc::RecoveryPhrase phrase;
  phrase.words = {zc::KeyText("abandon"), zc::KeyText("ability")};
  d.state().backup.phrase = phrase;
  auto words = zc::recovery_phrase(d.handle);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, phrase.words);
}

TEST_F(Account, APushTargetIsRegisteredAndRemovedAndFailuresAreReturned) {
  Device d = enroll(account("alice"), "laptop");
  EXPECT_TRUE(zc::register_push(d.handle, "test", "https://push.example/1"));
  EXPECT_TRUE(zc::unregister_push(d.handle));
  // Set only after both calls have succeeded, so the failure below comes from this fault and not
  // from the setup.
  server->fault({{"path", "/v1/push/register"}, {"status", 500}, {"error", "down"}});
  auto failed = zc::register_push(d.handle, "test", "x");
  // Has to be an assert: error() may only be read when the result holds no value.
  ASSERT_FALSE(failed);
  // The text carries both the status and the error word of the fault, so the server's own answer
  // reaches the caller.
  EXPECT_EQ(failed.error().to_string(), "server error 500: down");
}

}  // namespace
}  // namespace messaging_test
