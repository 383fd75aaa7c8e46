/*
 * Cleans, merges, sorts and converts conversation records. normalize() checks the team and its
 * directory; normalize_stored() limits topic, pins and preferences and then calls it. merge_from()
 * takes in another copy of the record field by field, guided by the timestamps in meta_ts. For a
 * listing, conversations_newest_first() has to run before conversation_list_json(), which keeps
 * the order it is given.
 */
#include "zolt_client/records/message/conversation.hpp"

#include <algorithm>

#include "zolt_client/base/text.hpp"
#include "zolt_client/records/message/reads.hpp"

namespace zolt_client::inline records {

namespace conv_kind {

void serialize(ConvKind kind, jsonrec::Writer& w) {
  jsonrec::Codec<ConvKind>::write(w, kind);
}

void serialize_entry(const std::optional<ConvKind>& kind, jsonrec::Writer& w) {
  jsonrec::Codec<std::optional<ConvKind>>::write(w, kind);
}

jsonrec::Result<ConvKind> deserialize(const nlohmann::json& v) {
  return jsonrec::from_value<ConvKind>(v);
}

}  // namespace conv_kind

jsonrec::Result<ConversationInfo> ConversationInfo::deserialize(jsonrec::Source& s) {
  return reads::one<ConversationInfo>(s);
}

void ConversationInfo::serialize_map(const Map& map, std::string& out) {
  jsonrec::serialize(map, out, jsonrec::Form::stored);
}

jsonrec::Result<ConversationInfo::Map> ConversationInfo::deserialize_map(jsonrec::Source& s) {
  return reads::one<Map>(s);
}

jsonrec::Result<ConversationInfo::Map> ConversationInfo::map_from_str(std::string_view text) {
  return jsonrec::from_str<Map>(text);
}

void ConversationInfo::normalize() {
  if (team && !is_hex_id(*team)) team.reset();
  team_dir = DirEntry::recheck_map(std::move(team_dir));
}

void ConversationInfo::normalize_stored() {
  topic = std::string(text::first_scalars(topic, max_topic_chars));
  // Invalid pins go before the cut to max_pins, so they cannot take the place of valid ones;
  // resize() then keeps the front of the list.
  std::erase_if(pins, [](const std::string& p) { return !text::is_token_id(p); });
  if (pins.size() > max_pins) pins.resize(max_pins);
  prefs = prefs.normalize();
  normalize();
  // A direct conversation with three or more members becomes a group; with two it stays direct.
  // merge_from() ends with the same rule.
  if (kind == ConvKind::direct && members.size() >= 3) kind = ConvKind::group;
}

void ConversationInfo::merge_from(const ConversationInfo& incoming) {
  // A key without a stamp counts as 0, so a field the incoming copy has not stamped is never
  // newer.
  const auto stamp = [](const ConversationInfo& c, const std::string& key) -> std::uint64_t {
    auto it = c.meta_ts.find(key);
    return it == c.meta_ts.end() ? 0 : it->second;
  };
  const auto newer = [&](const char* key) { return stamp(incoming, key) > stamp(*this, key); };
  // These comparisons must come before the loop over meta_ts below, which raises the held stamps;
  // after it, newer() would say no and the values would be lost. With 5 held and 7 incoming the
  // field is taken; with 7 and 7 the held value stays.
  if (newer("kind")) kind = incoming.kind;
  if (newer("topic")) topic = std::string(text::first_scalars(incoming.topic, max_topic_chars));
  if (newer("archived")) archived = incoming.archived;
  if (newer("team")) {
    if (incoming.team && is_hex_id(*incoming.team))
      team = incoming.team;
    else
      team.reset();
  }
  if (newer("public")) public_ = incoming.public_;

  // The incoming record is const, so a copy is normalized, and its entries can then be moved out.
  ConversationInfo checked = incoming;
  checked.normalize();
  for (auto& [channel, entry] : checked.team_dir) {
    auto held = team_dir.find(channel);
    // Only a new channel needs room: a held one can be replaced even when the directory is full.
    if (held != team_dir.end()) {
      if (DirEntry::supersedes(entry, held->second)) held->second = std::move(entry);
    } else if (team_dir.size() < max_team_dir) {
      team_dir.emplace(channel, std::move(entry));
    }
  }

  for (const auto& [key, when] : incoming.meta_ts) {
    auto held = meta_ts.find(key);
    if (held != meta_ts.end() && held->second >= when) continue;
    if (meta_ts.size() >= max_meta_ts) continue;
    // The key "pin:abc" stamps the pin "abc". The id is removed first and put at the end only if
    // the incoming list has it, so a newer stamp without the id unpins it, and a repeated pin is
    // not doubled.
    if (key.size() >= 4 && key.starts_with("pin:")) {
      const std::string id = key.substr(4);
      std::erase(pins, id);
      if (std::find(incoming.pins.begin(), incoming.pins.end(), id) != incoming.pins.end() &&
          pins.size() < max_pins)
        pins.push_back(id);
    }
    meta_ts[key] = when;
  }

  // Preferences move as one block under their own updated stamp, not through meta_ts.
  if (incoming.prefs.updated > prefs.updated) prefs = incoming.prefs.normalize();
  if (kind == ConvKind::direct && members.size() >= 3) kind = ConvKind::group;
}

std::vector<ConversationInfo> conversations_newest_first(const ConversationInfo::Map& map) {
  std::vector<ConversationInfo> out;
  out.reserve(map.size());
  for (const auto& [id, c] : map) out.push_back(c);
  // The sort is stable, so conversations with equal last_ts stay in map order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.last_ts > b.last_ts; });
  return out;
}

std::string conversation_list_json(const std::vector<ConversationInfo>& sorted) {
  return jsonrec::to_string(sorted);
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto ConversationInfo::json_table() {
  using jsonrec::field;
  using C = ConversationInfo;
  // The JSON name "unread" belongs to C::unread; unread_members is a separate member, handed to
  // keep_unread() without a name. public_ has its underscore because public is a C++ keyword.
  return keep_unread(
      jsonrec::record<C>(
          "ConversationInfo", field("id", &C::id), field("title", &C::title), field("members", &C::members),
          field("created", &C::created), field("last_ts", &C::last_ts), field("unread", &C::unread),
          field("ttl", &C::ttl).or_default(), field("ttl_set_at", &C::ttl_set_at).or_default(),
          field("alert", &C::alert).or_default(), field("active", &C::active).or_default(),
          field("last_refresh", &C::last_refresh).or_default(), field("recovery", &C::recovery).or_default(),
          field("kind", &C::kind).lenient(), field("topic", &C::topic).lenient(),
          field("archived", &C::archived).lenient(), field("prefs", &C::prefs).lenient(),
          field("pins", &C::pins).lenient(), field("mentions", &C::mentions).lenient(),
          field("meta_ts", &C::meta_ts).lenient(), field("team", &C::team).lenient(),
          field("public", &C::public_).lenient().skip_if_default(),
          field("team_dir", &C::team_dir).lenient().skip_if_empty(), field("tree_ts", &C::tree_ts).lenient()),
      &C::unread_members);
}
JSONREC_DEFINE(ConversationInfo)
ZOLT_VALUE_DEFINE(ConversationInfo)
bool operator==(const ConversationInfo&, const ConversationInfo&) = default;
}  // namespace zolt_client::inline records
