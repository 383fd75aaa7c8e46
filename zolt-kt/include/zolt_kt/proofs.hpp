#pragma once
// Inclusion of a leaf under a tree head, and consistency of a newer head with an older one.

#include <expected>
#include <optional>

#include "merkle/merkle.hpp"
#include "zolt_kt/error.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_kt {

// The bundle's index must be below the head's size (checked before anything is decoded); the
// proof must be base64 of whole 32-byte hashes and lead from the leaf to the head's root.
[[nodiscard]] std::expected<void, KtError> verify_inclusion(const TreeHead& head,
                                                            const zolt_proto::SignedAttestation& leaf,
                                                            const InclusionBundle& bundle);

// The same for a leaf hash already computed.
[[nodiscard]] std::expected<void, KtError> verify_inclusion_of_hash(const TreeHead& head,
                                                                    const merkle::Hash& leaf,
                                                                    const InclusionBundle& bundle);

// Without a trusted head nothing can be proved: the inclusion error.
[[nodiscard]] std::expected<void, KtError> verify_leaf_inclusion(const std::optional<TreeHead>& head,
                                                                 const zolt_proto::SignedAttestation& leaf,
                                                                 const InclusionBundle& bundle);

// That `new_head` extends `old_head`. A smaller new head went backwards; an equal size needs the
// identical root text; anything extends the empty tree; otherwise the bundle must be for
// exactly these two sizes and its proof must reproduce both roots. Roots and proof are decoded
// only when a proof has to be checked.
[[nodiscard]] std::expected<void, KtError> verify_consistency(const TreeHead& old_head,
                                                              const TreeHead& new_head,
                                                              const ConsistencyBundle& bundle);

}  // namespace zolt_kt
