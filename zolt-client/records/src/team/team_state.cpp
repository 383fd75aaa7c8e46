#include "zolt_client/team_records/team_state.hpp"

namespace zolt_client {

jsonrec::Result<TeamState> TeamState::read_or_default(jsonrec::Source& s) {
  auto value = s.take_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return read_or_default(*value);
}

}  // namespace zolt_client

// The records of this area, compiled once here.
namespace zolt_client::team {
JSONREC_DEFINE(Pending)
}  // namespace zolt_client::team
namespace zolt_client {
JSONREC_DEFINE(JoinJob)
JSONREC_DEFINE(TeamState)
}  // namespace zolt_client
