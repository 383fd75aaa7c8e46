#include "zolt_client/team_records/asks.hpp"

namespace zolt_client {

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

}  // namespace zolt_client

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(JoinRequest)
JSONREC_DEFINE(MyJoinRequest)
JSONREC_DEFINE(AskStore)
}  // namespace zolt_client
