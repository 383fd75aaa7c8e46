// The account operations the application shell uses: the conversation list, the kept recovery
// phrase and the push registration.

#include "zolt_client/send/account.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zolt_client/state/state.hpp"

namespace messaging_test {
namespace {

namespace client = zolt_client;

class Account : public Messaging {};

TEST_F(Account, ConversationsAreListedNewestFirstWithTiesInIdOrder) {
  Device d = enroll(account("alice"), "laptop");
  // The ids b and c share the timestamp 9, so the id decides between them; a has 5 and comes last
  // although it was inserted first.
  for (const auto& [id, ts] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}, {"b", 9}, {"c", 9}}) {
    auto& conv = d.state().conversations[id];
    conv.id = id;
    conv.last_ts = ts;
  }
  std::vector<std::string> order;
  for (const auto& c : client::conversations(d.handle)) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(Account, TheRecoveryPhraseIsGivenOnlyWhileThisDeviceKeepsIt) {
  Device d = enroll(account("alice"), "laptop");
  // A newly enrolled device holds no phrase, so the call yields nothing until backup.phrase is set
  // below.
  EXPECT_FALSE(client::recovery_phrase(d.handle));
  client::RecoveryPhrase phrase;
  // Two words are enough here: the stored words are expected back unchanged, in the same order.
  phrase.words = {client::KeyText("abandon"), client::KeyText("ability")};
  d.state().backup.phrase = phrase;
  auto words = client::recovery_phrase(d.handle);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, phrase.words);
}

TEST_F(Account, APushTargetIsRegisteredAndRemovedAndFailuresAreReturned) {
  Device d = enroll(account("alice"), "laptop");
  EXPECT_TRUE(client::register_push(d.handle, "test", "https://push.example/1"));
  EXPECT_TRUE(client::unregister_push(d.handle));
  // Set only after both successful calls, so the fault hits just the next registration. Its status
  // 500 and error "down" both appear in the expected text.
  server->fault({{"path", "/v1/push/register"}, {"status", 500}, {"error", "down"}});
  auto failed = client::register_push(d.handle, "test", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "server error 500: down");
}

}  // namespace
}  // namespace messaging_test
