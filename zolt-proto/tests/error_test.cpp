/*
 * Checks the error type shared by the other tests: its display texts, its equality and access to
 * the stored case.
 */
#include "zolt_proto/error.hpp"

#include <gtest/gtest.h>

namespace {

using zolt_proto::ProtoError;

TEST(ProtoError, DisplayTexts) {
  const std::pair<ProtoError, const char*> cases[] = {
      {ProtoError::InvalidIdentity{"a@b"}, "invalid identity a@b"},
      {ProtoError::InvalidIdentity{""}, "invalid identity "},
      {ProtoError::BadEncoding{"base64"}, "bad encoding: base64"},
      {ProtoError::BadEncoding{"home key"}, "bad encoding: home key"},
      {ProtoError::BadSignature{}, "signature does not verify"},
      {ProtoError::UnknownHomeKey{"k1"}, "unknown home key k1"},
      {ProtoError::Expired{}, "attestation expired or not yet valid"},
      {ProtoError::WrongHome{"b.example", "a.example"}, "attestation is for b.example, expected a.example"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(ProtoError, CasesCompareByKindAndValue) {
  EXPECT_EQ(ProtoError(ProtoError::BadEncoding{"base64"}), ProtoError(ProtoError::BadEncoding{"base64"}));
  EXPECT_NE(ProtoError(ProtoError::BadEncoding{"base64"}), ProtoError(ProtoError::BadEncoding{"mls key"}));
  // Both hold "x", yet they differ because the kind is compared too.
  EXPECT_NE(ProtoError(ProtoError::InvalidIdentity{"x"}), ProtoError(ProtoError::UnknownHomeKey{"x"}));
  const ProtoError e = ProtoError::WrongHome{"b", "a"};
  ASSERT_TRUE(e.is<ProtoError::WrongHome>());
  // The attested home comes first in WrongHome and the expected one second.
  EXPECT_EQ(e.get<ProtoError::WrongHome>()->attested, "b");
  // Asking for a kind that is not stored gives a null pointer.
  EXPECT_EQ(e.get<ProtoError::Expired>(), nullptr);
}

}  // namespace
