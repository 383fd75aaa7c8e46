/*
 * Ties the fields of PushStatus to their JSON names, for the serialized status that the page
 * receives.
 */
#include "app/push/records.hpp"

// The record, compiled once here.
namespace app::push {
// The return type is deduced, so this body must stand before any use of the function.
auto PushStatus::json_table() {
  using jsonrec::field;
  using P = PushStatus;
  return jsonrec::record<P>(
      "PushStatus", field("state", &P::state), field("provider", &P::provider), field("mode", &P::mode),
      field("gms", &P::gms), field("gms_detail", &P::gms_detail), field("distributor", &P::distributor),
      field("distributors", &P::distributors), field("endpoint_host", &P::endpoint_host),
      field("notifications", &P::notifications), field("detail", &P::detail));
}
JSONREC_DEFINE(PushStatus)
}  // namespace app::push
