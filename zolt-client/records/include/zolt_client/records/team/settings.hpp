// The settings record of one workspace. Every field reads leniently: a value of the wrong type
// gives the field's default, so only the record's shape can fail a read.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/records/team/roles.hpp"

namespace zolt_client::inline records {

struct TeamSettings {
  Allowed invite = Allowed::everyone;
  Allowed create_public = Allowed::everyone;
  Allowed create_private = Allowed::everyone;
  std::optional<std::uint64_t> default_ttl;   // seconds; none: new channels have no timer
  std::vector<std::string> default_channels;  // order and repeats kept
  std::optional<std::string> icon;            // base64 picture; set only by its own command

  friend bool operator==(const TeamSettings&, const TeamSettings&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TeamSettings)
};

}  // namespace zolt_client::inline records
