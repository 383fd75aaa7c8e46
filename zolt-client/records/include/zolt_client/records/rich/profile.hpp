// Profile pictures: the own one, one offered by the home, and the last one of every other account.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"

namespace zolt_client::inline records {

struct Avatar {
  std::string b64;  // the picture file, standard padded base64, kept as received
  std::uint64_t ts = 0;

  // Pictures entering the system decode to at most this many bytes.
  static constexpr std::size_t max_bytes = 49152;

  friend bool operator==(const Avatar&, const Avatar&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Avatar)

  using Map = std::map<std::string, Avatar>;  // user id to picture
  static std::optional<Avatar> deserialize_option(const nlohmann::json& v);
  [[nodiscard]] static jsonrec::Result<Map> read_map(const nlohmann::json& v);
  static Map deserialize_map(const nlohmann::json& v);
};

struct ProfileState {
  std::optional<Avatar> mine;
  std::optional<std::string> from_home;          // offered by the home at sign-in
  std::map<std::string, Avatar> others;          // user id to last announced picture
  std::map<std::string, std::string> announced;  // conversation id to roster digest
  std::uint64_t removed_at = 0;

  jsonrec::Misses unread;

  friend bool operator==(const ProfileState&, const ProfileState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ProfileState)

  static ProfileState from_value_or_default(const nlohmann::json& v);

  // The digest under which the own picture (or its removal) is announced to a group.
  std::string announce_digest(const std::vector<std::string>& member_identities) const;
};

// True when `bytes` start like a JPEG, PNG or WebP file.
bool is_picture_file(const std::vector<std::uint8_t>& bytes);

}  // namespace zolt_client::inline records
