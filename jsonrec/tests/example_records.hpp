// Small records that exercise the field tables in the tests.
#pragma once

#include <cstdint>
#include <jsonrec/generic.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "jsonrec/jsonrec.hpp"

namespace jsonrec_test {

using jsonrec::field;

// Used inside SendBody as commit and inside Stored as epoch, so a change to its table changes the
// JSON of those records too.
struct GroupEpoch {
  std::string group;
  std::uint64_t epoch = 0;

  // The table is built in a function body, where the class counts as complete and its member
  // pointers can be used.
  static constexpr auto json_table() {
    return jsonrec::record<GroupEpoch>("GroupEpoch", field("group", &GroupEpoch::group),
                                       field("epoch", &GroupEpoch::epoch));
  }
  // Pairs with JSONREC_DEFINE(GroupEpoch) in example_records.cpp. SendBody and Payload are paired
  // the same way, so renaming one means changing both places.
  JSONREC_RECORD(GroupEpoch)
  friend bool operator==(const GroupEpoch&, const GroupEpoch&) = default;
};

struct SendBody {
  std::vector<std::string> to;
  std::string payload;
  // The only member here whose table entry carries a modifier; to and payload have plain entries.
  std::optional<GroupEpoch> commit;

  static constexpr auto json_table() {
    return jsonrec::record<SendBody>("SendBody", field("to", &SendBody::to),
                                     field("payload", &SendBody::payload),
                                     field("commit", &SendBody::commit).skip_if_absent());
  }
  JSONREC_RECORD(SendBody)
  friend bool operator==(const SendBody&, const SendBody&) = default;
};

// One of every integer width.
struct Widths {
  // Holds 0 to 255, so 256 is the first value that fits u16 but not this one, and -1 fits none of
  // the unsigned members.
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  // Reaches past the signed 64-bit range, and above 2^53 a double can no longer hold every
  // integer, so large values here show whether digits survive.
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;

  static constexpr auto json_table() {
    return jsonrec::record<Widths>(
        "Widths", field("u8", &Widths::u8).or_default(), field("u16", &Widths::u16).or_default(),
        field("u32", &Widths::u32).or_default(), field("u64", &Widths::u64).or_default(),
        field("i8", &Widths::i8).or_default(), field("i16", &Widths::i16).or_default(),
        field("i32", &Widths::i32).or_default(), field("i64", &Widths::i64).or_default());
  }
  friend bool operator==(const Widths&, const Widths&) = default;
};

enum class ConvKind { direct, group, channel, team };
// The parameter is unnamed because only its type matters: it selects this overload, so another
// enum can have a json_words of its own. A new enumerator needs its own row here.
constexpr auto json_words(ConvKind) {
  return jsonrec::words<ConvKind>("ConvKind", {{ConvKind::direct, "direct"},
                                               {ConvKind::group, "group"},
                                               {ConvKind::channel, "channel"},
                                               {ConvKind::team, "team"}});
}

// Defaults, leniency and every write rule.
struct Settings {
  std::uint8_t v = 0;
  std::string title;
  std::optional<std::string> topic;
  // An optional like topic, but under a different rule in the table: null_if_absent here,
  // skip_if_absent there.
  std::optional<std::uint64_t> ttl;
  bool muted = false;
  // The only member whose initial value is not its type's zero or empty value, so a test can tell
  // the member's default, 50, from a plain 0.
  std::uint32_t limit = 50;
  std::vector<std::string> tags;
  std::map<std::string, std::uint64_t> seen;
  // Iterates in sorted order and holds a repeat once: b, a, b is kept as a, b. The map above is
  // sorted by key as well.
  std::set<std::string> members;
  std::optional<ConvKind> kind;
  // A default-constructed value is null, not an empty object.
  nlohmann::json extra;

  static constexpr auto json_table() {
    return jsonrec::record<Settings>(
        "Settings", field("v", &Settings::v), field("title", &Settings::title).or_default(),
        field("topic", &Settings::topic).skip_if_absent(), field("ttl", &Settings::ttl).null_if_absent(),
        field("muted", &Settings::muted).or_default().skip_if_default(),
        field("limit", &Settings::limit).or_default(),
        field("tags", &Settings::tags).lenient().skip_if_empty(), field("seen", &Settings::seen).or_default(),
        field("members", &Settings::members).or_default(),
        field("kind", &Settings::kind).lenient().skip_if_absent(),
        field("extra", &Settings::extra).or_default().skip_if_default());
  }
  // Unlike the records built with JSONREC_RECORD, Settings and Stored have no line in
  // example_records.cpp.
  JSONREC_METHODS(Settings)
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Variants of an internally tagged union.
struct Text {
  std::uint8_t v = 0;
  std::string id;
  std::string body;
  std::vector<std::string> mentions;

  static constexpr auto json_table() {
    return jsonrec::record<Text>("Payload::Text", field("v", &Text::v), field("id", &Text::id),
                                 field("body", &Text::body),
                                 field("mentions", &Text::mentions).lenient().skip_if_empty())
        .as_variant();
  }
  // Pairs with JSONREC_DEFINE_ENTRIES(Text) in example_records.cpp. Leave has no such macro, so
  // Payload mixes the two kinds of alternative.
  JSONREC_ENTRIES(Text)
  friend bool operator==(const Text&, const Text&) = default;
};

struct Leave {
  std::uint8_t v = 0;

  static constexpr auto json_table() {
    return jsonrec::record<Leave>("Payload::Leave", field("v", &Leave::v)).as_variant();
  }
  friend bool operator==(const Leave&, const Leave&) = default;
};

struct Payload {
  // Starts out holding a Text, the first type. The table lists its words in the same order as
  // these types, text at 0 and leave at 1.
  std::variant<Text, Leave> value;

  static constexpr auto json_table() {
    return jsonrec::internally_tagged<Payload>("Payload", "t", &Payload::value, jsonrec::alt<Text>("text"),
                                               jsonrec::alt<Leave>("leave"));
  }
  JSONREC_RECORD(Payload)
  friend bool operator==(const Payload&, const Payload&) = default;
};

// Refuses unknown keys.
struct Closed {
  std::string a;
  std::string b;

  // Refusal is set on the record as a whole, after its fields, and not on one field.
  static constexpr auto json_table() {
    return jsonrec::record<Closed>("Closed", field("a", &Closed::a), field("b", &Closed::b))
        .deny_unknown_fields();
  }
};

// Stored state whose member survives a failed read.
struct Stored {
  std::uint8_t v = 0;
  jsonrec::Kept<GroupEpoch> epoch;

  // v has a plain entry while epoch has or_default, so the two members follow different rules when
  // missing.
  static constexpr auto json_table() {
    return jsonrec::record<Stored>("Stored", field("v", &Stored::v),
                                   field("epoch", &Stored::epoch).or_default());
  }
  JSONREC_METHODS(Stored)
};

}  // namespace jsonrec_test
