/*
 * Checks directory entries, chooses between two versions of one, and filters those read back from
 * storage. Fresh and stored entries pass the same rules in `checked`. parse_checked then tests the
 * stamp against the current time, while recheck_stored compares the entry's id with its map key.
 */
#include "zolt_client/records/team/dir_entry.hpp"

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline records {

bool is_hex_id(std::string_view text) {
  return zolt_proto::is_lower_hex(text, 32);
}

namespace {

// The entry rules, the stamp aside.
std::optional<DirEntry> checked(const nlohmann::json& value) {
  auto read = DirEntry::from_value(value);
  if (!read) return std::nullopt;
  DirEntry e = std::move(*read);
  // An entry that is not public is refused just like one with a bad id.
  if (!is_hex_id(e.id) || !e.public_) return std::nullopt;
  if (text::is_blank(e.name) || text::scalar_count(e.name) > DirEntry::max_name_chars ||
      text::has_control(e.name))
    return std::nullopt;
  // Unlike the name, the topic may be blank or empty.
  if (text::scalar_count(e.topic) > DirEntry::max_topic_chars || text::has_control(e.topic))
    return std::nullopt;
  return e;
}

}  // namespace

std::optional<DirEntry> DirEntry::parse_checked(const nlohmann::json& value, std::uint64_t now_ms) {
  auto e = checked(value);
  if (!e || !stamp_in_reach(e->ts, now_ms)) return std::nullopt;
  return e;
}

bool DirEntry::supersedes(const DirEntry& candidate, const DirEntry& held) {
  // The newer stamp wins. On a tie the greater JSON text wins, so the outcome does not depend on
  // which entry came first. Two identical entries do not supersede each other.
  if (candidate.ts != held.ts) return candidate.ts > held.ts;
  // std::string compares as unsigned bytes, and a text that begins the other is the smaller.
  return jsonrec::to_string(candidate) > jsonrec::to_string(held);
}

DirEntry::Map DirEntry::read_map(const nlohmann::json& value) {
  auto r = jsonrec::from_value<Map>(value);
  return r ? std::move(*r) : Map{};
}

// Just a failure to take the value is passed on; a value that does not read as a map gives an
// empty map.
jsonrec::Result<DirEntry::Map> DirEntry::read_map(jsonrec::Source& s) {
  auto value = s.take_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return read_map(*value);
}

std::optional<std::pair<std::string, DirEntry>> DirEntry::recheck_stored(std::string key, DirEntry entry) {
  // Going through JSON again puts a stored entry under the same rules as a fresh one. The stamp is
  // not tested, as no current time is given here.
  auto e = checked(entry.to_value());
  if (!e || e->id != key) return std::nullopt;
  return std::pair{std::move(key), std::move(*e)};
}

DirEntry::Map DirEntry::recheck_map(Map stored) {
  Map kept;
  for (auto& [key, entry] : stored) {
    // The cap counts entries kept, so refused ones use up none of it.
    if (kept.size() >= max_stored) break;
    // The key is copied but the entry is moved out, which is fine because `stored` was taken by
    // value.
    if (auto pair = recheck_stored(key, std::move(entry))) kept.insert(std::move(*pair));
  }
  return kept;
}

std::string DirEntry::list_text(const std::vector<DirEntry>& entries) {
  std::string out;
  jsonrec::Writer w(out);
  jsonrec::Codec<std::vector<DirEntry>>::write(w, entries);
  return out;
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto DirEntry::json_table() {
  using jsonrec::field;
  using D = DirEntry;
  // `id`, `name` and `ts` have no default.
  return jsonrec::record<D>("DirEntry", field("id", &D::id), field("name", &D::name),
                            field("topic", &D::topic).or_default(), field("public", &D::public_).or_default(),
                            field("archived", &D::archived).or_default(),
                            field("default", &D::default_).or_default(),
                            field("members", &D::members).or_default(), field("ts", &D::ts));
}
JSONREC_DEFINE(DirEntry)
}  // namespace zolt_client::inline records
