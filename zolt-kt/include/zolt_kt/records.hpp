#pragma once
// The key-transparency records the messaging server serves, with their JSON forms. Nothing is
// decoded when they are read: the checks decode what they need and report what does not decode.
// Every field is required; unknown keys are skipped; the array form is accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/jsonrec.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_kt {

// One state of the log: its number of leaves and the base64 of its 32-byte root hash. The
// trusted head is stored as std::optional<TreeHead>: null when there is none.
struct TreeHead {
  std::uint64_t size = 0;
  std::string root;

  static constexpr auto json_table();
  JSONREC_RECORD(TreeHead)
  // The stored head of the client state: null is no head, anything else must read as a head.
  [[nodiscard]] static jsonrec::Result<std::optional<TreeHead>> deserialize_option(std::string_view text) {
    return jsonrec::from_str<std::optional<TreeHead>>(text);
  }
  bool operator==(const TreeHead&) const = default;
};

// One witness's signature over a tree head at a time of its choosing.
struct Cosignature {
  std::string witness;  // witness id, 16 lower-case hex digits
  std::uint64_t timestamp = 0;
  std::string sig;  // base64 of 64 bytes

  static constexpr auto json_table();
  JSONREC_RECORD(Cosignature)
  bool operator==(const Cosignature&) const = default;
};

struct CosignedTreeHead {
  TreeHead head;
  std::vector<Cosignature> cosignatures;

  static constexpr auto json_table();
  JSONREC_RECORD(CosignedTreeHead)
  bool operator==(const CosignedTreeHead&) const = default;
};

// The audit path of one leaf: base64 of its concatenated 32-byte hashes.
struct InclusionBundle {
  std::uint64_t index = 0;
  std::string proof;

  static constexpr auto json_table();
  JSONREC_RECORD(InclusionBundle)
  bool operator==(const InclusionBundle&) const = default;
};

// The proof that the tree of `new_size` leaves extends that of `old_size`.
struct ConsistencyBundle {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::string proof;

  static constexpr auto json_table();
  JSONREC_RECORD(ConsistencyBundle)
  bool operator==(const ConsistencyBundle&) const = default;
};

struct IndexAnswer {
  std::uint64_t index = 0;

  static constexpr auto json_table();
  JSONREC_RECORD(IndexAnswer)
  bool operator==(const IndexAnswer&) const = default;
};

// One entry of the leaf feed.
struct LeafItem {
  std::uint64_t index = 0;
  zolt_proto::SignedAttestation attestation;

  static constexpr auto json_table();
  JSONREC_RECORD(LeafItem)
  // The feed's reply: a bare JSON array of items.
  [[nodiscard]] static jsonrec::Result<std::vector<LeafItem>> list_from_json(
      std::span<const std::uint8_t> bytes) {
    return jsonrec::from_json<std::vector<LeafItem>>(bytes);
  }
  bool operator==(const LeafItem&) const = default;
};

}  // namespace zolt_kt
