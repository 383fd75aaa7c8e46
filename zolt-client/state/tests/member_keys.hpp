// The top-level keys of a written state record, in the order they stand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/source.hpp"

namespace zolt_client::state_test {

inline std::vector<std::string> member_keys(std::string_view json) {
  std::vector<std::string> keys;
  if (auto parsed = jsonrec::parse_content(json))
    for (const auto& [k, v] : parsed->members) keys.push_back(k);
  return keys;
}

inline const std::vector<std::string> kSavedMembers = {
    "v",           "device_id",     "auth_secret",     "mls_key",
    "attestation", "home_keys",     "contacts",        "conversations",
    "messages",    "endpoints_api", "endpoints_homes", "kt",
    "sealed",      "link",          "backup",          "rich",
    "ws",          "teams"};

}  // namespace zolt_client::state_test
