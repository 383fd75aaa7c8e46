// The plain rules of rich sends.

#include "zolt_client/rich_send/rules.hpp"

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace rich_send = zolt_client::rich_send;
using zolt_client::Error;

TEST(Rules, ExpiryStartsAtTheEarlierOfNowAndTheStamp) {
  // The clock stands at 1,000,000 ms, so the stamp 5000 lies before now and 9,000,000 after it.
  zolt_proto::FixedClock clock(1'000'000);
  EXPECT_EQ(rich_send::expiry_ms(5000, std::nullopt), std::nullopt);
  EXPECT_EQ(rich_send::expiry_ms(5000, 60), 65000u);
  EXPECT_EQ(rich_send::expiry_ms(9'000'000, 60), 1'060'000u);  // a stamp from the future does not push it out
  // This ttl is too large to turn into milliseconds, so the span itself is capped.
  EXPECT_EQ(rich_send::expiry_ms(5000, ~std::uint64_t{0}), ~std::uint64_t{0});
  // This ttl still multiplies without overflow, to 615 below the maximum; adding 5000 would pass
  // it, so the sum is capped.
  EXPECT_EQ(rich_send::expiry_ms(5000, ~std::uint64_t{0} / 1000), ~std::uint64_t{0});
}

TEST(Rules, TimerPresetsAndTextLimits) {
  for (std::uint64_t t : {300u, 3600u, 86400u, 604800u, 2419200u}) EXPECT_EQ(*rich_send::timer_preset(t), t);
  EXPECT_EQ(*rich_send::timer_preset(0), std::nullopt);
  EXPECT_EQ(*rich_send::timer_preset(std::nullopt), std::nullopt);
  // 7200 lies between two presets and 2419201 is one past the longest, so nothing is rounded to a
  // neighbour.
  for (std::uint64_t t : {1u, 7200u, 2419201u})
    EXPECT_EQ(rich_send::timer_preset(t).error(), Error::invalid("disappearing timer must be a preset"));

  const Error limit = Error::invalid("messages are 1..16384 bytes");
  EXPECT_TRUE(rich_send::check_text(std::string(16384, 'a')));
  EXPECT_TRUE(rich_send::check_text(" x "));
  for (const std::string& bad : {std::string(16385, 'a'), std::string(), std::string(" \n\t\r\n"),
                                 std::string("\xE3\x80\x80\xC2\xA0")})  // ideographic and no-break spaces
    EXPECT_EQ(rich_send::check_text(bad).error(), limit);
}

TEST(Rules, Reactions) {
  std::string thirteen;
  // The 39 bytes stay under the limit of 48, so it is the limit of 12 characters that refuses this
  // one.
  for (int i = 0; i < 13; ++i) thirteen += "\xE2\x9C\x85";  // 13 three-byte characters, 39 bytes
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"\xF0\x9F\x91\x8D", true},            // U+1F44D
      {"+1", false},                         // ASCII
      {"1\xEF\xB8\x8F\xE2\x83\xA3", false},  // keycap one starts with an ASCII digit
      {thirteen, false},
      {"\xC2\xA0", true},   // U+00A0
      {"\xC2\x9F", false},  // C1 control
      {"", false},
      {"\xF0\x9F", false},  // cut off
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rich_send::valid_reaction(c.text), c.ok) << c.text;
  }
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "\xF0\x9F\x98\x80";  // 48 bytes, 12 characters
  // Both limits are met exactly here; the character added next passes both, with 50 bytes and 13
  // characters.
  EXPECT_TRUE(rich_send::valid_reaction(twelve));
  EXPECT_FALSE(rich_send::valid_reaction(twelve + "\xC2\xA0"));
}

TEST(Rules, TaskRequestFallback) {
  zolt_client::TaskRequest r;
  r.title = "Deploy?";
  // The key comes first and the label second, while the fallback prints them as label [key].
  r.options = {{"yes", "Yes", ""}, {"no", "No", ""}};
  r.free_text = true;
  EXPECT_EQ(
      rich_send::task_request_fallback(r, " \n "),
      "Deploy?\nOptions: Yes [yes] \xC2\xB7 No [no] \xC2\xB7 a typed answer\n(answer in ZOLT 0.11 or later)");
  r.free_text = false;
  // Typed text takes the title's place. The no-break space and newline at its end are trimmed, the
  // two leading spaces stay.
  EXPECT_EQ(rich_send::task_request_fallback(r, "  Ship it?\xC2\xA0\n"),
            "  Ship it?\nOptions: Yes [yes] \xC2\xB7 No [no]\n(answer in ZOLT 0.11 or later)");
}

TEST(Rules, RosterDigestsSortAndCoverTheirParts) {
  const std::string members = "a@x/1,b@x/2";
  // The members are given out of order and must still match the hash of the sorted list.
  EXPECT_EQ(rich_send::timer_roster_digest({"b@x/2", "a@x/1"}),
            zolt_proto::b64_encode(crypto::sha256(crypto::view(members))));
  // An empty roster still has a digest: the 32 bytes of SHA-256 make 44 base64 characters with
  // padding.
  EXPECT_EQ(rich_send::timer_roster_digest({}).size(), 44u);
  EXPECT_EQ(rich_send::profile_roster_digest(7, 0, {"b@x/2", "a@x/1"}),
            zolt_proto::b64_encode(crypto::sha256(crypto::view("7|0|" + members))));
  // The same numbers swapped hash different texts, 7|0|a@x/1 and 0|7|a@x/1, so a picture and a
  // removal are not confused.
  EXPECT_NE(rich_send::profile_roster_digest(7, 0, {"a@x/1"}),
            rich_send::profile_roster_digest(0, 7, {"a@x/1"}));
}

}  // namespace
