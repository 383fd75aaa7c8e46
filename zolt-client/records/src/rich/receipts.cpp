/*
 * Decides whether delivered and read receipts apply to a conversation, and defines the JSON shapes
 * of the receipt records. An entry for a conversation can override either setting by itself; what
 * it leaves unset falls back to the general value.
 */
#include "zolt_client/records/rich/receipts.hpp"

namespace zolt_client::inline records {

// With `delivered` and `read` both true in general and an entry that sets just `read` to false,
// this gives true and read_for gives false.
bool ReceiptSettings::delivered_for(std::string_view conversation) const {
  auto it = conversations.find(std::string(conversation));
  // The test asks whether a value is set, not what it is, so an explicit false overrides a general
  // true.
  if (it != conversations.end() && it->second.delivered) return *it->second.delivered;
  return delivered;
}

bool ReceiptSettings::read_for(std::string_view conversation) const {
  auto it = conversations.find(std::string(conversation));
  if (it != conversations.end() && it->second.read) return *it->second.read;
  return read;
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto ConversationReceipts::json_table() {
  using jsonrec::field;
  using C = ConversationReceipts;
  // A missing key leaves the optional unset, which the lookups take as "use the general value".
  return jsonrec::record<C>("ConversationReceipts", field("delivered", &C::delivered).or_default(),
                            field("read", &C::read).or_default());
}
JSONREC_DEFINE(ConversationReceipts)
constexpr auto ReceiptSettings::json_table() {
  using jsonrec::field;
  using R = ReceiptSettings;
  // `conversations` is marked lenient, while the other fields have plain defaults.
  return keep_unread(jsonrec::record<R>("ReceiptSettings", field("delivered", &R::delivered).or_default(),
                                        field("read", &R::read).or_default(),
                                        field("conversations", &R::conversations).lenient(),
                                        field("updated", &R::updated).or_default()),
                     &R::unread);
}
JSONREC_DEFINE(ReceiptSettings)
constexpr auto ReceiptsState::json_table() {
  using jsonrec::field;
  using R = ReceiptsState;
  return keep_unread(jsonrec::record<R>("ReceiptsState", field("settings", &R::settings).lenient(),
                                        field("pending_delivered", &R::pending_delivered).lenient(),
                                        field("pending_read", &R::pending_read).lenient()),
                     &R::unread);
}
JSONREC_DEFINE(ReceiptsState)
}  // namespace zolt_client::inline records
