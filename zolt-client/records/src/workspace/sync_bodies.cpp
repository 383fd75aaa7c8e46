/*
 * Gives two sync bodies their JSON form, one pairing a conversation with its prefs and one naming
 * just the conversation; both tables carry the record name `Data`.
 */
#include "zolt_client/records/workspace/sync_bodies.hpp"

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto ConvPrefsData::json_table() {
  using jsonrec::field;
  using D = ConvPrefsData;
  return jsonrec::record<D>("Data", field("conversation", &D::conversation), field("prefs", &D::prefs));
}
JSONREC_DEFINE(ConvPrefsData)
constexpr auto ConvForgetData::json_table() {
  using jsonrec::field;
  return jsonrec::record<ConvForgetData>("Data", field("conversation", &ConvForgetData::conversation));
}
JSONREC_DEFINE(ConvForgetData)
}  // namespace zolt_client::inline records
