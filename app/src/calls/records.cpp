/*
 * Ties five JSON keys of the call-join record to its members, through one table the serializer
 * macro builds on.
 */
#include "app/calls/records.hpp"

// The record, compiled once here.
namespace app::calls {
auto CallJoin::json_table() {
  using jsonrec::field;
  using C = CallJoin;
  return jsonrec::record<C>("CallJoin", field("call", &C::call), field("url", &C::url),
                            field("token", &C::token), field("pid", &C::pid), field("keys", &C::keys));
}
JSONREC_DEFINE(CallJoin)
}  // namespace app::calls
