#pragma once
// Whether a log leaf is an attestation its home really issued.

#include <expected>

#include "zolt_kt/error.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_kt {

// The body must read as an Attestation ("body json") and pass the full attestation check
// against the home's keys at its own issue time: a leaf stays valid after its attestation has
// expired. Any failure is the leaf error carrying the reason.
[[nodiscard]] std::expected<zolt_proto::Attestation, KtError> check_leaf(
    const zolt_proto::SignedAttestation& leaf, const zolt_proto::HomeKeys& home_keys);

}  // namespace zolt_kt
