/*
 * Pins the exact text each listed error renders to and which errors count as worth retrying. One
 * table pairs errors with their strings and runs each through both to_string and to_text. The
 * other tests turn protocol and core failures into client errors, and probe is_retryable on both
 * sides of its status limits.
 */
#include "zolt_client/base/error.hpp"

#include <gtest/gtest.h>

#include "zolt_proto/error.hpp"

namespace zolt_client {
namespace {

TEST(Error, DisplayTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error::network("timed out"), "network: timed out"},
      {Error::not_authorized("bad sig"), "not authorized: bad sig"},
      {Error::server(503, ""), "server error 503: "},
      {Error::server(429, "slow down"), "server error 429: slow down"},
      {Error::conflict(), "conflict: another change reached the server first; try again"},
      {Error::not_found(), "not found"},
      {Error::protocol("bad response: x"), "protocol: bad response: x"},
      {Error::security("signature does not verify"), "security: signature does not verify"},
      {Error::key_changed("bob@example.org"),
       "bob@example.org's keys changed; compare safety numbers, then accept the change to keep messaging"},
      {Error::crypto("mls: no such conversation"), "crypto: mls: no such conversation"},
      {Error::storage("encrypt"), "storage: encrypt"},
      {Error::invalid("not signed in"), "not signed in"},
      {Error::queued("offline"), "queued: offline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // Rendered from a temporary copy: c is const, so the call works on an object of its own and
    // the table entry stays whole.
    EXPECT_EQ(Error(c.error).to_text(), c.text);
  }
}

TEST(Error, ConversionsKeepOnlyTheRenderedText) {
  // A bad signature from the protocol layer must come out as a security error, not as a protocol
  // one, while core text gets the crypto prefix.
  zolt_proto::ProtoError proto{zolt_proto::ProtoError::BadSignature{}};
  EXPECT_EQ(Error::from_proto(proto).to_string(), "security: signature does not verify");
  EXPECT_EQ(Error::from_core_text("no such conversation").to_string(), "crypto: no such conversation");
}

TEST(Error, Retryable) {
  EXPECT_TRUE(Error::network("x").is_retryable());
  EXPECT_TRUE(Error::conflict().is_retryable());
  for (std::uint16_t s : {429, 500, 503, 599}) EXPECT_TRUE(Error::server(s, "").is_retryable()) << s;
  // 499 and 600 lie just outside the 5xx range; 507 lies inside it and is still refused, so the
  // rule is not simply "429 or any 5xx".
  for (std::uint16_t s : {400, 403, 428, 499, 507, 600})
    EXPECT_FALSE(Error::server(s, "").is_retryable()) << s;
  EXPECT_FALSE(Error::not_found().is_retryable());
  EXPECT_FALSE(Error::not_authorized("").is_retryable());
  EXPECT_FALSE(Error::storage("x").is_retryable());
  EXPECT_FALSE(Error::queued("x").is_retryable());
}

}  // namespace
}  // namespace zolt_client
