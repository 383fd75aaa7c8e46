/*
 * Defines the JSON shapes of OutRich and OutboxItem, with the table of each record listing its
 * keys and how each one is treated.
 */
#include "zolt_client/records/rich/outbox.hpp"

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto OutRich::json_table() {
  using jsonrec::field;
  using O = OutRich;
  // Each of the three fields has a default, so none of them is required.
  return jsonrec::record<O>("OutRich", field("thread", &O::thread).or_default(),
                            field("mentions", &O::mentions).or_default(),
                            field("request", &O::request).or_default());
}
JSONREC_DEFINE(OutRich)
constexpr auto OutboxItem::json_table() {
  using jsonrec::field;
  using O = OutboxItem;
  // `id`, `conversation` and `created` are the fields with neither a default nor lenient reading.
  // `rich` alone is marked lenient. `code` is left out of the output when empty.
  return keep_unread(
      jsonrec::record<O>("OutboxItem", field("id", &O::id), field("conversation", &O::conversation),
                         field("created", &O::created), field("tries", &O::tries).or_default(),
                         field("next_try", &O::next_try).or_default(), field("error", &O::error).or_default(),
                         field("text", &O::text).or_default(), field("reply_to", &O::reply_to).or_default(),
                         field("upload", &O::upload).or_default(), field("rich", &O::rich).lenient(),
                         field("code", &O::code).or_default().skip_if_empty()),
      &O::unread);
}
JSONREC_DEFINE(OutboxItem)
}  // namespace zolt_client::inline records
