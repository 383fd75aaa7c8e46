#include "zolt_client/workspace/prefs.hpp"

namespace zolt_client {

bool Dnd::quiet_at(std::uint16_t t) const {
  if (start_min == end_min) return false;
  if (start_min < end_min) return start_min <= t && t < end_min;
  return t >= start_min || t < end_min;
}

std::optional<WorkspacePrefs> WorkspacePrefs::from_value(const nlohmann::json& v) {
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

}  // namespace zolt_client

namespace jsonrec {

Result<void> Codec<zolt_client::DefaultLevel>::read(Source& s, zolt_client::DefaultLevel& out) {
  auto whole = s.take_value();
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto src = value_source(*whole);
  zolt_client::NotifyLevel level{};
  out.level = Codec<zolt_client::NotifyLevel>::read(*src, level) ? level : zolt_client::NotifyLevel::all;
  return {};
}

}  // namespace jsonrec

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(Dnd)
JSONREC_DEFINE(SystemGrant)
JSONREC_DEFINE(WorkspacePrefs)
JSONREC_DEFINE(WsState)
}  // namespace zolt_client
