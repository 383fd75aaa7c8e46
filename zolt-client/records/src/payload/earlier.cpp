/*
 * Works on encoded payloads that may carry a "was" member, a list of SentAs entries. naming() puts
 * such a list into a payload, earlier_sends() reads it back, and carried() describes by short keys
 * what a payload holds. They share one text search for the member: naming() leaves a payload that
 * matches as it is, and earlier_sends() does not parse one that does not.
 */
#include "zolt_client/records/payload/earlier.hpp"

#include <string_view>

#include "zolt_client/base/json.hpp"

namespace zolt_client::inline records::payload {
namespace {

// This is a view of the payload's bytes, not a copy, so it is valid only as long as they are.
std::string_view earlier_text(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// A member named "was" anywhere in the text: inside a string its quotes would be escaped.
bool names_any(std::string_view text) {
  // This is a quick search, not a parse: a string value "was" matches as well, so a match alone
  // does not mean there are entries.
  return text.find("\"was\"") != std::string_view::npos;
}

struct EarlierNamed {
  std::vector<SentAs> was;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<EarlierNamed>("EarlierNamed",
                                         field("was", &EarlierNamed::was).lenient().or_default())
        .object_form_only();
  }
};

// The members of any payload that say what it carries; every other member is skipped unread.
struct CarriedShape {
  std::string t;
  std::string id;
  std::string kind;
  std::vector<std::string> set;
  // Kept as raw JSON, since carried() needs nothing but a string "sig" from a record.
  std::vector<nlohmann::json> recs;
  bool want = false;

  static constexpr auto json_table() {
    using jsonrec::field;
    using S = CarriedShape;
    return jsonrec::record<S>(
               "CarriedShape", field("t", &S::t).lenient().or_default(),
               field("id", &S::id).lenient().or_default(), field("kind", &S::kind).lenient().or_default(),
               field("set", &S::set).lenient().or_default(), field("recs", &S::recs).lenient().or_default(),
               field("want", &S::want).lenient().or_default())
        .object_form_only();
  }
};

std::string joined_details(const std::vector<std::string>& parts) {
  std::string out;
  // The parts title and topic give "title,topic". An empty list gives empty text, so a meta
  // payload without a set gets the key "meta/".
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

}  // namespace

std::vector<SentAs> earlier_sends(std::span<const std::uint8_t> payload) {
  const std::string_view text = earlier_text(payload);
  if (!names_any(text)) return {};
  auto read = json::read<EarlierNamed>(text);
  if (!read) return {};
  std::vector<SentAs> out = std::move(read->was);
  // Keeps the last max_named entries and drops the ones before them.
  if (out.size() > SentAs::max_named) out.erase(out.begin(), out.end() - SentAs::max_named);
  return out;
}

Carried carried(std::span<const std::uint8_t> payload) {
  const std::string_view text = earlier_text(payload);
  Carried out;
  // Set before parsing, so it holds even when the JSON cannot be read and no keys are found.
  out.names = names_any(text);
  auto read = json::read<CarriedShape>(text);
  if (!read) return out;
  const CarriedShape& s = *read;
  // A text payload with the id a1 gives "text/a1"; without an id no key is added.
  auto by_id = [&](std::string_view what) {
    if (!s.id.empty()) out.keys.push_back(std::string(what) + "/" + s.id);
  };
  if (s.t == "text") by_id("text");
  if (s.t == "reaction") by_id("reaction");
  if (s.t == "msg_edit") by_id("edit");
  if (s.t == "msg_delete") by_id("delete");
  if (s.t == "pin") by_id("pin");
  if (s.t == "receipt" && !s.kind.empty()) out.keys.push_back("receipt/" + s.kind);
  if (s.t == "meta") out.keys.push_back("meta/" + joined_details(s.set));
  if (s.t == "settings") out.keys.push_back("settings");
  if (s.t == "team_log" && !s.want)
    for (const auto& rec : s.recs)
      if (rec.is_object() && rec.contains("sig") && rec["sig"].is_string())
        out.keys.push_back("team_log/" + rec["sig"].get<std::string>());
  return out;
}

std::vector<std::uint8_t> naming(std::span<const std::uint8_t> payload, const std::vector<SentAs>& sends) {
  std::vector<std::uint8_t> out(payload.begin(), payload.end());
  const std::string_view text = earlier_text(payload);
  if (sends.empty() || names_any(text)) return out;
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  // Blank text, or text not enclosed in braces, comes back unchanged. Nothing between the braces
  // is parsed.
  if (first == std::string_view::npos || text[first] != '{' || text[last] != '}') return out;
  // An empty object needs no comma: {} becomes {"was":[...]}, while {"t":"pin"} becomes
  // {"t":"pin","was":[...]}.
  const bool empty = text.find_first_not_of(" \t\r\n", first + 1) == last;
  std::string member = empty ? "\"was\":" : ",\"was\":";
  member += json::write(sends);
  // last was found in payload but fits out too, which is still an exact copy here. Inserting
  // leaves the other bytes as they were.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(last), member.begin(), member.end());
  return out;
}

}  // namespace zolt_client::inline records::payload
