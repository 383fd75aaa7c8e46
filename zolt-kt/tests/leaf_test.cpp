/*
 * Runs check_leaf on attestations signed by one fixture home and compares the result or the exact
 * error text. The cases part what makes a leaf invalid, such as a bad body, home, key id or
 * signature, from what does not, such as an expiry that has passed.
 */
#include "zolt_kt/leaf.hpp"

#include <gtest/gtest.h>

#include "home_fixture.hpp"

namespace {

using kt_test::Body;
using zolt_kt::KtError;

const kt_test::Home kHome = kt_test::home("a.example", 1);

TEST(CheckLeaf, ValidLeafYieldsTheAttestation) {
  const auto got = zolt_kt::check_leaf(kHome.sign(Body{}.json()), kHome.keys());
  ASSERT_TRUE(got) << got.error();
  // The id is put together from the body's user, home and device.
  EXPECT_EQ(got->device_id(), "alice@a.example/phone");
  EXPECT_EQ(got->issued, 1000u);
}

TEST(CheckLeaf, ExpiredAttestationIsStillAValidLeaf) {
  // Checked at its own issue time, only issued <= expires is left of the validity window.
  Body body;
  // Equal times are the edge that still passes; with 4999 the window would end before it starts.
  body.issued = 5000;
  body.expires = 5000;
  EXPECT_TRUE(zolt_kt::check_leaf(kHome.sign(body.json()), kHome.keys()));
  body.expires = 4999;
  EXPECT_EQ(zolt_kt::check_leaf(kHome.sign(body.json()), kHome.keys()).error(),
            KtError::Leaf{"attestation expired or not yet valid"});
}

TEST(CheckLeaf, Failures) {
  Body v2;
  v2.v = 2;
  Body other_home;
  other_home.home = "b.example";
  auto tampered = kHome.sign(Body{}.json());
  // The closing brace becomes a space and a new brace follows. The JSON still means the same, but
  // the bytes differ from the signed ones, so the signature has to fail and not the parser.
  tampered.body.back() = ' ';
  tampered.body += "}";
  auto unknown_kid = kHome.sign(Body{}.json());
  // The signature itself stays good; only the lookup of the key can fail.
  unknown_kid.kid = "nope";
  const std::pair<zolt_proto::SignedAttestation, const char*> cases[] = {
      {kHome.sign("not json"), "leaf is not a valid home attestation: body json"},
      {kHome.sign("{\"v\":1}"), "leaf is not a valid home attestation: body json"},
      {kHome.sign(Body{}.json() + "x"), "leaf is not a valid home attestation: body json"},
      {kHome.sign(v2.json()), "leaf is not a valid home attestation: bad encoding: attestation version"},
      {kHome.sign(other_home.json()),
       "leaf is not a valid home attestation: attestation is for b.example, expected a.example"},
      {tampered, "leaf is not a valid home attestation: signature does not verify"},
      {unknown_kid, "leaf is not a valid home attestation: unknown home key nope"},
  };
  for (const auto& [leaf, text] : cases) {
    auto got = zolt_kt::check_leaf(leaf, kHome.keys());
    ASSERT_FALSE(got) << leaf.body;
    EXPECT_TRUE(got.error().is<KtError::Leaf>());
    // to_string puts a fixed prefix before the reason, while the KtError::Leaf value compared
    // above holds the reason alone.
    EXPECT_EQ(got.error().to_string(), text) << leaf.body;
  }
  // White space after the body object is allowed.
  EXPECT_TRUE(zolt_kt::check_leaf(kHome.sign(Body{}.json() + " \n"), kHome.keys()));
}

}  // namespace
