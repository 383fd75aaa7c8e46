/*
 * Reads and writes reminders and scheduled messages, both as the two maps of LaterState and singly
 * as an Item that holds either one. An Item is written as the JSON of its record plus a "kind"
 * key. Reading takes the kind out first and then parses the rest as the record it names. The order
 * of `kinds` links both directions: to_value indexes it by the variant's index, and deserialize
 * turns the index back into a type.
 */
#include "zolt_client/records/rich/later.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace zolt_client::inline records {

jsonrec::Result<Reminder::Map> Reminder::read_map(const nlohmann::json& v) {
  return jsonrec::from_value<Map>(v);
}
jsonrec::Result<Scheduled::Map> Scheduled::read_map(const nlohmann::json& v) {
  return jsonrec::from_value<Map>(v);
}

LaterState LaterState::from_value_or_default(const nlohmann::json& v) {
  return read_or_keep<LaterState>(v, "LaterState");
}

// Null and a failed read both give nullopt, so the caller can't tell them apart.
std::optional<LaterState> LaterState::deserialize_option(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  auto r = jsonrec::from_value<LaterState>(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {
// Writes the entries of one map as an array, leaving out the cancelled ones. Reminders marked
// `done` and messages marked `sent` are still written.
template <class Map>
void write_by_at(jsonrec::Writer& w, const Map& map) {
  std::vector<const typename Map::mapped_type*> rows;
  for (const auto& [id, entry] : map)
    if (!entry.cancelled) rows.push_back(&entry);
  // Earliest `at` first; entries with the same time keep the order of the map.
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->at < b->at; });
  w.begin_array();
  for (auto* e : rows) e->serialize(w);
  w.end_array();
}
}  // namespace

// The result is one array holding exactly two arrays, reminders first and scheduled second. A
// reader tells them apart by position, so both are written even when empty: [[],[]].
std::string LaterState::list_json() const {
  std::string out;
  jsonrec::Writer w(out);
  w.begin_array();
  write_by_at(w, reminders);
  write_by_at(w, scheduled);
  w.end_array();
  return out;
}

std::string reminder_json(const Reminder& r) {
  return jsonrec::to_string(r);
}
std::string scheduled_json(const Scheduled& s) {
  return jsonrec::to_string(s);
}
}  // namespace zolt_client::inline records

namespace zolt_client::inline records::later {

namespace {
constexpr std::string_view tag = "kind";
constexpr std::string_view expected_item = "internally tagged enum Item";
// The order must match the alternatives of Item::value and the test against 0 in deserialize.
// Swapping the words here alone would label a reminder "scheduled".
constexpr std::array<std::string_view, 2> kinds{"reminder", "scheduled"};

// Index of the kind named by `v`, or the error.
jsonrec::Result<std::size_t> read_kind(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(jsonrec::value_source(v)->invalid_type("variant identifier"));
  const auto& word = v.get_ref<const std::string&>();
  // The comparison is exact, so "Reminder" with a capital is an unknown variant.
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (word == kinds[i]) return i;
  return std::unexpected(jsonrec::errors::unknown_variant(word, kinds));
}

// Wraps the record in an Item, which gives both branches of deserialize the same result type. A
// read error passes through unchanged.
template <class T>
jsonrec::Result<Item> content_as(const nlohmann::json& content) {
  auto r = jsonrec::from_value<T>(content);
  if (!r) return std::unexpected(std::move(r.error()));
  return Item{std::move(*r)};
}
}  // namespace

nlohmann::json Item::to_value() const {
  nlohmann::json out = std::visit([](const auto& e) { return e.to_value(); }, value);
  // Neither record has a field named "kind" in its table, so the tag overwrites nothing.
  out[std::string(tag)] = std::string(kinds[value.index()]);
  return out;
}

// Takes two shapes: an object with the tag among its keys, or an array with the tag as first
// element. For example ["reminder", a, b] hands [a, b] to the Reminder reader. Any other JSON type
// is an error.
jsonrec::Result<Item> Item::deserialize(const nlohmann::json& v) {
  nlohmann::json content;
  std::optional<std::size_t> kind;
  if (v.is_object()) {
    auto it = v.find(std::string(tag));
    if (it == v.end()) return std::unexpected(jsonrec::errors::missing_field(tag));
    auto k = read_kind(*it);
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
    // The copy is needed because `v` is const. The tag is removed so that the record's reader is
    // not given a key its table lacks.
    content = v;
    content.erase(std::string(tag));
  } else if (v.is_array()) {
    // This check must come before front(), which is undefined on an empty array.
    if (v.empty()) return std::unexpected(jsonrec::errors::missing_field(tag));
    auto k = read_kind(v.front());
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
    content = nlohmann::json::array();
    // Starts at 1 to leave out the tag.
    for (std::size_t i = 1; i < v.size(); ++i) content.push_back(v[i]);
  } else {
    return std::unexpected(jsonrec::value_source(v)->invalid_type(expected_item));
  }
  // `kind` is set on every path that gets here, and read_kind yields just 0 or 1, so anything but
  // 0 is a scheduled message.
  return *kind == 0 ? content_as<Reminder>(content) : content_as<Scheduled>(content);
}

}  // namespace zolt_client::inline records::later

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Reminder::json_table() {
  using jsonrec::field;
  using R = Reminder;
  // `note`, `done` and `cancelled` have defaults; the other fields have none.
  return jsonrec::record<R>("Reminder", field("id", &R::id), field("conversation", &R::conversation),
                            field("message", &R::message), field("at", &R::at),
                            field("note", &R::note).or_default(), field("done", &R::done).or_default(),
                            field("cancelled", &R::cancelled).or_default(), field("updated", &R::updated));
}
JSONREC_DEFINE(Reminder)
constexpr auto Scheduled::json_table() {
  using jsonrec::field;
  using S = Scheduled;
  return jsonrec::record<S>(
      "Scheduled", field("id", &S::id), field("conversation", &S::conversation), field("text", &S::text),
      field("thread", &S::thread).or_default(), field("at", &S::at), field("device", &S::device),
      field("sent", &S::sent).or_default(), field("cancelled", &S::cancelled).or_default(),
      field("error", &S::error).or_default(), field("updated", &S::updated));
}
JSONREC_DEFINE(Scheduled)
constexpr auto LaterState::json_table() {
  using jsonrec::field;
  using L = LaterState;
  return keep_unread(jsonrec::record<L>("LaterState", field("reminders", &L::reminders).or_default(),
                                        field("scheduled", &L::scheduled).or_default()),
                     &L::unread);
}
JSONREC_DEFINE(LaterState)
}  // namespace zolt_client::inline records
