// Conversation bookmarks (a titled link, or a titled pointer to a message with a file) and the
// per-conversation bookkeeping of which membership the list was last handled for.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>

#include "zolt_client/base/kept.hpp"

namespace zolt_client::inline records {

struct Bookmark {
  std::string id;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> message;  // id of a message with a file
  bool on = true;                      // false once removed
  std::string by;                      // account that made the last change
  std::uint64_t ts = 0;

  static constexpr std::size_t max_title_chars = 80;
  static constexpr std::size_t max_url_bytes = 2048;
  static constexpr std::size_t max_active = 50;          // bookmarks with `on` per conversation
  static constexpr std::size_t max_payload_items = 100;  // a larger received payload is ignored

  friend bool operator==(const Bookmark&, const Bookmark&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Bookmark)

  // The rules every stored bookmark satisfies (the reader does not check them).
  bool is_valid() const;

  using Map = std::map<std::string, Bookmark>;  // bookmark id to bookmark
  [[nodiscard]] static jsonrec::Result<Map> read_map(const nlohmann::json& v);
};

struct FindState {
  std::map<std::string, Bookmark::Map> bookmarks;  // conversation id to its bookmarks
  std::map<std::string, std::string> sent_roster;  // conversation id to roster digest

  jsonrec::Misses unread;

  friend bool operator==(const FindState&, const FindState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(FindState)

  static std::map<std::string, Bookmark::Map> deserialize_bookmarks(const nlohmann::json& v);
  static FindState from_value_or_default(const nlohmann::json& v);

  // The answer of `bookmarks`: the conversation's bookmarks with `on`, ordered by `ts`.
  std::string bookmarks_json(const std::string& conversation) const;
};

}  // namespace zolt_client::inline records
