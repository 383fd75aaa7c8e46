/*
 * Builds the exact bytes that are signed or hashed for the log. decode_head gates a head: its size
 * must be within the limit and its root must decode to one hash. tree_head_bytes lays that result
 * out, and cosignature_bytes puts the whole head text behind its own label and a timestamp, so a
 * bad head fails both with the same error. Leaves take a separate path: leaf_bytes gives the text
 * that leaf_hash and leaf_key each digest in their own way.
 */
#include "zolt_kt/texts.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_kt {
namespace {

// The texts have fixed widths: a label of another width would shift every field.
static_assert(zolt_proto::labels::kKtTreeHead.size() + 1 + 8 + merkle::kHashSize == kTreeHeadBytes);
// The head text goes in whole, with its own label and zero byte, hence kTreeHeadBytes here and not
// 8 + kHashSize.
static_assert(zolt_proto::labels::kKtCosignature.size() + 1 + 8 + kTreeHeadBytes == kCosignatureBytes);

template <std::size_t N>
std::size_t put_label(std::array<std::uint8_t, N>& out, std::size_t at, std::string_view label) {
  // The copy has no bounds check; the width asserts above are what keep it inside the array.
  std::copy(label.begin(), label.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  at += label.size();
  // The zero byte ends the label, so label and number cannot run into each other.
  out[at++] = 0x00;
  return at;
}

template <std::size_t N>
std::size_t put_u64(std::array<std::uint8_t, N>& out, std::size_t at, std::uint64_t value) {
  // Big-endian, highest byte first: 0x0102 becomes six zero bytes, then 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(value >> shift);
  return at;
}

}  // namespace

std::expected<DecodedHead, KtError> decode_head(const TreeHead& head) {
  // Size comes before the root, so a head with both wrong reports the tree size.
  if (head.size > kMaxTreeSize) return std::unexpected(KtError::Encoding{encoding::kTreeSize});
  auto root = zolt_proto::b64_decode(head.root);
  if (!root) return std::unexpected(KtError::Encoding{encoding::kRoot});
  auto hash = merkle::to_hash(*root);
  if (!hash) return std::unexpected(KtError::Encoding{encoding::kRootLength});
  return DecodedHead{head.size, *hash};
}

std::expected<std::array<std::uint8_t, kTreeHeadBytes>, KtError> tree_head_bytes(const TreeHead& head) {
  auto decoded = decode_head(head);
  if (!decoded) return std::unexpected(decoded.error());
  std::array<std::uint8_t, kTreeHeadBytes> out{};
  std::size_t at = put_label(out, 0, zolt_proto::labels::kKtTreeHead);
  at = put_u64(out, at, decoded->size);
  std::copy(decoded->root.begin(), decoded->root.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

std::expected<std::array<std::uint8_t, kCosignatureBytes>, KtError> cosignature_bytes(
    const TreeHead& head, std::uint64_t timestamp) {
  auto head_text = tree_head_bytes(head);
  if (!head_text) return std::unexpected(head_text.error());
  std::array<std::uint8_t, kCosignatureBytes> out{};
  std::size_t at = put_label(out, 0, zolt_proto::labels::kKtCosignature);
  at = put_u64(out, at, timestamp);
  std::copy(head_text->begin(), head_text->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

// The record writer's canonical text: the log hashes exactly these bytes.
std::string leaf_bytes(const zolt_proto::SignedAttestation& attestation) {
  return attestation.to_json();
}

merkle::Hash leaf_hash(const zolt_proto::SignedAttestation& attestation) {
  return merkle::leaf_hash(crypto::view(leaf_bytes(attestation)));
}

std::string leaf_key(const zolt_proto::SignedAttestation& attestation) {
  // Hashes the leaf text directly with SHA-256 instead of going through merkle::leaf_hash.
  return zolt_proto::b64_encode(crypto::sha256(crypto::view(leaf_bytes(attestation))));
}

}  // namespace zolt_kt
