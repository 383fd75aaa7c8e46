#pragma once
// Checking a home's attestation of a device against the keys that home publishes.

#include <cstdint>
#include <expected>
#include <string>

#include "crypto/bytes.hpp"
#include "zolt_proto/error.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_proto {

// Attestations may be issued up to this many seconds in the future (clock difference); none is
// tolerated after expiry.
inline constexpr std::uint64_t kIssuedLeewaySeconds = 300;

inline constexpr std::size_t kDropKeyBytes = 1216;

// The home named in the body, without checking signature, version, identity or time: tells the
// caller whose keys to fetch. BadEncoding "attestation json", or InvalidIdentity with the home.
[[nodiscard]] std::expected<std::string, ProtoError> parse_attestation(
    const SignedAttestation& signed_attestation);

// Full check against the expected home's keys at time `now` (unix seconds); returns the body read
// as an Attestation. The signature is checked before the body is read.
[[nodiscard]] std::expected<Attestation, ProtoError> verify_attestation(
    const SignedAttestation& signed_attestation, const HomeKeys& home_keys, std::uint64_t now);

// The signed message: label, NUL, body bytes.
crypto::Bytes attestation_signing_text(std::string_view body);

}  // namespace zolt_proto
