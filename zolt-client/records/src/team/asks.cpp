/*
 * Lists join requests as JSON text and defines the JSON shapes of the records behind them.
 * AskStore keeps the requests to a team in `pending`, by team and then by account, and the user's
 * own in `mine`; each has its own listing method.
 */
#include "zolt_client/records/team/asks.hpp"

namespace zolt_client::inline records {

// A team with no entry gives an empty array, and find makes sure the lookup adds none. The account
// key is not written apart, since each request has its own `account` field.
std::string AskStore::asks_json(const std::string& team) const {
  std::string out;
  jsonrec::Writer w(out);
  w.begin_array();
  if (auto it = pending.find(team); it != pending.end())
    for (const auto& [account, request] : it->second) jsonrec::Codec<JoinRequest>::write(w, request);
  w.end_array();
  return out;
}

std::string AskStore::my_asks_json() const {
  return jsonrec::to_string(mine);
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto JoinRequest::json_table() {
  using jsonrec::field;
  using J = JoinRequest;
  // No field has a default here, not even `note`.
  return jsonrec::record<J>("JoinRequest", field("account", &J::account), field("note", &J::note),
                            field("via", &J::via), field("ts", &J::ts));
}
JSONREC_DEFINE(JoinRequest)
constexpr auto MyJoinRequest::json_table() {
  using jsonrec::field;
  using M = MyJoinRequest;
  return jsonrec::record<M>("MyJoinRequest", field("team", &M::team), field("name", &M::name),
                            field("via", &M::via), field("state", &M::state), field("ts", &M::ts));
}
JSONREC_DEFINE(MyJoinRequest)
constexpr auto AskStore::json_table() {
  using jsonrec::field;
  using A = AskStore;
  // Each of the three parts is marked lenient, unlike the fields of the requests themselves.
  return keep_unread(
      jsonrec::record<A>("AskStore", field("pending", &A::pending).lenient(),
                         field("relays", &A::relays).lenient(), field("mine", &A::mine).lenient()),
      &A::unread);
}
JSONREC_DEFINE(AskStore)
}  // namespace zolt_client::inline records
