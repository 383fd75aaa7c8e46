/*
 * Validates bookmarks, reads them from JSON and lists the active ones of a conversation as a JSON
 * array. FindState holds them by conversation and then by id. Validation is a separate step:
 * neither the readers nor bookmarks_json call is_valid.
 */
#include "zolt_client/records/rich/bookmarks.hpp"

#include <algorithm>
#include <vector>

#include "zolt_client/base/text.hpp"

namespace zolt_client::inline records {

bool Bookmark::is_valid() const {
  if (!text::is_token_id(id)) return false;
  if (text::is_blank(title) || text::scalar_count(title) > max_title_chars || text::has_control(title))
    return false;
  // Exactly one of `url` and `message` must be set; both or neither fails.
  if (url.has_value() == message.has_value()) return false;
  if (url) {
    const std::string_view u = *url;
    if (u.size() > max_url_bytes) return false;
    if (!u.starts_with("http://") && !u.starts_with("https://")) return false;
    if (text::has_white_space_or_control(u)) return false;
  }
  return !message || text::is_token_id(*message);
}

jsonrec::Result<Bookmark::Map> Bookmark::read_map(const nlohmann::json& v) {
  return jsonrec::from_value<Map>(v);
}

// A read error gives an empty map, with no sign to the caller that anything failed.
std::map<std::string, Bookmark::Map> FindState::deserialize_bookmarks(const nlohmann::json& v) {
  auto r = jsonrec::from_value<std::map<std::string, Bookmark::Map>>(v);
  return r ? std::move(*r) : std::map<std::string, Bookmark::Map>{};
}

FindState FindState::from_value_or_default(const nlohmann::json& v) {
  return read_or_keep<FindState>(v, "FindState");
}

// Bookmarks whose `on` is false stay in the map but are left out here. An unknown conversation
// gives an empty array.
std::string FindState::bookmarks_json(const std::string& conversation) const {
  // Pointers into the map avoid copying; they hold because nothing changes the map before the rows
  // are written.
  std::vector<const Bookmark*> rows;
  if (auto it = bookmarks.find(conversation); it != bookmarks.end())
    for (const auto& [id, b] : it->second)
      if (b.on) rows.push_back(&b);
  // Oldest first. The sort is stable, so bookmarks with equal `ts` keep the order of the map.
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->ts < b->ts; });
  std::string out;
  jsonrec::Writer w(out);
  w.begin_array();
  for (auto* b : rows) b->serialize(w);
  w.end_array();
  return out;
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Bookmark::json_table() {
  using jsonrec::field;
  using B = Bookmark;
  return jsonrec::record<B>("Bookmark", field("id", &B::id), field("title", &B::title),
                            field("url", &B::url).or_default(), field("message", &B::message).or_default(),
                            field("on", &B::on).or_default(), field("by", &B::by).or_default(),
                            field("ts", &B::ts));
}
JSONREC_DEFINE(Bookmark)
constexpr auto FindState::json_table() {
  using jsonrec::field;
  using F = FindState;
  return keep_unread(jsonrec::record<F>("FindState", field("bookmarks", &F::bookmarks).lenient(),
                                        field("sent_roster", &F::sent_roster).lenient()),
                     &F::unread);
}
JSONREC_DEFINE(FindState)
}  // namespace zolt_client::inline records
