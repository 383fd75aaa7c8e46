// A message the person saved for later, with the conversation it came from.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <string>

#include "zolt_client/records/message/message.hpp"

namespace zolt_client::inline records {

struct SavedItem {
  std::string conversation;
  std::string title;  // the conversation's title when saved; empty when it was not held
  std::uint64_t saved_at = 0;
  Message message;  // a copy without `ttl` and `expires_ms`

  friend bool operator==(const SavedItem&, const SavedItem&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(SavedItem)

  // Builds the item kept for `m`: the message without its disappearing timer.
  static SavedItem make(std::string conversation, std::string title, std::uint64_t saved_at, Message m);

  using Map = std::map<std::string, SavedItem>;  // saved message id to item
  [[nodiscard]] static jsonrec::Result<Map> read_map(const nlohmann::json& v);

  // The answer of `saved_list`: most recently saved first (same millisecond: ascending id), each
  // attachment's key emptied.
  static std::string list_json(const Map& saved);
};

}  // namespace zolt_client::inline records
