#pragma once
// Stored records of the client state that this library reads and writes: the attestation and
// home-key records of the protocol layer, and the contacts with their pinned devices.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zolt_client/base/json.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::inline records {

// One device of a contact and the MLS signature key pinned for it on first use.
struct PinnedDevice {
  JSONREC_ENTRIES(PinnedDevice)
  std::string mls_key;
  std::uint64_t first_seen = 0;
  std::optional<std::string> changed_to;  // a newer key the user has not accepted yet

  static auto json_table();
  bool operator==(const PinnedDevice&) const = default;
};

// An account this device has met, keyed by its user id.
struct Contact {
  JSONREC_ENTRIES(Contact)
  std::string account;
  std::map<std::string, PinnedDevice> devices;  // by device identity
  bool verified = false;

  static auto json_table();
  bool operator==(const Contact&) const = default;
};

}  // namespace zolt_client::inline records
