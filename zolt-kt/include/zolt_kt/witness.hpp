#pragma once
// The independent witnesses that cosign the log's tree heads, and the quorum a head needs.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolt_kt/error.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_kt {

using WitnessKey = std::array<std::uint8_t, 32>;

// Lower-case hex of the first 8 bytes of SHA-256 of the key: 16 characters.
std::string witness_id(const WitnessKey& key);

class WitnessSet {
 public:
  // Refuses a quorum of 0 or above the number of keys given (repeated keys still count there).
  [[nodiscard]] static std::expected<WitnessSet, std::string> create(const std::vector<WitnessKey>& keys,
                                                                     std::size_t quorum);

  // Counts the distinct known witnesses with a valid cosignature over the head; too few is the
  // quorum error. Unknown witnesses and bad signatures only fail to count; a head whose text
  // cannot be built fails with that encoding error.
  [[nodiscard]] std::expected<void, KtError> verify(const CosignedTreeHead& cosigned) const;

  const std::map<std::string, WitnessKey>& keys() const { return keys_; }
  std::size_t quorum() const { return quorum_; }

 private:
  WitnessSet(std::map<std::string, WitnessKey> keys, std::size_t quorum)
      : keys_(std::move(keys)), quorum_(quorum) {}

  std::map<std::string, WitnessKey> keys_;
  std::size_t quorum_;
};

// The set from configured witness records (`kid` the witness id, `ed25519` the key): records
// whose key is not a valid 32-byte Ed25519 point or whose kid is not its witness id are dropped.
// No key left: nullopt. A wanted quorum of 0 means 1; a larger one is capped at the keys kept.
std::optional<WitnessSet> witness_set(const std::vector<zolt_proto::HomeKey>& records,
                                      std::size_t wanted_quorum);

}  // namespace zolt_kt
