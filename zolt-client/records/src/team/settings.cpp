/*
 * Gives team settings their JSON form; each field is lenient, so an unreadable `icon`, for
 * example, falls back by itself while the invite and channel settings are still read.
 */
#include "zolt_client/records/team/settings.hpp"

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto TeamSettings::json_table() {
  using jsonrec::field;
  using S = TeamSettings;
  return jsonrec::record<S>(
      "TeamSettings", field("invite", &S::invite).lenient(),
      field("create_public", &S::create_public).lenient(),
      field("create_private", &S::create_private).lenient(), field("default_ttl", &S::default_ttl).lenient(),
      field("default_channels", &S::default_channels).lenient(), field("icon", &S::icon).lenient());
}
JSONREC_DEFINE(TeamSettings)
}  // namespace zolt_client::inline records
