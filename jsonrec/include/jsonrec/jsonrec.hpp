// jsonrec: the strict JSON record toolkit. Every record of the system is written and read here.
//
// A record lists its fields once, in writing order, in a static `json_table()`; from that table
// it gets a compact writer and readers for the three roads (JSON text, a generic value, buffered
// content). Records may arrive as an object (keys in any order, unknown keys skipped, a known key
// twice fails, the first missing required key in table order fails) or as an array of the field
// values in table order.
//
//     struct GroupEpoch {
//         std::string group;
//         std::uint64_t epoch = 0;
//
//         static constexpr auto json_table() {
//             using jsonrec::field;
//             return jsonrec::record<GroupEpoch>("GroupEpoch",
//                 field("group", &GroupEpoch::group),
//                 field("epoch", &GroupEpoch::epoch));
//         }
//         JSONREC_RECORD(GroupEpoch)  // serialize, from_json, from_str, from_value, to_value
//     };
//     JSONREC_DEFINE(GroupEpoch)              // in the record's own source file
//
//     struct SendBody {
//         std::vector<std::string> to;
//         std::string payload;
//         std::optional<GroupEpoch> commit;           // nested record
//         bool urgent = true;                         // a default is the member's initializer
//
//         static constexpr auto json_table() {
//             using jsonrec::field;
//             return jsonrec::record<SendBody>("SendBody",
//                 field("to", &SendBody::to),
//                 field("payload", &SendBody::payload),
//                 field("commit", &SendBody::commit).skip_if_absent(),   // else written as null
//                 field("urgent", &SendBody::urgent).or_default().skip_if_default());
//         }
//         JSONREC_METHODS(SendBody)
//     };
//
//     std::vector<std::uint8_t> buf;
//     body.serialize(buf);                      // {"to":[...],"payload":"...","commit":{...}}
//     auto r = SendBody::from_json(buf);        // jsonrec::Result<SendBody>
//     if (!r) log(r.error().text());            // "missing field `to` at line 1 column 2"
//
// Field rules (chain them on `field(...)`):
//   required (the default)  missing key fails; an std::optional member is absent instead
//   .or_default()           missing key (or a short array) leaves the member's initializer
//   .lenient()              value taken whole as a generic value, then converted; on failure the
//                           member keeps its default and reading goes on
//   .skip_if_absent()       optional left out when absent (otherwise written as null)
//   .skip_if_empty()        text, list or map left out when empty
//   .skip_if_default()      left out when equal to the record's default (false, 0, ...)
// Record rules (chain them on `record(...)`): .as_variant() names it "struct variant {name}",
// .deny_unknown_fields(), .object_form_only(); for stored records .keep_misses(&R::misses) (a
// lenient field that did not read keeps its value there, and writers of `Form::stored` put it
// back while the member holds its default) and .on_miss(observer) (told the record
// and key of each lenient field that did not read, for one warning). See misses.hpp.
//
// Member types: bool, integers (u8..u64, i8..i64), double, std::string, std::optional,
// std::vector, std::set (array, ascending, no repeats), std::map<std::string, T> (object, keys in
// ascending byte order, a repeated key keeps the later value), nlohmann::json (a free value),
// other records, word enumerations and tagged unions. `jsonrec::Kept<T>` keeps a member whose
// value does not read as text and writes it back unchanged (for stored state). Any other type
// gets its JSON form by specializing `jsonrec::Codec<T>` (see codec.hpp).
//
//     enum class ConvKind { direct, group };
//     constexpr auto json_words(ConvKind) {     // beside the enum
//         return jsonrec::words<ConvKind>("ConvKind", {{ConvKind::direct, "direct"},
//                                                       {ConvKind::group, "group"}});
//     }
//
// A word is written as "direct" and read from "direct" or {"direct":null}.
//
//     struct Payload {                           // {"t":"text",...} or {"t":"leave",...}
//         std::variant<Text, Leave> value;      // Text, Leave: records (named "struct variant
//         static constexpr auto json_table() {  // Payload::Text" when declared .as_variant())
//             return jsonrec::internally_tagged<Payload>("Payload", "t", &Payload::value,
//                 jsonrec::alt<Text>("text"), jsonrec::alt<Leave>("leave"));
//         }
//         JSONREC_METHODS(Payload)
//     };
//
// A union is written with its tag first; read, the tag may stand anywhere (the other members are
// buffered, so a repeated key is still seen), or the value may be an array: tag, then fields.
//
// Reading: at most 127 objects and arrays open at once (values of unknown keys do not count);
// after the value only white space. Errors: `jsonrec::Error` with the message, on the text road
// also line and column; `text()` shows "{message} at line {} column {}". Every error text comes
// from `jsonrec::errors` (error.hpp), which hand-written readers use too. Nothing here throws or
// crashes on any input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/codec.hpp"
#include "jsonrec/error.hpp"
#include "jsonrec/generic.hpp"
#include "jsonrec/kept.hpp"
#include "jsonrec/misses.hpp"
#include "jsonrec/record.hpp"
#include "jsonrec/shape.hpp"
#include "jsonrec/source.hpp"
#include "jsonrec/union.hpp"
#include "jsonrec/value.hpp"
#include "jsonrec/writer.hpp"

namespace jsonrec {

// Appends the compact JSON text of `v`.
template <Codable T>
void serialize(const T& v, std::string& out, Form form = Form::plain) {
  Writer w(out, form);
  Codec<T>::write(w, v);
}
template <Codable T>
void serialize(const T& v, Sink& out, Form form = Form::plain) {
  Writer w(out, form);
  Codec<T>::write(w, v);
}
template <Codable T>
void serialize(const T& v, std::vector<std::uint8_t>& out, Form form = Form::plain) {
  std::string text;
  serialize(v, text, form);
  out.insert(out.end(), text.begin(), text.end());
}
template <Codable T>
std::string to_string(const T& v, Form form = Form::plain) {
  std::string out;
  serialize(v, out, form);
  return out;
}

// Reads one complete JSON text: white space may stand around the value, nothing else.
template <Codable T>
[[nodiscard]] Result<T> from_str(std::string_view text) {
  auto src = text_source(text);
  T out{};
  if (auto r = Codec<T>::read(*src, out); !r) return std::unexpected(src->place(std::move(r.error())));
  if (auto r = finish_text(*src); !r) return std::unexpected(std::move(r.error()));
  return out;
}
template <Codable T>
[[nodiscard]] Result<T> from_json(std::span<const std::uint8_t> bytes) {
  return from_str<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads from a generic value (errors carry no place).
template <Codable T>
[[nodiscard]] Result<T> from_value(const nlohmann::json& v) {
  auto src = value_source(v);
  T out{};
  if (auto r = Codec<T>::read(*src, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads from buffered content (errors carry no place; repeated keys are seen).
template <Codable T>
[[nodiscard]] Result<T> from_content(const Content& c) {
  auto src = content_source(c);
  T out{};
  if (auto r = Codec<T>::read(*src, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The record as a generic value (its objects then list their keys in ascending order).
template <Codable T>
nlohmann::json to_value(const T& v) {
  auto parsed = parse_value(to_string(v));
  return parsed ? std::move(*parsed) : nlohmann::json();
}

namespace detail {
// The members alone, for tables that have them (records; a union is never an alternative).
template <class Table, class T>
void write_members_of(const Table& table, Writer& w, const T& v) {
  if constexpr (requires { table.write_members(w, v); })
    table.write_members(w, v);
  else
    table.write(w, v);
}
}  // namespace detail

}  // namespace jsonrec

// The entries of a record compiled once (see `HasEntries`): declared in the record by
// `JSONREC_ENTRIES(T)` and defined by `JSONREC_DEFINE_ENTRIES(T)` in one source file, where the
// record's table is complete; `JSONREC_RECORD(T)` declares the usual members besides, and
// `JSONREC_DEFINE(T)` defines both. Such a record may only declare its table in its header
// (`static auto json_table();`) and define it in that source file before the definitions: files
// that include the header then instantiate none of its reading roads, not even for the bodies of
// the usual members, which every file would otherwise instantiate whether it called them or not.
#define JSONREC_ENTRIES(T)                                                \
  static void json_write(::jsonrec::Writer& w, const T& v);               \
  static void json_write_members(::jsonrec::Writer& w, const T& v);       \
  static ::jsonrec::Result<void> json_read(::jsonrec::Source& s, T& out); \
  static std::string json_expected();                                     \
  static nlohmann::json json_shape(::jsonrec::Shapes& shapes);

#define JSONREC_DEFINE_ENTRIES(T)                                                \
  void T::json_write(::jsonrec::Writer& w, const T& v) {                         \
    ::jsonrec::detail::table_of<T>().write(w, v);                                \
  }                                                                              \
  void T::json_write_members(::jsonrec::Writer& w, const T& v) {                 \
    ::jsonrec::detail::write_members_of(::jsonrec::detail::table_of<T>(), w, v); \
  }                                                                              \
  ::jsonrec::Result<void> T::json_read(::jsonrec::Source& s, T& out) {           \
    return ::jsonrec::detail::table_of<T>().read(s, out);                        \
  }                                                                              \
  std::string T::json_expected() {                                               \
    return ::jsonrec::detail::table_of<T>().expected();                          \
  }                                                                              \
  nlohmann::json T::json_shape(::jsonrec::Shapes& shapes) {                      \
    return ::jsonrec::detail::describe_table(shapes, T::json_table());           \
  }

#define JSONREC_RECORD(T)                                                                \
  JSONREC_ENTRIES(T)                                                                     \
  void serialize(std::vector<std::uint8_t>& out) const;                                  \
  void serialize(std::string& out, ::jsonrec::Form form = ::jsonrec::Form::plain) const; \
  void serialize(::jsonrec::Writer& w) const;                                            \
  static ::jsonrec::Result<T> from_json(std::span<const std::uint8_t> bytes);            \
  static ::jsonrec::Result<T> from_str(std::string_view text);                           \
  static ::jsonrec::Result<T> from_value(const nlohmann::json& v);                       \
  nlohmann::json to_value() const;

#define JSONREC_DEFINE(T)                                                  \
  JSONREC_DEFINE_ENTRIES(T)                                                \
  void T::serialize(std::vector<std::uint8_t>& out) const {                \
    ::jsonrec::serialize(*this, out);                                      \
  }                                                                        \
  void T::serialize(std::string& out, ::jsonrec::Form form) const {        \
    ::jsonrec::serialize(*this, out, form);                                \
  }                                                                        \
  void T::serialize(::jsonrec::Writer& w) const {                          \
    ::jsonrec::Codec<T>::write(w, *this);                                  \
  }                                                                        \
  ::jsonrec::Result<T> T::from_json(std::span<const std::uint8_t> bytes) { \
    return ::jsonrec::from_json<T>(bytes);                                 \
  }                                                                        \
  ::jsonrec::Result<T> T::from_str(std::string_view text) {                \
    return ::jsonrec::from_str<T>(text);                                   \
  }                                                                        \
  ::jsonrec::Result<T> T::from_value(const nlohmann::json& v) {            \
    return ::jsonrec::from_value<T>(v);                                    \
  }                                                                        \
  nlohmann::json T::to_value() const {                                     \
    return ::jsonrec::to_value(*this);                                     \
  }

// The usual entry points as inline members, for a record without entries (its table in its
// header), under the names the records use.
#define JSONREC_METHODS(T)                                                                \
  void serialize(std::vector<std::uint8_t>& out) const {                                  \
    ::jsonrec::serialize(*this, out);                                                     \
  }                                                                                       \
  void serialize(std::string& out, ::jsonrec::Form form = ::jsonrec::Form::plain) const { \
    ::jsonrec::serialize(*this, out, form);                                               \
  }                                                                                       \
  void serialize(::jsonrec::Writer& w) const {                                            \
    ::jsonrec::Codec<T>::write(w, *this);                                                 \
  }                                                                                       \
  static ::jsonrec::Result<T> from_json(std::span<const std::uint8_t> bytes) {            \
    return ::jsonrec::from_json<T>(bytes);                                                \
  }                                                                                       \
  static ::jsonrec::Result<T> from_str(std::string_view text) {                           \
    return ::jsonrec::from_str<T>(text);                                                  \
  }                                                                                       \
  static ::jsonrec::Result<T> from_value(const nlohmann::json& v) {                       \
    return ::jsonrec::from_value<T>(v);                                                   \
  }                                                                                       \
  nlohmann::json to_value() const {                                                       \
    return ::jsonrec::to_value(*this);                                                    \
  }
