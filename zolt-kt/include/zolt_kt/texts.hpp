#pragma once
// The byte texts the log and its witnesses sign and hash: tree heads, cosignatures and leaves.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "merkle/merkle.hpp"
#include "zolt_kt/error.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_kt {

// Larger trees are refused: no log reaches it, and it keeps sizes far from overflow.
inline constexpr std::uint64_t kMaxTreeSize = std::uint64_t{1} << 48;

inline constexpr std::size_t kTreeHeadBytes = 60;
inline constexpr std::size_t kCosignatureBytes = 86;

struct DecodedHead {
  std::uint64_t size;
  merkle::Hash root;
};

// Size at most 2^48 ("tree size"), root base64 ("root") of 32 bytes ("root length").
[[nodiscard]] std::expected<DecodedHead, KtError> decode_head(const TreeHead& head);

// Label, NUL, size (8 bytes big-endian), root. The checks of decode_head.
[[nodiscard]] std::expected<std::array<std::uint8_t, kTreeHeadBytes>, KtError> tree_head_bytes(
    const TreeHead& head);

// Label, NUL, timestamp (8 bytes big-endian), tree head text.
[[nodiscard]] std::expected<std::array<std::uint8_t, kCosignatureBytes>, KtError> cosignature_bytes(
    const TreeHead& head, std::uint64_t timestamp);

// The compact JSON object {"body":..,"kid":..,"sig":..} that the log stores as the leaf.
std::string leaf_bytes(const zolt_proto::SignedAttestation& attestation);

// The RFC 6962 leaf hash of the leaf text.
merkle::Hash leaf_hash(const zolt_proto::SignedAttestation& attestation);

// Base64 of SHA-256 of the leaf text (no prefix byte): the key the server indexes leaves by.
std::string leaf_key(const zolt_proto::SignedAttestation& attestation);

}  // namespace zolt_kt
