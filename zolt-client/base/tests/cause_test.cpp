// The client's error with its cause, linked against the base layer alone: no MLS engine behind it.

#include <gtest/gtest.h>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"

namespace zolt_client {
namespace {

TEST(ErrorCause, KeptBesideTheTextAndNeverShown) {
  const Error refused = Error::from_core_text(
      MlsError(MlsError::Kind::NotMember, "bob@home.test/phone is not a member of this conversation",
               "bob@home.test/phone"));
  const Error said = Error::from_core_text("bob@home.test/phone is not a member of this conversation");
  EXPECT_EQ(refused.to_string(), "crypto: bob@home.test/phone is not a member of this conversation");
  EXPECT_EQ(refused, said);  // errors compare by what they say
  EXPECT_EQ(said.mls_cause(), nullptr);
  const Error copied = refused;
  ASSERT_NE(copied.mls_cause(), nullptr);
  EXPECT_TRUE(copied.mls_refused(MlsError::Kind::NotMember));
  EXPECT_EQ(copied.mls_cause()->detail, "bob@home.test/phone");

  // A failure known only by its text, as an engine's stand-in gives it.
  std::expected<void, MlsError> other = std::unexpected(std::string("no engine"));
  EXPECT_EQ(Error::from_core_text(std::move(other.error())).mls_cause()->kind, std::nullopt);

  const Error cut = Error::unread_reply("bad response: request or response body error");
  EXPECT_EQ(cut.to_string(), "protocol: bad response: request or response body error");
  EXPECT_TRUE(cut.reply_unread());
  EXPECT_FALSE(Error::protocol("bad response: request or response body error").reply_unread());
}

// The MLS library's class rides in the cause, and says whose doing a refused message was.
TEST(ErrorCause, TheLibrarysClassSaysWhoseDoingARefusedMessageWas) {
  using Class = MlsError::Class;
  using Fault = Error::MessageFault;
  const struct {
    std::optional<Class> library;
    Fault fault;
  } cases[] = {
      {Class::Decode, Fault::sender},  {Class::Validation, Fault::sender}, {Class::State, Fault::this_device},
      {Class::Crypto, Fault::unknown}, {std::nullopt, Fault::unknown},
  };
  for (const auto& c : cases) {
    const Error e =
        Error::from_core_text(MlsError(MlsError::Kind::Mls, "mls: refused", "refused", 0, c.library));
    EXPECT_EQ(e.mls_class(), c.library);
    EXPECT_EQ(e.message_fault(), c.fault);
    EXPECT_EQ(e.to_string(), "crypto: mls: refused");
  }
  // Without a cause of the library nobody is named.
  EXPECT_EQ(Error::from_core_text("mls: refused").message_fault(), Fault::unknown);
  EXPECT_EQ(Error::from_core_text(MlsError(MlsError::Kind::NoSuchConversation, "no such conversation"))
                .message_fault(),
            Fault::unknown);
  EXPECT_EQ(Error::protocol("bad response").mls_class(), std::nullopt);
}

}  // namespace
}  // namespace zolt_client
