/*
 * Reads workspace preferences and state and decides whether a time falls in the quiet window.
 * Preferences that are null or unreadable come back as absent, whereas state text that does not
 * parse is reported as an error. A default notify level is read by its own codec, which turns
 * unknown levels into `all`.
 */
#include "zolt_client/records/workspace/prefs.hpp"

namespace zolt_client::inline records {

bool Dnd::quiet_at(std::uint16_t t) const {
  // Equal ends mean no quiet time, not a whole day of it.
  if (start_min == end_min) return false;
  // The start is included and the end is not: with 540 to 1020, 540 is quiet and 1020 is not.
  if (start_min < end_min) return start_min <= t && t < end_min;
  // The window wraps past midnight: with 1320 to 420, both 1380 and 60 are quiet, and 720 is not.
  return t >= start_min || t < end_min;
}

std::optional<WorkspacePrefs> WorkspacePrefs::from_value(const nlohmann::json& v) {
  // Callers get the same empty result for null as for a failed read below.
  if (v.is_null()) return std::nullopt;
  auto r = deserialize(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

jsonrec::Result<WsState> WsState::read_or_default(std::string_view text) {
  auto value = jsonrec::parse_value(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_or_keep<WsState>(*value, "WsState");
}

}  // namespace zolt_client::inline records

namespace jsonrec {

Result<void> Codec<zolt_client::DefaultLevel>::read(Source& s, zolt_client::DefaultLevel& out) {
  // Taking the whole value first moves the source past it even when the level turns out to be
  // unreadable, so the reader can go on with the next key.
  auto whole = s.take_value();
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto src = value_source(*whole);
  zolt_client::NotifyLevel level{};
  out.level = Codec<zolt_client::NotifyLevel>::read(*src, level) ? level : zolt_client::NotifyLevel::all;
  return {};
}

}  // namespace jsonrec

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Dnd::json_table() {
  using jsonrec::field;
  // A bad `except` falls back alone; the two ends have no such fallback.
  return jsonrec::record<Dnd>("Dnd", field("start_min", &Dnd::start_min), field("end_min", &Dnd::end_min),
                              field("except", &Dnd::except).lenient());
}
JSONREC_DEFINE(Dnd)
constexpr auto SystemGrant::json_table() {
  using jsonrec::field;
  using S = SystemGrant;
  return jsonrec::record<S>("SystemGrant", field("granted", &S::granted), field("label", &S::label),
                            field("notify", &S::notify).or_default());
}
JSONREC_DEFINE(SystemGrant)
constexpr auto WorkspacePrefs::json_table() {
  using jsonrec::field;
  using W = WorkspacePrefs;
  return jsonrec::record<W>("WorkspacePrefs", field("enabled", &W::enabled).lenient(),
                            field("default_direct", &W::default_direct).or_default(),
                            field("default_group", &W::default_group).or_default(),
                            field("default_channel", &W::default_channel).or_default(),
                            field("people", &W::people).lenient(), field("keywords", &W::keywords).lenient(),
                            field("dnd", &W::dnd).lenient(), field("sections", &W::sections).lenient(),
                            field("systems", &W::systems).lenient(), field("updated", &W::updated).lenient());
}
JSONREC_DEFINE_ENTRIES(WorkspacePrefs)
constexpr auto WsState::json_table() {
  using jsonrec::field;
  using W = WsState;
  return keep_unread(jsonrec::record<W>("WsState", field("prefs", &W::prefs).lenient(),
                                        field("meta_announced", &W::meta_announced).lenient(),
                                        field("trees", &W::trees).lenient()),
                     &W::unread);
}
JSONREC_DEFINE_ENTRIES(WsState)
}  // namespace zolt_client::inline records
