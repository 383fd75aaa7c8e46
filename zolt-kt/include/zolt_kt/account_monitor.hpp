#pragma once
// The walk over the log's leaf feed that finds devices registered for the own account.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zolt_kt/error.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_kt {

// A device of the own account that the client did not know.
struct NewDevice {
  std::string device_id;  // "account@home/device"
  std::string auth_key;
  std::string kid;  // the home key that signed the leaf
  std::uint64_t index = 0;
  std::uint64_t issued = 0;
  bool operator==(const NewDevice&) const = default;
};

class AccountMonitor {
 public:
  // `account` is the own user id "account@home"; `known` the auth_key texts of the devices the
  // client already knows (any order, repeats allowed); `next` the index of the next feed leaf.
  static AccountMonitor create(std::string account, const std::vector<std::string>& known,
                               std::uint64_t next);

  // Walks one page in feed order. Leaves must come with consecutive indexes from `next`; a gap
  // fails the whole page with the index error, the findings dropped and `next` one past the last
  // leaf that matched. Leaves of other accounts or unknown homes, and leaves that are not valid
  // attestations, are skipped but still advance `next`. `known` never changes.
  [[nodiscard]] std::expected<std::vector<NewDevice>, KtError> scan(
      const std::vector<LeafItem>& page,
      const std::map<std::string, std::vector<zolt_proto::HomeKey>>& home_keys);

  std::string account;
  std::set<std::string> known;
  std::uint64_t next = 0;
};

}  // namespace zolt_kt
