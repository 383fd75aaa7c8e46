// What the rich page changes of the account's own things, made durable before the answer: the own
// picture's rules and stamps, the home's picture handed over once, and a conversation's receipt
// settings.

#include "zolt_client/rich_send/keep.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace rich_send = zolt_client::rich_send;
using integration::Device;
using zolt_client::Error;

crypto::Bytes bytes_of(std::string_view text) {
  return crypto::Bytes(text.begin(), text.end());
}

// Gives each test a newly enrolled device on the shared server. The tests reopen it to check the
// outcome, so a change held in memory alone would fail them.
class Keep : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only; without this check,
    // enrolling would go on with a broken fixture.
    if (HasFatalFailure()) return;
    d = integration::enroll_or_fail(*server, server->new_account("kim"), "laptop");
    ASSERT_TRUE(d.handle.state);
  }
  Device d;
};

TEST_F(Keep, AnOwnPictureIsAnImageOfAtMost48KiBStampedAndKept) {
  std::string jpeg(zolt_client::Avatar::max_bytes, 'j');
  // The first three bytes make this a JPEG by its signature; the rest is filler that brings it to
  // the size limit exactly.
  jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF';
  // The length 16 is given because the literal holds zero bytes, and a plain C string would end at
  // the first of them. With the filler the picture has 36 bytes.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(20, 'w');
  const Error refused = Error::invalid("picture must be a JPEG, PNG or WebP under 48 KiB");
  struct Case {
    const char* name;
    std::string picture;
    bool taken;
  };
  const Case cases[] = {
      {"a JPEG of exactly 48 KiB", jpeg, true},
      {"a WebP", webp, true},
      {"one byte over", jpeg + "j", false},
      {"no bytes", "", false},
      {"a GIF", "GIF89a......", false},
      {"only the start of a PNG's signature", std::string("\x89PNG", 4) + "rest", false},
  };
  // Set once, before the loop: the accepted JPEG runs first and has to clear it.
  d.state().rich.profile.from_home = "aG9tZQ==";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the whole profile, to show that a refused picture changes nothing in it.
    const auto before = d.state().rich.profile;
    // Fixes the time, so that the stamp can be compared exactly.
    zolt_proto::FixedClock clock(1'700'000'000'000);
    auto set = rich_send::set_own_picture(d.state(), bytes_of(c.picture));
    if (!c.taken) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), refused);
      EXPECT_EQ(d.state().rich.profile, before);
      continue;
    }
    ASSERT_TRUE(set) << set.error().to_string();
    auto again = integration::reopen(d);
    ASSERT_TRUE(again) << again.error();
    const auto& kept = again->state().rich.profile;
    ASSERT_TRUE(kept.mine);
    EXPECT_EQ(kept.mine->b64, zolt_proto::b64_encode(bytes_of(c.picture)));
    EXPECT_EQ(kept.mine->ts, 1'700'000'000'000u);
    EXPECT_EQ(kept.removed_at, 0u);
    EXPECT_FALSE(kept.from_home) << "a picture of one's own replaces the home's";
  }

  // Removed: stamped as removed, and on disk so.
  zolt_proto::FixedClock clock(1'700'000'100'000);
  // An empty optional removes the picture. The clock now stands 100,000 ms later, so removed_at
  // cannot be mistaken for the picture's own stamp.
  ASSERT_TRUE(rich_send::set_own_picture(d.state(), std::nullopt));
  auto again = integration::reopen(d);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->state().rich.profile.mine);
  EXPECT_EQ(again->state().rich.profile.removed_at, 1'700'000'100'000u);
}

TEST_F(Keep, TheHomesPictureIsHandedOverOnceAndTheHandingOverIsKept) {
  d.state().rich.profile.from_home = "aG9tZQ==";
  EXPECT_EQ(rich_send::take_home_picture(d.state()), std::optional<std::string>("aG9tZQ=="));
  // The first call clears the stored picture, so the second finds nothing.
  EXPECT_EQ(rich_send::take_home_picture(d.state()), std::nullopt);
  // Reopening shows that the cleared value was saved too, so a restart does not hand the picture
  // over again.
  auto again = integration::reopen(d);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->state().rich.profile.from_home);
}

TEST_F(Keep, AConversationsReceiptSettingsAreStampedPastTheHeldStampAndKept) {
  const std::string conversation(32, 'c');
  // The conversation is not in the state yet, so there is nothing to set receipts for.
  EXPECT_EQ(
      rich_send::set_conversation_receipts(d.state(), d.client(), conversation, true, std::nullopt).error(),
      Error::not_found());
  d.state().conversations[conversation].id = conversation;
  // A stamp of another device's clock, ahead of this one's: the change still moves past it.
  const std::uint64_t ahead = zolt_client::now_ms() + 60'000;
  d.state().rich.receipts.settings.updated = ahead;
  ASSERT_TRUE(rich_send::set_conversation_receipts(d.state(), d.client(), conversation, true, std::nullopt));
  {
    auto again = integration::reopen(d);
    ASSERT_TRUE(again) << again.error();
    const auto& settings = again->state().rich.receipts.settings;
    ASSERT_TRUE(settings.conversations.contains(conversation));
    EXPECT_EQ(settings.conversations.at(conversation),
              (zolt_client::ConversationReceipts{true, std::nullopt}));
    // The current time alone would fall about 60,000 ms short of this, so the new stamp has to
    // take the held one into account.
    EXPECT_GT(settings.updated, ahead);
  }
  // Both null: the account's own settings hold there again.
  ASSERT_TRUE(
      rich_send::set_conversation_receipts(d.state(), d.client(), conversation, std::nullopt, std::nullopt));
  auto again = integration::reopen(d);
  ASSERT_TRUE(again) << again.error();
  // The conversation's entry is erased, not kept with two empty values.
  EXPECT_FALSE(again->state().rich.receipts.settings.conversations.contains(conversation));
}

}  // namespace
