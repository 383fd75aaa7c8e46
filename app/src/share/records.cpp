/*
 * Turns queued share texts into a single pending payload, reads a drop point from JSON, and names
 * the JSON fields of the share records.
 */
#include "app/share/records.hpp"

#include <limits>

namespace app::share {

// Later texts replace earlier ones, and a text that does not parse is skipped without losing what
// came before: valid, valid, broken yields the second. An empty queue, or one with nothing
// readable, yields no payload.
std::optional<SharePayload> drain_share_in(const std::vector<std::string>& queued) {
  std::optional<SharePayload> pending;
  for (const auto& text : queued) {
    auto record = In::from_str(text);
    if (!record) continue;
    pending = SharePayload{std::move(record->text), {}, ShareSource::android, std::nullopt};
  }
  return pending;
}

}  // namespace app::share

jsonrec::Result<void> jsonrec::Codec<app::share::DropPoint>::read(Source& s, app::share::DropPoint& out) {
  // The point travels as an array of two numbers in which either may be null, because JSON has no
  // way to write NaN. [12.5, null] becomes 12.5 and NaN; an array of one or three is an error, and
  // out is left untouched.
  std::vector<std::optional<double>> both;
  if (auto r = Codec<std::vector<std::optional<double>>>::read(s, both); !r) return r;
  if (both.size() != 2) return std::unexpected(s.place(errors::invalid_length(both.size(), expected())));
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  out = {both[0].value_or(nan), both[1].value_or(nan)};
  return {};
}

// The records of this area, compiled once here.
namespace app::share {
auto SharePayload::json_table() {
  using jsonrec::field;
  using P = SharePayload;
  return jsonrec::record<P>("SharePayload", field("text", &P::text), field("items", &P::items),
                            field("source", &P::source), field("at", &P::at));
}
JSONREC_DEFINE(SharePayload)
auto Item::json_table() {
  using jsonrec::field;
  return jsonrec::record<Item>("Item", field("fd", &Item::fd), field("name", &Item::name),
                               field("mime", &Item::mime), field("size", &Item::size));
}
JSONREC_DEFINE(Item)
auto In::json_table() {
  using jsonrec::field;
  return jsonrec::record<In>("In", field("text", &In::text).or_default(),
                             field("items", &In::items).or_default());
}
JSONREC_DEFINE(In)
}  // namespace app::share
