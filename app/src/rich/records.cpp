/*
 * Ties the members of three records to their JSON field names, so that each can be carried as
 * JSON. Every record follows the same two steps: a json_table naming the fields, then
 * JSONREC_DEFINE for that type.
 */
#include "app/rich/records.hpp"

// The records of this area, compiled once here.
namespace app::rich {
// The return type is deduced, so this body has to stand above whatever calls it in this
// translation unit; keep each table before its JSONREC_DEFINE. The quoted names are the JSON side
// and can differ from the members.
auto StagedAttachment::json_table() {
  using jsonrec::field;
  using S = StagedAttachment;
  return jsonrec::record<S>("StagedAttachment", field("token", &S::token), field("name", &S::name),
                            field("mime", &S::mime), field("size", &S::size));
}
JSONREC_DEFINE(StagedAttachment)
auto TransferProgress::json_table() {
  using jsonrec::field;
  using T = TransferProgress;
  return jsonrec::record<T>("TransferProgress", field("tag", &T::tag), field("dir", &T::dir),
                            field("done", &T::done), field("total", &T::total));
}
JSONREC_DEFINE(TransferProgress)
auto OutboxView::json_table() {
  using jsonrec::field;
  using O = OutboxView;
  return jsonrec::record<O>("OutboxView", field("id", &O::id), field("conversation", &O::conversation),
                            field("created", &O::created), field("tries", &O::tries),
                            field("error", &O::error), field("text", &O::text), field("name", &O::name),
                            field("mime", &O::mime), field("size", &O::size), field("code", &O::code),
                            field("failed", &O::failed), field("sending", &O::sending));
}
JSONREC_DEFINE(OutboxView)
}  // namespace app::rich
