// The link text and the confirmation code: the formats every device must read and compute alike.

#include "zolt_client/linking/codes.hpp"

#include <gtest/gtest.h>

#include "zolt_client/state/link.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_proto/labels.hpp"

namespace {

using zolt_client::linking::link_code;
using zolt_client::linking::link_text;
using zolt_client::linking::parse_qr;
using zolt_client::linking::ParsedLink;

const std::string kId(64, 'a');
const std::string kUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

TEST(LinkLabels, WidthsAreFixed) {
  // Both belong to the wire format: another width is another protocol.
  EXPECT_EQ(zolt_proto::labels::kLinkCode.size(), 17u);
  EXPECT_EQ(zolt_proto::labels::kLinkBundleDrop.size(), 19u);
}

TEST(LinkText, IsWrittenAsTheTemplateAndReadBack) {
  const std::string text = link_text(kId, "ann@zolt.test/laptop", "KEY==");
  EXPECT_EQ(text, "zolt-link:v1:" + kId + ":ann@zolt.test/laptop:KEY==");
  EXPECT_EQ(parse_qr(text), (ParsedLink{kId, "ann@zolt.test/laptop", "KEY=="}));
}

TEST(LinkText, AcceptedForms) {
  struct Case {
    std::string text;
    ParsedLink parsed;
  } cases[] = {
      {" \t\r\nzolt-link:v1:" + kId + ":ann@zolt.test/laptop:K==\n ", {kId, "ann@zolt.test/laptop", "K=="}},
      // U+3000 and U+00A0 are white space too (pasted from a message)
      {"\u3000zolt-link:v1:" + kId + ":ann@zolt.test/laptop:K==\u00a0", {kId, "ann@zolt.test/laptop", "K=="}},
      {"zolt-link:v1:" + kUpper + ":ann@zolt.test/laptop:K", {kUpper, "ann@zolt.test/laptop", "K"}},
      {"zolt-link:v1:" + kId + ":ann@zolt.test/laptop:", {kId, "ann@zolt.test/laptop", ""}},
      // the device part ends at the first ':'; the rest is the key text, colons and all
      {"zolt-link:v1:" + kId + ":ann@zolt.test/lap:top:K", {kId, "ann@zolt.test/lap", "top:K"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_qr(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.parsed) << c.text;
  }
}

TEST(LinkText, RefusedForms) {
  const std::string dev = ":ann@zolt.test/laptop:K==";
  const std::string refused[] = {
      "",
      "zolt-link:v1",
      "ZOLT-LINK:V1:" + kId + dev,
      "zolt-link:v2:" + kId + dev,
      "zolt-link:v1:" + std::string(63, 'a') + dev,
      "zolt-link:v1:" + std::string(65, 'a') + dev,
      "zolt-link:v1:" + std::string(63, 'a') + "g" + dev,
      "zolt-link:v1:" + std::string(63, 'a') + " " + dev,
      "zolt-link:v1:" + kId,
      "zolt-link:v1:" + kId + ":ann@zolt.test/laptop",
      "zolt-link:v1:" + kId + ":annzolt.test/laptop:K",
      "zolt-link:v1:" + kId + ":ann@zolt.test:K",
      "zolt-link:v1:" + kId + "::K",
      "x zolt-link:v1:" + kId + dev,
  };
  for (const auto& text : refused) {
    auto parsed = parse_qr(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_string(), "not a ZOLT link code") << text;
  }
}

TEST(LinkCode, PinnedValueAndFields) {
  zolt_proto::SignedAttestation a{R"({"a":1})", "kid-a", "c2lnQQ=="};
  zolt_proto::SignedAttestation b{R"({"b":2})", "kid-b", "c2lnQg=="};
  // SHA-256 over the eight length-prefixed fields, computed apart from this code
  EXPECT_EQ(link_code(kId, a, b, "PUBA", "PUBB"), "403724");

  // the key ids do not count
  auto a2 = a, b2 = b;
  a2.kid = "other";
  b2.kid = "";
  EXPECT_EQ(link_code(kId, a2, b2, "PUBA", "PUBB"), "403724");

  // every other field does, and so does a swap of the two sides
  const std::string base = link_code(kId, a, b, "PUBA", "PUBB");
  auto changed = [](zolt_proto::SignedAttestation s, std::string zolt_proto::SignedAttestation::*f) {
    (s.*f) += "x";
    return s;
  };
  const std::string others[] = {
      link_code(std::string(64, 'b'), a, b, "PUBA", "PUBB"),
      link_code(kId, changed(a, &zolt_proto::SignedAttestation::body), b, "PUBA", "PUBB"),
      link_code(kId, changed(a, &zolt_proto::SignedAttestation::sig), b, "PUBA", "PUBB"),
      link_code(kId, a, changed(b, &zolt_proto::SignedAttestation::body), "PUBA", "PUBB"),
      link_code(kId, a, changed(b, &zolt_proto::SignedAttestation::sig), "PUBA", "PUBB"),
      link_code(kId, a, b, "PUBa", "PUBB"),
      link_code(kId, a, b, "PUBA", "PUBB="),
      link_code(kId, b, a, "PUBB", "PUBA"),
      // the length prefixes keep a moved boundary apart
      link_code(kId, a, b, "PUB", "APUBB"),
  };
  for (const auto& code : others) EXPECT_NE(code, base);
  for (const auto& code : others) EXPECT_EQ(code.size(), 6u);
}

TEST(LinkCode, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(zolt_client::link::format_code(123), "000123");
  EXPECT_EQ(zolt_client::link::format_code(1000000), "000000");
  EXPECT_EQ(zolt_client::link::format_code(0xFFFFFFFFu), "967295");
}

TEST(LinkBundleDrop, IdOfAChunk) {
  // SHA-256 of "ZOLT-LINK-BUNDLE-v1:<link id>:10", computed apart from this code
  EXPECT_EQ(zolt_client::sync::bundle_drop_id(std::string(64, 'b'), 10),
            "964c1d3a6a4c0353a052bf875e1f75c493216449a9e599e4ca2f32563d3bdb04");
}

}  // namespace
