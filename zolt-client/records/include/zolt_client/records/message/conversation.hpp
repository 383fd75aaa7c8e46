// One conversation this account takes part in, as the device keeps it.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zolt_client/base/kept.hpp"
#include "zolt_client/base/value.hpp"
#include "zolt_client/records/message/conv_kind.hpp"
#include "zolt_client/records/message/conv_prefs.hpp"
#include "zolt_client/records/team/dir_entry.hpp"

namespace zolt_client::inline records {

struct ConversationInfo {
  std::string id;  // lower-case hex of the MLS group id
  std::string title;
  std::vector<std::string> members;  // user ids, sorted, no repeats, own account included
  std::uint64_t created = 0;
  std::uint64_t last_ts = 0;
  std::uint32_t unread = 0;
  std::optional<std::uint64_t> ttl;  // seconds
  std::uint64_t ttl_set_at = 0;
  std::optional<std::string> alert;
  bool active = false;
  std::uint64_t last_refresh = 0;  // unix seconds
  std::map<std::string, std::string> recovery;
  ConvKind kind = ConvKind::direct;
  std::string topic;
  bool archived = false;
  ConvPrefs prefs;
  std::vector<std::string> pins;
  std::uint32_t mentions = 0;
  std::map<std::string, std::uint64_t> meta_ts;
  std::optional<std::string> team;
  bool public_ = false;
  DirEntry::Map team_dir;  // channel id to directory entry
  std::uint64_t tree_ts = 0;

  jsonrec::Misses unread_members;  // lenient members that did not read, kept for the next save

  static constexpr std::size_t max_topic_chars = 250;
  static constexpr std::size_t max_pins = 100;
  static constexpr std::size_t max_team_dir = DirEntry::max_stored;

  ZOLT_VALUE_MEMBERS(ConversationInfo)
  friend bool operator==(const ConversationInfo&, const ConversationInfo&);

  static constexpr auto json_table();
  JSONREC_RECORD(ConversationInfo)

  [[nodiscard]] static jsonrec::Result<ConversationInfo> deserialize(jsonrec::Source& s);

  using Map = std::map<std::string, ConversationInfo>;  // conversation id to record
  // Writes the map for the saved state or a bundle (values kept from failed reads go back).
  static void serialize_map(const Map& map, std::string& out);
  [[nodiscard]] static jsonrec::Result<Map> deserialize_map(jsonrec::Source& s);
  static jsonrec::Result<Map> map_from_str(std::string_view text);

  // The workspace fields: `team` kept only as a hex id; `team_dir` rebuilt from the entries
  // that pass the directory check under their own id, the first 500 in key order.
  void normalize();
  // Everything a stored conversation is brought to after loading or importing: topic and
  // pins cut, preferences normalised, the workspace fields, and a direct conversation with
  // three or more members made a group.
  void normalize_stored();

  // Change times kept and pins followed while fewer than this many times are held.
  static constexpr std::size_t max_meta_ts = 508;
  // Brings over from another device's copy of this conversation what that side changed strictly
  // later: the stamped fields, the pins by their "pin:" times (a pin taken becomes the last one),
  // the directory entry by entry by the directory's own order, and newer preferences. The
  // members and every local counter stay. Cannot fail.
  void merge_from(const ConversationInfo& incoming);
};

// The `conversations` result: newest `last_ts` first, equal times in id order.
std::string conversation_list_json(const std::vector<ConversationInfo>& sorted);
std::vector<ConversationInfo> conversations_newest_first(const ConversationInfo::Map& map);

}  // namespace zolt_client::inline records
