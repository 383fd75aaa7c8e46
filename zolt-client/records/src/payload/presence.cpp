/*
 * Reads a presence value from JSON, either passing on the read error or falling back to offline.
 */
#include "zolt_client/records/payload/presence.hpp"

namespace zolt_client::inline records {

jsonrec::Result<Presence> read_presence(const nlohmann::json& v) {
  return jsonrec::from_value<Presence>(v);
}

Presence read_presence_or_offline(const nlohmann::json& v) {
  return read_presence(v).value_or(Presence::offline);
}

}  // namespace zolt_client::inline records
