#pragma once
// The key-transparency records the messaging server serves, as values. Nothing is decoded when
// they are read: the checks decode what they need and report what does not decode.

#include <cstdint>
#include <string>
#include <vector>

#include "zolt_proto/records.hpp"

namespace zolt_kt {

// One state of the log: its number of leaves and the base64 of its 32-byte root hash.
struct TreeHead {
  std::uint64_t size = 0;
  std::string root;
  bool operator==(const TreeHead&) const = default;
};

// One witness's signature over a tree head at a time of its choosing.
struct Cosignature {
  std::string witness;  // witness id, 16 lower-case hex digits
  std::uint64_t timestamp = 0;
  std::string sig;  // base64 of 64 bytes
  bool operator==(const Cosignature&) const = default;
};

struct CosignedTreeHead {
  TreeHead head;
  std::vector<Cosignature> cosignatures;
  bool operator==(const CosignedTreeHead&) const = default;
};

// The audit path of one leaf: base64 of its concatenated 32-byte hashes.
struct InclusionBundle {
  std::uint64_t index = 0;
  std::string proof;
  bool operator==(const InclusionBundle&) const = default;
};

// The proof that the tree of `new_size` leaves extends that of `old_size`.
struct ConsistencyBundle {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::string proof;
  bool operator==(const ConsistencyBundle&) const = default;
};

struct IndexAnswer {
  std::uint64_t index = 0;
  bool operator==(const IndexAnswer&) const = default;
};

// One entry of the leaf feed.
struct LeafItem {
  std::uint64_t index = 0;
  zolt_proto::SignedAttestation attestation;
  bool operator==(const LeafItem&) const = default;
};

}  // namespace zolt_kt
