// The "later" list: reminders on messages and messages scheduled to be sent at a chosen time.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "zolt_client/base/kept.hpp"

namespace zolt_client::inline records {

struct Reminder {
  std::string id;
  std::string conversation;
  std::string message;
  std::uint64_t at = 0;  // unix milliseconds
  std::string note;
  bool done = false;
  bool cancelled = false;
  std::uint64_t updated = 0;

  static constexpr std::size_t max_note_chars = 200;

  friend bool operator==(const Reminder&, const Reminder&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Reminder)

  using Map = std::map<std::string, Reminder>;
  [[nodiscard]] static jsonrec::Result<Map> read_map(const nlohmann::json& v);
};

struct Scheduled {
  std::string id;
  std::string conversation;
  std::string text;
  std::optional<std::string> thread;
  std::uint64_t at = 0;
  std::string device;  // device_id of the scheduling device, which sends it
  bool sent = false;
  bool cancelled = false;
  std::optional<std::string> error;  // why sending failed for good
  std::uint64_t updated = 0;

  static constexpr std::size_t max_text_bytes = 16384;

  friend bool operator==(const Scheduled&, const Scheduled&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Scheduled)

  using Map = std::map<std::string, Scheduled>;
  [[nodiscard]] static jsonrec::Result<Map> read_map(const nlohmann::json& v);
};

struct LaterState {
  std::map<std::string, Reminder> reminders;
  std::map<std::string, Scheduled> scheduled;

  jsonrec::Misses unread;  // the whole stored list, when it did not read

  static constexpr std::size_t max_entries = 500;  // per map

  friend bool operator==(const LaterState&, const LaterState&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(LaterState)

  // The `later` of the workspace state: whatever does not read gives the empty list.
  static LaterState from_value_or_default(const nlohmann::json& v);
  // The `later` of a bundle: null or a value that does not read gives none.
  static std::optional<LaterState> deserialize_option(const nlohmann::json& v);

  // The answer of `later_list`: the entries not cancelled, each kind ordered by `at`.
  std::string list_json() const;
};

std::string reminder_json(const Reminder& r);
std::string scheduled_json(const Scheduled& s);
}  // namespace zolt_client::inline records

namespace zolt_client::inline records::later {

// One entry of the later list as own-device sync data, tagged by `kind`.
struct Item {
  std::variant<Reminder, Scheduled> value;

  friend bool operator==(const Item&, const Item&) = default;

  nlohmann::json to_value() const;
  [[nodiscard]] static jsonrec::Result<Item> deserialize(const nlohmann::json& v);
};

}  // namespace zolt_client::inline records::later
