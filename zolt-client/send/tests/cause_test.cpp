// The engine's refusals reach the client's errors by kind, while a person still reads the engine's
// own words.

#include <gtest/gtest.h>

#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

// Provokes five refusals from a real engine and checks what each looks like as a client error: its
// kind, its full text, and the cause with its detail. The order of the calls matters, because the
// first self-update leaves a commit pending, the second is refused for it, and discarding it lets
// the removals be refused for their own reasons.
TEST(EngineCause, RefusalsReachTheClientByKind) {
  auto engine = CoreMls::create("alice@home.test/laptop");
  ASSERT_TRUE(engine) << engine.error().to_string();
  State state;
  state.device_id = "alice@home.test/laptop";
  state.mls = *engine;
  auto group = state.mls->create_conversation(std::nullopt);
  ASSERT_TRUE(group);
  MlsConversation& g = **group;
  ASSERT_TRUE(g.self_update());

  auto second = g.self_update();
  ASSERT_FALSE(second);
  // Unlike the calls on the group, load_group already returns a client error, so the table takes
  // it without from_core_text.
  auto missing = load_group(state, std::string(32, 'a'));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(g.discard_pending());
  auto stranger = g.remove_members({"bob@home.test/phone"});
  ASSERT_FALSE(stranger);
  auto nobody = g.remove_members({});
  ASSERT_FALSE(nobody);
  auto bad_identity = CoreMls::create("not an identity");
  ASSERT_FALSE(bad_identity);

  struct Case {
    Error error;
    MlsError::Kind kind;
    std::string detail;
    std::string text;
  };
  // The errors are moved out of the results above, so those results must not be read for their
  // messages from here on.
  const Case cases[] = {
      {Error::from_core_text(std::move(second.error())), MlsError::Kind::CommitPending, "",
       "crypto: a commit is already pending; confirm or discard it first"},
      {std::move(missing.error()), MlsError::Kind::NoSuchConversation, "", "crypto: no such conversation"},
      {Error::from_core_text(std::move(stranger.error())), MlsError::Kind::NotMember, "bob@home.test/phone",
       "crypto: bob@home.test/phone is not a member of this conversation"},
      {Error::from_core_text(std::move(nobody.error())), MlsError::Kind::Mls, "no members to remove",
       "crypto: mls: no members to remove"},
      {std::move(bad_identity.error()), MlsError::Kind::InvalidIdentity, "not an identity",
       "crypto: invalid identity not an identity: expected account@home/device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), Error::Kind::Crypto);
    EXPECT_EQ(c.error.to_string(), c.text);
    // This has to stop the test on null, since the next two checks dereference the cause.
    ASSERT_NE(c.error.mls_cause(), nullptr);
    EXPECT_EQ(c.error.mls_cause()->kind, c.kind);
    EXPECT_EQ(c.error.mls_cause()->detail, c.detail);
    EXPECT_TRUE(c.error.mls_refused(c.kind));
  }
  // The kind, not the words, tells a pending commit from any other refusal.
  EXPECT_FALSE(cases[1].error.mls_refused(MlsError::Kind::CommitPending));
  // An error built from the same words has no cause, so matching on text cannot stand in for the
  // kind.
  EXPECT_EQ(Error::crypto("a commit is already pending; confirm or discard it first").mls_cause(), nullptr);
}

}  // namespace
}  // namespace zolt_client
