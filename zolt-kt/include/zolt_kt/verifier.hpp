#pragma once
// The client's view of the log: the last tree head it accepted and the witnesses it trusts.

#include <expected>
#include <optional>

#include "zolt_kt/error.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_kt/witness.hpp"

namespace zolt_kt {

class Verifier {
 public:
  Verifier(std::optional<TreeHead> head, WitnessSet witnesses)
      : head(std::move(head)), witnesses(std::move(witnesses)) {}

  // Accepts a head the witnesses vouch for that extends the trusted one (the first head rests on
  // the witnesses alone). Without a bundle only an unchanged head, or any head after the empty
  // tree, passes. On error the trusted head is unchanged.
  [[nodiscard]] std::expected<void, KtError> update(const CosignedTreeHead& cosigned,
                                                    const std::optional<ConsistencyBundle>& bundle);

  std::optional<TreeHead> head;
  WitnessSet witnesses;
};

}  // namespace zolt_kt
