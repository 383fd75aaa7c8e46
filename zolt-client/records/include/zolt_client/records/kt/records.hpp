#pragma once
// The key-transparency replies as JSON records, and the monitor's stored memory.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zolt_client/base/json.hpp"
#include "zolt_client/records/message/contact.hpp"
#include "zolt_kt/records.hpp"

namespace zolt_client::inline records {

struct KtState {
  JSONREC_ENTRIES(KtState)
  std::optional<zolt_kt::TreeHead> head;
  std::uint64_t monitor_next = 0;
  std::set<std::string> known;  // auth_key texts of the own account's known devices
  // What was proved to be in the log, as `checked_entry(device, key)`: a device whose pinned key
  // changes later is proved again for its new key.
  std::set<std::string> checked;
  std::uint64_t last_round = 0;
  bool monitor_started = false;
  // Not saved: this session was told that auditing is off, so a restart tells it again.
  bool off_told = false;

  static auto json_table();
  // What was told is not saved, nor part of the state's value.
  bool operator==(const KtState& o) const {
    return head == o.head && monitor_next == o.monitor_next && known == o.known && checked == o.checked &&
           last_round == o.last_round && monitor_started == o.monitor_started;
  }
};

// Device identities hold no white space, so the space keeps device and key apart.
inline std::string checked_entry(std::string_view device, std::string_view mls_key) {
  return std::string(device).append(" ").append(mls_key);
}

}  // namespace zolt_client::inline records
