/*
 * Reads avatars and the profile state from JSON, computes a digest over the profile's stamps and a
 * member list, and recognises picture files by their first bytes. The digest comes from
 * roster_digest, with the stamps passed as its prefix.
 */
#include "zolt_client/records/rich/profile.hpp"

#include <algorithm>

#include "zolt_client/records/rich/roster.hpp"

namespace zolt_client::inline records {

std::optional<Avatar> Avatar::deserialize_option(const nlohmann::json& v) {
  auto a = jsonrec::from_value<std::optional<Avatar>>(v);
  return a ? std::move(*a) : std::nullopt;
}

jsonrec::Result<Avatar::Map> Avatar::read_map(const nlohmann::json& v) {
  return jsonrec::from_value<Map>(v);
}

// Hides the error that read_map reports: a failed read gives an empty map.
Avatar::Map Avatar::deserialize_map(const nlohmann::json& v) {
  auto m = read_map(v);
  return m ? std::move(*m) : Map{};
}

ProfileState ProfileState::from_value_or_default(const nlohmann::json& v) {
  return read_or_keep<ProfileState>(v, "ProfileState");
}

// The digest changes when the own picture's stamp, `removed_at` or the set of members changes. No
// picture counts as stamp 0. With ts 1700 and removed_at 0 the prefix is "1700|0|"; the bars keep
// 1 and 23 distinct from 12 and 3.
std::string ProfileState::announce_digest(const std::vector<std::string>& member_identities) const {
  std::string prefix = std::to_string(mine ? mine->ts : 0);
  prefix.push_back('|');
  prefix.append(std::to_string(removed_at)).push_back('|');
  return roster_digest(member_identities, prefix);
}

bool is_picture_file(const std::vector<std::uint8_t>& b) {
  auto starts = [&](std::size_t at, std::initializer_list<std::uint8_t> sig) {
    // The size is tested first, so a file too short for the signature gives false and is not read
    // past its end.
    return b.size() >= at + sig.size() && std::equal(sig.begin(), sig.end(), b.begin() + at);
  };
  if (starts(0, {0xFF, 0xD8, 0xFF})) return true;
  if (starts(0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return true;
  // RIFF is a container for other formats too, so the type at byte 8 must match as well. Bytes 4
  // to 7 hold a length and are not checked.
  return starts(0, {'R', 'I', 'F', 'F'}) && starts(8, {'W', 'E', 'B', 'P'});
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Avatar::json_table() {
  using jsonrec::field;
  return jsonrec::record<Avatar>("Avatar", field("b64", &Avatar::b64), field("ts", &Avatar::ts));
}
JSONREC_DEFINE(Avatar)
constexpr auto ProfileState::json_table() {
  using jsonrec::field;
  using P = ProfileState;
  return keep_unread(
      jsonrec::record<P>("ProfileState", field("mine", &P::mine).lenient(),
                         field("from_home", &P::from_home).lenient(), field("others", &P::others).lenient(),
                         field("announced", &P::announced).lenient(),
                         field("removed_at", &P::removed_at).lenient()),
      &P::unread);
}
JSONREC_DEFINE(ProfileState)
}  // namespace zolt_client::inline records
