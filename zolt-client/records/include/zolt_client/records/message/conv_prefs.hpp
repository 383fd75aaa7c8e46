// The account's own preferences for one conversation, held in its `prefs`.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>

namespace zolt_client::inline records {

enum class NotifyLevel : std::uint8_t { all, mentions, none };
constexpr auto json_words(NotifyLevel) {
  return jsonrec::words<NotifyLevel>(
      "NotifyLevel",
      {{NotifyLevel::all, "all"}, {NotifyLevel::mentions, "mentions"}, {NotifyLevel::none, "none"}});
}

enum class PersonNotify : std::uint8_t { default_, always, never };
constexpr auto json_words(PersonNotify) {
  return jsonrec::words<PersonNotify>("PersonNotify", {{PersonNotify::default_, "default"},
                                                       {PersonNotify::always, "always"},
                                                       {PersonNotify::never, "never"}});
}

// A mute time: a whole number as it is; a fraction or a number too large for 64 bits truncated
// toward zero, saturating at the largest value; negative numbers and other values do not read.
struct MuteUntil {
  std::uint64_t value = 0;
  friend bool operator==(const MuteUntil&, const MuteUntil&) = default;
};

struct ConvPrefs {
  bool hidden = false;
  bool starred = false;
  std::optional<std::string> section;
  std::optional<NotifyLevel> notify;
  std::optional<MuteUntil> mute_until;  // unix milliseconds
  std::map<std::string, PersonNotify> people;
  std::uint64_t updated = 0;

  static constexpr std::size_t max_section_chars = 40;
  static constexpr std::size_t max_people = 2000;

  friend bool operator==(const ConvPrefs&, const ConvPrefs&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(ConvPrefs)

  // The stored form: section trimmed and dropped when empty, too long or holding a control
  // character; at most the first 2000 people; a mute time of 0 is no mute.
  ConvPrefs normalize() const;
};

}  // namespace zolt_client::inline records

template <>
struct jsonrec::Codec<zolt_client::MuteUntil> {
  static std::string expected() { return "u64"; }
  static void write(Writer& w, const zolt_client::MuteUntil& v) { w.unsigned_(v.value); }
  [[nodiscard]] static Result<void> read(Source& s, zolt_client::MuteUntil& out);
};
