// The reply reference and the emoji reaction a stored message carries.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolt_client::inline records {

// Which message a message answers.
struct ReplyRef {
  std::string id;
  std::string from;     // user id of the replied message's sender; empty when unknown
  std::string preview;  // one line, at most 141 characters

  // Preview characters kept before the ellipsis.
  static constexpr std::size_t preview_chars = 140;

  friend bool operator==(const ReplyRef&, const ReplyRef&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ReplyRef)

  // The first 140 characters of `text`, with U+2026 appended when the text was longer.
  static std::string make_preview(std::string_view text);
  // Cuts a received preview to 141 characters.
  static std::string cut_received_preview(std::string_view preview);

  [[nodiscard]] static jsonrec::Result<ReplyRef> from_content(const jsonrec::Content& c);
  // The `reply` of a received text payload: absent or null gives none; anything else must read.
  [[nodiscard]] static jsonrec::Result<std::optional<ReplyRef>> read_strict_option(jsonrec::Source& s);
  // The `reply` of a stored message: only malformed JSON text is an error.
  [[nodiscard]] static jsonrec::Result<std::optional<ReplyRef>> deserialize_option(jsonrec::Source& s);
  static void serialize_field(jsonrec::Writer& w, const std::optional<ReplyRef>& reply);
};

// One person's reaction.
struct Reaction {
  std::string emoji;
  std::uint64_t ts = 0;

  static constexpr std::size_t max_emoji_bytes = 48;
  static constexpr std::size_t max_emoji_chars = 12;

  friend bool operator==(const Reaction&, const Reaction&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Reaction)

  // An emoji this system stores: 1 to 48 bytes of UTF-8, at most 12 characters, none below U+00A0.
  static bool valid_emoji(std::string_view emoji);

  using Map = std::map<std::string, Reaction>;  // user id to reaction, ordered bytewise
  // Strict: the first entry that fails fails the map.
  [[nodiscard]] static jsonrec::Result<Map> read_map(const nlohmann::json& v);
  // The `reactions` of a stored message: anything but an object of reactions gives the empty map.
  [[nodiscard]] static jsonrec::Result<Map> deserialize_map(jsonrec::Source& s);
};

}  // namespace zolt_client::inline records
