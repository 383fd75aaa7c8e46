/*
 * Checks Merkle proofs against tree heads. The inclusion entry points narrow down to
 * verify_inclusion_of_hash, which takes a leaf hash, while verify_consistency first settles the
 * cases that need no proof. Both decode base64 texts through decode_proof and decode_head, pass
 * the results to the merkle functions, and report the first failure as a KtError.
 */
#include "zolt_kt/proofs.hpp"

#include "zolt_kt/texts.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_kt {
namespace {

// Base64 of whole 32-byte hashes; `length_word` names the proof when its length is wrong.
std::expected<std::vector<merkle::Hash>, KtError> decode_proof(const std::string& text,
                                                               const char* length_word) {
  auto bytes = zolt_proto::b64_decode(text);
  if (!bytes) return std::unexpected(KtError::Encoding{encoding::kProof});
  auto hashes = merkle::split_hashes(*bytes);
  if (!hashes) return std::unexpected(KtError::Encoding{length_word});
  return std::move(*hashes);
}

}  // namespace

std::expected<void, KtError> verify_inclusion_of_hash(const TreeHead& head, const merkle::Hash& leaf,
                                                      const InclusionBundle& bundle) {
  // Indexes count from 0: a head of size 3 admits 0, 1 and 2, and an empty tree admits none.
  if (bundle.index >= head.size) return std::unexpected(KtError::Index{bundle.index});
  auto proof = decode_proof(bundle.proof, encoding::kInclusionProof);
  if (!proof) return std::unexpected(proof.error());
  auto decoded = decode_head(head);
  if (!decoded) return std::unexpected(decoded.error());
  if (!merkle::verify_inclusion(bundle.index, decoded->size, leaf, *proof, decoded->root))
    return std::unexpected(KtError::Inclusion{});
  return {};
}

std::expected<void, KtError> verify_inclusion(const TreeHead& head, const zolt_proto::SignedAttestation& leaf,
                                              const InclusionBundle& bundle) {
  return verify_inclusion_of_hash(head, leaf_hash(leaf), bundle);
}

std::expected<void, KtError> verify_leaf_inclusion(const std::optional<TreeHead>& head,
                                                   const zolt_proto::SignedAttestation& leaf,
                                                   const InclusionBundle& bundle) {
  if (!head) return std::unexpected(KtError::Inclusion{});
  return verify_inclusion(*head, leaf, bundle);
}

std::expected<void, KtError> verify_consistency(const TreeHead& old_head, const TreeHead& new_head,
                                                const ConsistencyBundle& bundle) {
  if (new_head.size < old_head.size) return std::unexpected(KtError::Backwards{old_head.size, new_head.size});
  // The texts are compared, not the decoded bytes, so no proof is read and a root that is not
  // valid base64 still passes if both heads carry it.
  if (new_head.size == old_head.size) {
    if (new_head.root != old_head.root) return std::unexpected(KtError::Consistency{});
    return {};
  }
  // Returns before the new root is decoded, so success here says nothing about whether that root
  // is well formed.
  if (old_head.size == 0) return {};
  // Ties the bundle to these heads: one made for 3 to 7 is refused when the new head has size 8,
  // before its proof is decoded.
  if (bundle.old_size != old_head.size || bundle.new_size != new_head.size)
    return std::unexpected(KtError::Consistency{});
  auto proof = decode_proof(bundle.proof, encoding::kConsistencyProof);
  if (!proof) return std::unexpected(proof.error());
  // The order of decoding decides which error is reported when several texts are bad: proof, then
  // new head, then old head.
  auto new_decoded = decode_head(new_head);
  if (!new_decoded) return std::unexpected(new_decoded.error());
  auto old_decoded = decode_head(old_head);
  if (!old_decoded) return std::unexpected(old_decoded.error());
  if (!merkle::verify_consistency(old_decoded->size, new_decoded->size, *proof, old_decoded->root,
                                  new_decoded->root))
    return std::unexpected(KtError::Consistency{});
  return {};
}

}  // namespace zolt_kt
