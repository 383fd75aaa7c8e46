/*
 * Maps the KtState record to its JSON members and builds its entry points from that one table.
 */
#include "zolt_client/records/kt/records.hpp"

// The record, compiled once here.
namespace zolt_client::inline records {
auto KtState::json_table() {
  // Every field has or_default, so even `{}` reads, with defaults throughout.
  return jsonrec::record<KtState>("KtState", jsonrec::field("head", &KtState::head).or_default(),
                                  jsonrec::field("monitor_next", &KtState::monitor_next).or_default(),
                                  jsonrec::field("known", &KtState::known).or_default(),
                                  jsonrec::field("checked", &KtState::checked).or_default(),
                                  jsonrec::field("last_round", &KtState::last_round).or_default(),
                                  jsonrec::field("monitor_started", &KtState::monitor_started).or_default());
}
// Stays below the table, whose `auto` return type needs its body first.
JSONREC_DEFINE_ENTRIES(KtState)
}  // namespace zolt_client::inline records
