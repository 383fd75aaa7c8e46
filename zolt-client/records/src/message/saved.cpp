/*
 * Makes saved copies of messages and lists them as a JSON array, newest save first, with
 * attachment keys blanked in the listing.
 */
#include "zolt_client/records/message/saved.hpp"

#include <algorithm>
#include <vector>

namespace zolt_client::inline records {

SavedItem SavedItem::make(std::string conversation, std::string title, std::uint64_t saved_at, Message m) {
  // m is passed by value, so a message the caller copied in keeps its own ttl and expires_ms.
  m.ttl.reset();
  m.expires_ms.reset();
  return SavedItem{std::move(conversation), std::move(title), saved_at, std::move(m)};
}

jsonrec::Result<SavedItem::Map> SavedItem::read_map(const nlohmann::json& v) {
  return jsonrec::from_value<Map>(v);
}

std::string SavedItem::list_json(const Map& saved) {
  std::vector<std::pair<const std::string*, const SavedItem*>> rows;
  for (const auto& [id, item] : saved) rows.emplace_back(&id, &item);
  // rows points into saved, which must not change until the array is written. Items with equal
  // saved_at keep map order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second->saved_at > b.second->saved_at; });
  std::string out;
  jsonrec::Writer w(out);
  w.begin_array();
  for (const auto& [id, item] : rows) {
    if (item->message.att && !item->message.att->key.empty()) {
      // Only this temporary copy loses the key; the item in the map keeps it. Items without a key
      // are written directly, with no copy.
      SavedItem shown = *item;
      shown.message.att->key.clear();
      shown.serialize(w);
    } else {
      item->serialize(w);
    }
  }
  w.end_array();
  return out;
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto SavedItem::json_table() {
  using jsonrec::field;
  using S = SavedItem;
  return jsonrec::record<S>("SavedItem", field("conversation", &S::conversation), field("title", &S::title),
                            field("saved_at", &S::saved_at), field("message", &S::message));
}
JSONREC_DEFINE(SavedItem)
}  // namespace zolt_client::inline records
