/*
 * Maps Op to one JSON object whose `op` key picks the alternative, so `"op":"ban"` selects Ban; a
 * changed tag would no longer match records already written.
 */
#include "zolt_client/records/team/op.hpp"

// The record, compiled once here.
namespace zolt_client::inline records {

auto Op::json_table() {
  using jsonrec::alt;
  return jsonrec::internally_tagged<Op>("Op", "op", &Op::value, alt<Genesis>("genesis"), alt<Role>("role"),
                                        alt<Transfer>("transfer"), alt<Set>("set"), alt<Ban>("ban"),
                                        alt<Channel>("channel"), alt<ChannelAdmin>("channel_admin"),
                                        alt<Group>("group"));
}
JSONREC_DEFINE(Op)

}  // namespace zolt_client::inline records
