/*
 * Checks a log leaf in two steps: the body is read for its issue time, then the attestation is
 * verified as of that time.
 */
#include "zolt_kt/leaf.hpp"

#include "zolt_proto/attestation.hpp"

namespace zolt_kt {

std::expected<zolt_proto::Attestation, KtError> check_leaf(const zolt_proto::SignedAttestation& leaf,
                                                           const zolt_proto::HomeKeys& home_keys) {
  const auto body = zolt_proto::Attestation::from_json(leaf.body);
  if (!body) return std::unexpected(KtError::Leaf{kBodyJson});
  // Passing `issued` instead of the current time keeps old leaves valid.
  auto verified = zolt_proto::verify_attestation(leaf, home_keys, body->issued);
  if (!verified) return std::unexpected(KtError::Leaf{verified.error().to_string()});
  return std::move(*verified);
}

}  // namespace zolt_kt
