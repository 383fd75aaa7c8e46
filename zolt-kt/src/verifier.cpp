/*
 * Moves the stored tree head forward: a new head needs enough witness cosignatures first, then
 * consistency with the stored one, and a failure in either returns before the stored head changes.
 */
#include "zolt_kt/verifier.hpp"

#include "zolt_kt/proofs.hpp"

namespace zolt_kt {

std::expected<void, KtError> Verifier::update(const CosignedTreeHead& cosigned,
                                              const std::optional<ConsistencyBundle>& bundle) {
  if (auto vouched = witnesses.verify(cosigned); !vouched) return vouched;
  if (head) {
    // An empty proof stands in for an absent bundle: enough for an unchanged head, refused when a
    // non-empty tree has grown.
    const ConsistencyBundle none{head->size, cosigned.head.size, ""};
    if (auto consistent = verify_consistency(*head, cosigned.head, bundle ? *bundle : none); !consistent)
      return consistent;
  }
  head = cosigned.head;
  return {};
}

}  // namespace zolt_kt
