// One public channel in a workspace's channel directory, its entry check and its merge order.
// The written text matters beyond storage: equal stamps are settled by comparing it, and the
// directory snapshot hashes it.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zolt_client::inline records {

// Exactly 32 lower-case hex digits.
bool is_hex_id(std::string_view text);

struct DirEntry {
  std::string id;  // channel conversation id
  std::string name;
  std::string topic;
  bool public_ = false;
  bool archived = false;
  bool default_ = false;  // a default channel of the workspace
  std::uint32_t members = 0;
  std::uint64_t ts = 0;  // change stamp, unix milliseconds

  static constexpr std::size_t max_name_chars = 80;
  static constexpr std::size_t max_topic_chars = 250;
  static constexpr std::size_t max_stored = 500;  // entries kept by a normalised directory

  friend bool operator==(const DirEntry&, const DirEntry&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(DirEntry)

  using Map = std::map<std::string, DirEntry>;  // channel id to entry

  // A received entry that reads and keeps the entry rules, with its stamp as sent; none when the
  // stamp lies further ahead of `now_ms` than a received stamp may (base/stamps.hpp).
  static std::optional<DirEntry> parse_checked(const nlohmann::json& value, std::uint64_t now_ms);
  // Whether `candidate` replaces `held`: the larger stamp, then the larger written text.
  static bool supersedes(const DirEntry& candidate, const DirEntry& held);
  // The stored directory: malformed JSON fails; any other fault gives the empty map.
  [[nodiscard]] static jsonrec::Result<Map> read_map(jsonrec::Source& s);
  static Map read_map(const nlohmann::json& value);
  // One stored pair, kept only when its entry still checks and its key is the entry's id. Its
  // stamp stays as stored: lowering it would set this device's copy apart from the others'.
  static std::optional<std::pair<std::string, DirEntry>> recheck_stored(std::string key, DirEntry entry);
  // Re-checks a whole stored map in key order, keeping the first `max_stored` pairs that pass.
  static Map recheck_map(Map stored);

  // The text the directory snapshot hashes: "[" entries' texts joined by "," "]".
  static std::string list_text(const std::vector<DirEntry>& entries);
};

}  // namespace zolt_client::inline records
